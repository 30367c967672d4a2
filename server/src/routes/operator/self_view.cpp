// GET /v1/admin/self. Reads only this node's own database and writes nothing; an axis that
// cannot be read turns the answer into 503 so an unreadable standing is never taken for an
// empty one.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "routes/admin/commit.hpp"
#include "routes/admin/gate.hpp"
#include "node/replies/reply.hpp"
#include "routes/admin/selection.hpp"
#include "routes/admin/self_acts.hpp"
#include "node/sign_in/gate.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "routes/operator/operator_routes.hpp"

namespace fenra::server::routes::operator_acts {

namespace {

namespace json = base::json;
using routes::admin::SelfAxis;

// One constant serves the scope test, the delegation walk and the reported entry, so an entry
// always names the scope that was checked.
constexpr std::string_view kServeScope = "infra:serve";

// The keys this node acts as: its signer first, then the others, each once.
std::vector<std::string> self_key_ids(const routes::admin::AdminNode& node, const std::string& identity) {
  // The order matters, since delegations are later listed key by key. Identity "a" with the others
  // "b", "a", "b" gives "a", "b".
  std::vector<std::string> keys{identity};
  for (const std::string& key : node.other_self_key_ids) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

// Either a complete list or an error: when `error` is set, `entries` is empty.
struct Delegations {
  json::Array entries;
  std::optional<std::string> error;
};

// The owner-issued serve delegations a self-directed act could name right now: the rule of the
// self-directed acts' owner check, applied to every row granted to a key of this node.
Delegations owner_delegations(const routes::admin::AdminNode& node, const std::string& identity) {
  Delegations out;
  // Ids are remembered across all keys and before the costlier checks, so a row is neither listed
  // twice nor walked again after it has failed once.
  std::set<std::string> seen;
  for (const std::string& key : self_key_ids(node, identity)) {
    // A key without an owner has no owner-issued delegations; it is passed over and not counted as
    // an error.
    const std::optional<std::string> owner = node::sign_in::resolve_node_owner(node.directory, key);
    if (!owner) continue;
    std::vector<records::Attestation> rows;
    try {
      rows = node.directory->list_attestations_for(key);
    } catch (const std::exception& error) {
      // Entries already gathered from earlier keys are dropped, because a partial list could be
      // taken for the whole.
      out.entries.clear();
      out.error = "list_attestations_for(" + key + "): " + error.what();
      return out;
    }
    // Newest first, with rows of equal time kept in the store's order. This holds within one key
    // only: the groups of different keys follow one another and are not merged by time.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return b.asserted_at < a.asserted_at; });
    for (const records::Attestation& row : rows) {
      if (row.attestation_type != "delegates_to" || row.attested_key_id != key) continue;
      if (!fenra::federation::admission::envelope_scope_set(row.attestation_envelope)
               .contains(std::string(kServeScope))) {
        continue;
      }
      if (!seen.insert(row.attestation_id).second) continue;
      // The signer must be the owner of this very key, or an occurrence of that owner. A row
      // signed by anyone else is left out even if its scope fits.
      if (!node::sign_in::signer_is_identity_or_occurrence(node.directory, row.attesting_key_id, *owner)) {
        continue;
      }
      // A walk that refuses (withdrawn chain, unreachable scope, a failing read) leaves the
      // delegation out without a word: it is not one the owner could name now.
      if (std::holds_alternative<http::Response>(
              routes::admin::walk_delegation(*node.directory, key, row.attestation_id, kServeScope))) {
        continue;
      }
      json::Object entry;
      entry.push_back("delegation_id", row.attestation_id);
      entry.push_back("issuer_key_id", row.attesting_key_id);
      entry.push_back("subject_key_id", row.attested_key_id);
      entry.push_back("scope", json::Value(kServeScope));
      entry.push_back("owner_binding",
                      fenra::federation::admission::is_owner_binding_envelope(row.attestation_envelope));
      entry.push_back("cohort_scope", row.cohort_scope);
      entry.push_back("asserted_at", routes::admin::offset_rfc3339(row.asserted_at));
      out.entries.emplace_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace

// The acting identity is resolved before the gate, so a node without one refuses ahead of any
// check of the caller. After the gate nothing ends the request early: faults are collected and
// reported in the body.
http::Response serve_self_view(const http::Request& request, const routes::admin::AdminNode& node) {
  auto acting = routes::admin::resolve_acting_identity(node);
  if (auto* refusal = std::get_if<http::Response>(&acting)) return std::move(*refusal);
  const std::string identity = std::get<std::string>(acting);
  auto gate = routes::admin::admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);

  // One instant for all axes, so their standings describe the same moment.
  const base::Instant now = base::Instant::now();
  json::Object standings;
  json::Object unreadable;
  // An unreadable axis does not stop the loop. If only kAccepting fails, `standings` still has
  // three members, `unreadable_axes` has one, and the status is 503.
  for (SelfAxis axis : {SelfAxis::kLoadShed, SelfAxis::kAccepting, SelfAxis::kLegalCompulsion}) {
    const routes::admin::SelfStanding standing =
        routes::admin::fold_self_standing(*node.directory, identity, axis, now);
    standings.push_back(std::string(routes::admin::axis_word(axis)),
                        routes::admin::self_standing_json(routes::admin::axis_word(axis), standing));
    if (standing.standing == "unreadable") {
      unreadable.push_back(std::string(routes::admin::axis_word(axis)), standing.error);
    }
  }
  Delegations delegations = owner_delegations(node, identity);

  json::Object reply;
  reply.push_back("source_locale", "en");
  reply.push_back("tier", "S");
  reply.push_back("node_key_id", identity);
  reply.push_back("standings", json::Value(std::move(standings)));
  // Both members are present either way: null with an error text when the list could not be read,
  // an array with a null error otherwise. An empty array thus means that no delegation qualified.
  // A failure here leaves the status alone, which depends on the axes only.
  if (delegations.error) {
    reply.push_back("owner_delegations", json::Value());
    reply.push_back("owner_delegations_error", *delegations.error);
  } else {
    reply.push_back("owner_delegations", json::Value(std::move(delegations.entries)));
    reply.push_back("owner_delegations_error", json::Value());
  }
  reply.push_back("partition", routes::admin::self_partition_note());
  reply.push_back("distinct_zeroes",
                  routes::admin::message_object(
                      "admin.self.distinct_zeroes",
                      "Three of the four standings are zeroes and they mean different things: "
                      "never declared, declared and lifted, and could not be read. Render them "
                      "differently."));
  // Taken before the object is moved into the reply, since the status below still needs the
  // answer.
  const bool any_unreadable = !unreadable.empty();
  if (any_unreadable) reply.push_back("unreadable_axes", json::Value(std::move(unreadable)));
  return routes::admin::sorted_json(any_unreadable ? 503 : 200, json::Value(std::move(reply)));
}

}  // namespace fenra::server::routes::operator_acts
