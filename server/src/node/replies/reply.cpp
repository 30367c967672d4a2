/*
 * Builds the JSON replies of administrative acts. The refusal and delegation replies gather their
 * members in any order and pass through `sorted_json`, which fixes the byte order on writing, so
 * insertion order here does not matter. The delegation reply takes its verdict from
 * `delegation_permits` and adds which rule refused.
 */
#include "node/replies/reply.hpp"

#include <algorithm>

#include "node/replies/loopback.hpp"
#include "node/sign_in/text.hpp"
#include "node/sign_in/verify.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::admin {

namespace json = base::json;

json::Value message_object(std::string_view id, std::string_view text) {
  json::Object object;
  object.push_back("id", json::Value(id));
  object.push_back("text", json::Value(text));
  return json::Value(std::move(object));
}

http::Response sorted_json(int status, const json::Value& value) {
  return http::Response::json(status, json::write_compact_sorted(value));
}

http::Response refusal_reply(int status, std::string_view code, std::string_view message_id,
                             std::string_view text) {
  return refusal_reply(status, code, message_id, text, json::Value(json::Object{}));
}

// The fixed members go in first and win: an `extra` of {"refused": false, "hint": "x"} adds `hint`
// but leaves `refused` true. An `extra` that is not an object is ignored.
http::Response refusal_reply(int status, std::string_view code, std::string_view message_id,
                             std::string_view text, const json::Value& extra) {
  json::Object object;
  object.push_back("refused", true);
  object.push_back("refusal", json::Value(code));
  object.push_back("source_locale", "en");
  object.push_back("message", message_object(message_id, text));
  if (extra.is_object()) {
    for (const auto& [name, value] : extra.as_object()) {
      if (!object.contains(name)) object.push_back(name, value);
    }
  }
  return sorted_json(status, json::Value(std::move(object)));
}

// The sentence from `delegation_permits` serves twice, as `detail` for the reader and as the
// source of `denied_by`.
std::optional<http::Response> delegation_denied_response(const node::sign_in::AuthenticatedCaller& caller,
                                                         std::string_view verb) {
  const std::optional<std::string> detail = routes::auth::delegation_permits(caller.delegation, verb);
  if (!detail) return std::nullopt;
  // delegation_permits decides in the order never-list, deny-list, allow-list; its sentence
  // says which one refused.
  std::string denied_by = "never_list";
  // Dereferencing is valid here because a refusal sentence is returned only when a delegation is
  // present.
  const auto& constraints = *caller.delegation;
  // The verb stands at the start of each sentence, so its text cannot affect these suffix tests.
  // The never-list sentence ends in "alone", matches neither and keeps the initial value.
  if (detail->ends_with("deny-list")) {
    denied_by = "action_deny";
  } else if (detail->ends_with("allowed actions")) {
    denied_by = "action_allow";
  }
  json::Object object;
  object.push_back("error", "delegation_denied");
  object.push_back("denied_by", json::Value(denied_by));
  object.push_back("verb", json::Value(verb));
  // A delegation without a purpose still yields the `goal` member, as null.
  object.push_back("goal", constraints.purpose ? json::Value(*constraints.purpose) : json::Value());
  object.push_back("detail", json::Value(*detail));
  return sorted_json(403, json::Value(std::move(object)));
}

std::string trimmed(std::string_view text) { return std::string(routes::auth::text::trim(text)); }

}  // namespace fenra::server::routes::admin
