// POST /v1/federation/consent: the owner consents to replicate to a peer the node has already
// admitted, and optionally to be scored by it. The two grants are separate edges: a failure of
// the scoring grant is logged and leaves the replication grant standing. Every refusal comes
// before the first write.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "routes/admin/gate.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/config_plane/reconcile.hpp"
#include "node/consent/consent_grants.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"
#include "fenra/records/consent_policy.hpp"
#include "routes/mesh_config/request_body.hpp"
#include "routes/operator/federation_admin.hpp"

namespace fenra::server::routes::operator_acts {

namespace {

namespace json = base::json;

constexpr std::string_view kTarget = "fenra_server::federation_admin";
constexpr std::string_view kUnowned =
    "this node has no responsible party (owner-binding) \u2014 consent refused; an unowned node "
    "authors no cross-node consent. Claim ownership first via POST /v1/setup/root.";
constexpr std::string_view kReconcilerNote =
    "consent:replication recorded; the reconcile loop converges the live replication runtime to "
    "it \u2014 the peer becomes an active Initiator target without restart";

// The parsed body. An optional member that is left out or given as null keeps its default here, so
// later code cannot tell the two apart.
struct ConsentRequest {
  std::string peer_key_id;
  std::vector<std::string> attestation_prefixes;
  std::optional<std::string> audience;
  std::optional<base::Instant> valid_until;
  std::vector<records::RestrictionOp> restrictions;
  bool analyze = false;
};

// Reports a member of the wrong JSON type. The handler turns the throw into a 400: `analyze` given
// as a string answers "bad request: invalid type for `analyze`: expected a boolean".
[[noreturn]] void invalid(std::string_view member, std::string_view expected) {
  throw base::Error("invalid type for `" + std::string(member) + "`: expected " +
                    std::string(expected));
}

// Works in two steps: read_body_members fills a table of raw JSON values, then each value is
// type-checked and converted by its position in that table. A member that fails its check throws,
// so no half-read request is returned.
ConsentRequest read_consent_request(std::string_view body) {
  // The row order is the index order that given(i) uses below; moving a row means changing its
  // index there.
  std::array<routes::mesh_config::BodyMember, 6> members{{{"peer_key_id", {}},
                                                  {"attestation_prefixes", {}},
                                                  {"audience", {}},
                                                  {"valid_until", {}},
                                                  {"restrictions", {}},
                                                  {"analyze", {}}}};
  routes::mesh_config::read_body_members(body, members, 1, "struct ConsentRequest");
  ConsentRequest out;
  // Null when the member was absent. The pointer leads into `members`, so it must not outlive this
  // function.
  const auto given = [&](std::size_t i) -> const json::Value* {
    return members[i].value ? &*members[i].value : nullptr;
  };
  // Dereferenced without a null test, so read_body_members must already have refused a body that
  // lacks `peer_key_id`. The other five members are tested first.
  if (!given(0)->is_string()) invalid("peer_key_id", "a string");
  out.peer_key_id = given(0)->as_string();
  if (const json::Value* prefixes = given(1); prefixes != nullptr && !prefixes->is_null()) {
    if (!prefixes->is_array()) invalid("attestation_prefixes", "a sequence of strings");
    for (const json::Value& item : prefixes->as_array()) {
      if (!item.is_string()) invalid("attestation_prefixes", "a sequence of strings");
      out.attestation_prefixes.push_back(item.as_string());
    }
  }
  if (const json::Value* audience = given(2); audience != nullptr && !audience->is_null()) {
    if (!audience->is_string()) invalid("audience", "a string");
    out.audience = audience->as_string();
  }
  if (const json::Value* until = given(3); until != nullptr && !until->is_null()) {
    if (!until->is_string()) invalid("valid_until", "an RFC 3339 timestamp");
    // Whatever the parser throws is rethrown as base::Error, the type the handler catches to
    // answer 400, with the member's name added.
    try {
      out.valid_until = base::parse_rfc3339(until->as_string());
    } catch (const std::exception& error) {
      throw base::Error("invalid `valid_until`: " + std::string(error.what()));
    }
  }
  if (const json::Value* restrictions = given(4);
      restrictions != nullptr && !restrictions->is_null()) {
    // Read by the consent grammar itself, so a restriction the grammar refuses never reaches a
    // grant.
    json::Object payload;
    // The grammar reads a whole consent envelope, so the restrictions are wrapped in a minimal
    // one: {"payload": {"grants": "replication", "restrictions": ...}}. Only the parsed
    // restrictions are kept from the result.
    payload.push_back("grants", "replication");
    payload.push_back("restrictions", *restrictions);
    json::Object envelope;
    envelope.push_back("payload", json::Value(std::move(payload)));
    auto policy = records::parse_consent_transfer_policy(json::Value(std::move(envelope)));
    // The parser hands back a refusal as a value, not a throw, so it is converted here to take the
    // same path as the other body errors.
    if (auto* refusal = std::get_if<records::ConsentPolicyRefusal>(&policy)) {
      throw base::Error("invalid `restrictions`: " + refusal->reason);
    }
    out.restrictions = std::get<records::ConsentTransferPolicy>(policy).restrictions;
  }
  if (const json::Value* analyze = given(5); analyze != nullptr && !analyze->is_null()) {
    if (!analyze->is_bool()) invalid("analyze", "a boolean");
    out.analyze = analyze->as_bool();
  }
  return out;
}

}  // namespace

// Checks run in a fixed order: owner, conformance, body, scope, audience, peer, signer. Faults in
// the request's content answer 400, a failed peer lookup 503, and a missing signer or a failed
// replication grant 500.
http::Response federation_consent(const http::Request& request, const FederationAdminState& state) {
  auto guard =
      routes::admin::owner_guard(request, state.admin, routes::admin::OwnerGate::kFederation, kUnowned, "peer");
  // The guard yields either a ready refusal or a pass; nothing of the body is parsed until it has
  // passed.
  if (auto* refusal = std::get_if<http::Response>(&guard)) return std::move(*refusal);
  // federation_admin_state_of sets the reader only for a node with an engine. Without one the
  // services are null as well, so a request that skips this check still ends at the signer test
  // below.
  if (state.configuration) {
    auto declared =
        node::conformance::require_conformance(state.configuration, node::conformance::DelegatedAction::Peer);
    if (auto* refusal = std::get_if<http::Response>(&declared)) return std::move(*refusal);
  }
  ConsentRequest body;
  try {
    body = read_consent_request(request.body);
  } catch (const base::Error& error) {
    return node::sign_in::json_error(400, "bad request: " + std::string(error.what()));
  }
  // The normalized list, not the one sent, is tested for emptiness, granted and echoed in the
  // reply.
  const std::vector<std::string> prefixes =
      node::consent::normalize_string_set(body.attestation_prefixes);
  if (prefixes.empty()) {
    return node::sign_in::json_error(400,
                            "consent must name an explicit scope: `attestation_prefixes` is empty "
                            "(e.g. [\"capacity:\"] or [\"trace:\"])");
  }
  // An omitted audience becomes "federation" and then goes through the same scope check as a given
  // one.
  const std::string audience = body.audience.value_or("federation");
  if (!fenra::federation::write_scope::parse_cohort_scope(audience)) {
    return node::sign_in::json_error(400, "audience " + audience +
                                     " is not one of the closed cohort_scope values "
                                     "(self/family/community/affiliations/species/biosphere/"
                                     "federation)");
  }
  // A key that is not there is the request's fault (400), while a lookup that throws is the
  // store's (503), so a client can tell the two apart.
  try {
    if (!state.admin.directory->lookup_public_key(body.peer_key_id)) {
      return node::sign_in::json_error(400, "peer_key_id '" + body.peer_key_id +
                                       "' is not an admitted federation key \u2014 register it "
                                       "first (POST /v1/federation/peering) before consenting to "
                                       "replicate to it");
    }
  } catch (const std::exception& error) {
    return node::sign_in::json_error(503, "store: " + std::string(error.what()));
  }
  // Both are dereferenced below, so this test must stay ahead of the grants.
  if (!state.services || !state.admin.signer_key_id) {
    return node::sign_in::json_error(500, "emit replication consent: this node has no engine signer");
  }
  const std::string& self_key = *state.admin.signer_key_id;
  // Declared outside the try because the reply reads it. A throw returns at once, so past this
  // block the grant is filled and the analyze grant may be tried.
  node::consent::GrantOutcome grant;
  try {
    node::consent::ReplicationGrantOptions options;
    options.audience = audience;
    options.valid_until = body.valid_until;
    options.restrictions = body.restrictions;
    grant = node::consent::ensure_replication_consent(*state.services, self_key, body.peer_key_id,
                                                 prefixes, options);
  } catch (const std::exception& error) {
    return node::sign_in::json_error(500, "emit replication consent: " + std::string(error.what()));
  }
  std::optional<std::string> analyze_id;
  // On failure analyze_id stays empty and the reply is still a 200 with
  // `analyze_grant_attestation_id` null. A request that did not ask for `analyze` gets the same
  // null, so the log is what tells the two cases apart.
  if (body.analyze) {
    try {
      analyze_id = node::consent::ensure_analyze_consent(*state.services, self_key, body.peer_key_id);
    } catch (const std::exception& error) {
      base::log::error(kTarget,
                       "replication consent authored but the VR#46 `analyze` grant FAILED \u2014 "
                       "this peer can receive traces from us and may NOT score them; capacity "
                       "scoring stays dead until it is re-authored",
                       {{"peer_key_id", body.peer_key_id}, {"error", error.what()}});
    }
  }
  // Comes after the grant is recorded, since a loop woken earlier could look before there was
  // anything to find. It also runs when the analyze grant failed, because the replication grant
  // stands by then.
  if (state.replication_wake) state.replication_wake->notify();

  json::Array prefix_list;
  for (const std::string& p : prefixes) prefix_list.emplace_back(p);
  json::Object reply;
  reply.push_back("consented", true);
  reply.push_back("peer_key_id", body.peer_key_id);
  reply.push_back("grant_attestation_id", grant.attestation_id);
  reply.push_back("grant_content_hash", grant.content_hash);
  // Passes on whether this call created the grant or the ensure step found nothing new to create.
  reply.push_back("freshly_emitted", grant.freshly_created);
  reply.push_back("attestation_prefixes", json::Value(std::move(prefix_list)));
  reply.push_back("audience", audience);
  reply.push_back("analyze_grant_attestation_id",
                  analyze_id ? json::Value(*analyze_id) : json::Value());
  reply.push_back("reconciler_note", kReconcilerNote);
  return http::Response::json(200, json::write_compact(json::Value(std::move(reply))));
}

}  // namespace fenra::server::routes::operator_acts
