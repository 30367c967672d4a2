/*
 * Judges an action against a delegation's scope and turns a refusal into an HTTP answer.
 * `delegation_permits` applies the never-list, the deny-list and the allow-list in that order, and
 * the first to object is named in `denied_by`; `delegation_denied_response` wraps the result as a
 * 403. Scope entries are compared as exact strings with the action tokens.
 */
#include "node/conformance/delegation_check.hpp"

#include <algorithm>

#include "node/sign_in/verify.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::node::conformance {

namespace json = base::json;

// The table is indexed by the enumerator's value, so it must keep the enum's order and length:
// ReadNodeState is 12 and takes the thirteenth entry.
std::string_view action_token(DelegatedAction action) noexcept {
  static constexpr std::string_view kTokens[] = {
      "claim_remote", "announce", "peer",        "config_write", "set_age",
      "mesh_relay",   "delegate", "wipe",        "accord_halt",  "chat_author",
      "chat_read",    "chat_create", "read_node_state"};
  return kTokens[static_cast<std::size_t>(action)];
}

bool on_never_list(DelegatedAction action) noexcept {
  return action == DelegatedAction::Delegate || action == DelegatedAction::Wipe ||
         action == DelegatedAction::AccordHalt || action == DelegatedAction::ChatAuthor;
}

std::optional<DelegationDenial> delegation_permits(
    const std::optional<node::sign_in::DelegationConstraints>& delegation, DelegatedAction action) {
  if (!delegation) return std::nullopt;
  const std::string verb(action_token(action));
  const std::optional<std::string>& goal = delegation->purpose;
  // Tested before the lists, so an allow-list that names "wipe" still cannot grant it.
  if (on_never_list(action)) {
    return DelegationDenial{"'" + verb + "' can never be performed by a delegate \u2014 it stays the owner's alone",
                            goal, "never_list", verb};
  }
  const auto& deny = delegation->actions_deny;
  // Deny goes before allow: a verb on both lists is refused.
  if (std::find(deny.begin(), deny.end(), verb) != deny.end()) {
    return DelegationDenial{"'" + verb + "' is on this delegation's deny-list", goal,
                            "action_deny", verb};
  }
  // Without an allow-list, whatever was not refused above is permitted; a list that is present but
  // empty permits nothing.
  if (!delegation->actions_allow) return std::nullopt;
  const auto& allow = *delegation->actions_allow;
  if (std::find(allow.begin(), allow.end(), verb) != allow.end()) return std::nullopt;
  return DelegationDenial{"'" + verb + "' is not in this delegation's allowed actions", goal,
                          "action_allow", verb};
}

std::optional<http::Response> delegation_denied_response(
    const std::optional<node::sign_in::DelegationConstraints>& delegation, DelegatedAction action) {
  const std::optional<DelegationDenial> denial = delegation_permits(delegation, action);
  if (!denial) return std::nullopt;
  json::Object body;
  body.push_back("error", json::Value("delegation_denied"));
  body.push_back("denied_by", json::Value(denial->denied_by));
  body.push_back("verb", json::Value(denial->verb));
  // A scope without a purpose gives a null goal, so the key is present in each refusal.
  body.push_back("goal", denial->goal ? json::Value(*denial->goal) : json::Value(nullptr));
  body.push_back("detail", json::Value(denial->detail));
  return http::Response::json(403, json::write_compact(json::Value(std::move(body))));
}

}  // namespace fenra::server::node::conformance
