/*
 * Answers the owner's announce request and reports how far another peer could follow this node to
 * its owner. announce_self gates the caller, loads the owner's seeds, promotes the owner-binding,
 * writes the configuration value, then runs discovery_walk over the directory and returns its rows
 * as the bundle. The order matters: the walk reads the directory after the promotion, and a
 * failure in an earlier step returns before the later ones run. A row the walk cannot find does
 * not fail the request; it shows in the bundle and turns federation_discoverable false.
 */
#include "routes/setup/announce.hpp"

#include <algorithm>
#include <map>

#include "node/identity/owner_signer.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/replication/replication_kick.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/conformance/delegation_check.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/config.hpp"
#include "node/owner_gate.hpp"
#include "routes/setup/owner_binding.hpp"
#include "node/identity/user_identity.hpp"

namespace fenra::server::routes::setup {

namespace {

namespace json = base::json;
constexpr std::string_view kAnnounceTarget = "fenra_server::claim_remote";
constexpr std::string_view kWalkTarget = "fenra_server::auth::ownership";

constexpr std::string_view kOwnerKeyNeed =
    "a peer verifies the owner's signature on the binding and on every chat row";
constexpr std::string_view kNodeKeyNeed =
    "a peer roots the transport announce and admits this node's rows";
constexpr std::string_view kOwnerBindingNeed =
    "a peer walks node \u2192 owner (and fedID \u2192 nodes); without it this node is in no "
    "community audience";
constexpr std::string_view kAgentBindingNeed =
    "a peer walks agent \u2192 its responsible human (stewardship)";
constexpr std::string_view kAgentKeyNeed = "a peer verifies the agent's signature on its trace rows";

// A lookup that throws is folded into the same none as an unknown key, which lets discovery_walk
// go on to its other rows. The caller cannot tell the two cases apart.
std::optional<records::KeyRecord> lookup_or_none(const fenra::federation::FederationDirectory& directory,
                                                 const std::string& key_id) {
  try {
    return directory.lookup_public_key(key_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// For a key row, visible means only that the lookup found a record: no cohort scope is read, and
// attestation_id and cohort_scope stay empty because a key is not an attestation.
AnnounceBundleRow key_bundle_row(std::string role, const std::string& key_id,
                                 const std::optional<records::KeyRecord>& record,
                                 std::string_view needed_for) {
  AnnounceBundleRow row;
  row.role = std::move(role);
  row.key_id = key_id;
  if (record) row.identity_type = record->identity_type;
  row.federation_visible = record.has_value();
  row.needed_for = std::string(needed_for);
  return row;
}

// An absent text becomes an explicit JSON null, so the bundle rows carry the same members whatever
// was found.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value row_value(const AnnounceBundleRow& row) {
  json::Object out;
  out.push_back("role", json::Value(row.role));
  out.push_back("key_id", json::Value(row.key_id));
  out.push_back("attestation_id", text_or_null(row.attestation_id));
  out.push_back("cohort_scope", text_or_null(row.cohort_scope));
  out.push_back("identity_type", text_or_null(row.identity_type));
  out.push_back("federation_visible", json::Value(row.federation_visible));
  out.push_back("needed_for", json::Value(row.needed_for));
  return json::Value(std::move(out));
}

// The owner gate shared by the owner's remote routes: a bearer session of the owner role with
// full access. A delegated owner session passes here; what it may do is the route's own check.
std::variant<node::sign_in::AuthenticatedCaller, http::Response> require_owner_session(
    const http::Request& request, const node::sign_in::WaCertStore* store) {
  auto refusals = node::plain_owner_refusals("claim-remote requires the owner (SYSTEM_ADMIN) role");
  // The shared refusals are kept except for a node without a session store, which answers 503 with
  // a text of its own.
  refusals.no_store = node::OwnerRefusal{503, {}, {}, "store: this node has no session store"};
  auto gated = node::owner_gate(request, store, refusals);
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    return node::plain_refusal(*refused);
  }
  return std::move(std::get<node::OwnerSession>(gated).caller);
}

// Logs each row at info level, then one verdict. A single invisible row is enough for the warning,
// which lists the missing ones as role:key_id and returns before the complete message.
void log_walk(const std::vector<AnnounceBundleRow>& rows, const std::string& owner,
              const std::string& node_key_id, std::size_t agents) {
  std::vector<std::string> missing;
  for (const AnnounceBundleRow& row : rows) {
    const std::string attestation = row.attestation_id.value_or("-");
    const std::string cohort = row.cohort_scope.value_or("-");
    base::log::info(kWalkTarget, "announce bundle row",
                    {{"role", row.role},
                     {"key_id", row.key_id},
                     {"attestation_id", attestation},
                     {"cohort_scope", cohort},
                     {"federation_visible", row.federation_visible},
                     {"needed_for", row.needed_for}});
    if (!row.federation_visible) missing.push_back(row.role + ":" + row.key_id);
  }
  // Three rows are fixed (owner key, node key, owner-binding) and each agent adds two, its binding
  // and its key: two agents give 3 + 2 * 2 = 7.
  const std::string expected = std::to_string(3 + 2 * agents);
  if (!missing.empty()) {
    json::Array listed;
    for (const std::string& m : missing) listed.push_back(json::Value(m));
    const std::string missing_text = json::write_compact(json::Value(std::move(listed)));
    base::log::warn(
        kWalkTarget,
        "announce INCOMPLETE \u2014 federation discovery walks owner key \u2192 owner-binding "
        "\u2192 node key (\u2192 agent binding \u2192 agent key), and a peer holding any fewer "
        "resolves this node to no owner: every community-scoped row for it is then withheld at "
        "THEIR side (\"the recipient is not in the row's audience\"). A missing owner_binding "
        "means the owner has not announced (POST /v1/federation/announce); a missing key means "
        "the record was never registered here",
        {{"owner", owner},
         {"node_key_id", node_key_id},
         {"missing", missing_text},
         {"expected", expected}});
    return;
  }
  std::string message =
      "announce COMPLETE \u2014 every row federation discovery walks is federation-visible: a "
      "peer can resolve fedID \u2192 owner \u2192 node";
  if (agents > 0) message += " \u2192 agent";
  message += " and place this node in a community audience";
  base::log::info(kWalkTarget, message,
                  {{"owner", owner},
                   {"node_key_id", node_key_id},
                   {"rows", std::to_string(rows.size())},
                   {"expected", expected},
                   {"agents", std::to_string(agents)}});
}

}  // namespace

// The first three rows are pushed whether or not anything was found, and agents add theirs in
// pairs. announce_self derives the agent count from that shape, so a new kind of row here has to
// change the arithmetic there and in log_walk too.
std::vector<AnnounceBundleRow> discovery_walk(const fenra::federation::FederationDirectory& directory,
                                              const std::string& owner_key_id,
                                              const std::string& node_key_id) {
  std::vector<AnnounceBundleRow> rows;
  rows.push_back(key_bundle_row("owner_key", owner_key_id, lookup_or_none(directory, owner_key_id),
                                kOwnerKeyNeed));
  rows.push_back(key_bundle_row("node_key", node_key_id, lookup_or_none(directory, node_key_id),
                                kNodeKeyNeed));

  std::vector<records::Attestation> about_node;
  // If the read fails the list stays empty, so no binding is found below and the owner_binding row
  // is reported as not visible.
  try {
    about_node = directory.list_attestations_for(node_key_id);
  } catch (const std::exception&) {
  }
  AnnounceBundleRow binding_row;
  binding_row.role = "owner_binding";
  binding_row.key_id = node_key_id;
  binding_row.needed_for = std::string(kOwnerBindingNeed);
  // Without a binding the row keeps its empty attestation id and scope and the default false, but
  // it is still pushed, so the gap can be seen in the answer.
  if (const records::Attestation* binding = find_owner_binding(about_node, owner_key_id)) {
    binding_row.attestation_id = binding->attestation_id;
    binding_row.cohort_scope = binding->cohort_scope;
    // Finding the binding is not enough: one at scope "self" or "family" exists in this directory
    // but counts as not visible, since only "federation" passes.
    binding_row.federation_visible = binding->cohort_scope == "federation";
  }
  rows.push_back(std::move(binding_row));

  std::vector<records::Attestation> by_owner;
  try {
    by_owner = directory.list_attestations_by(owner_key_id);
  } catch (const std::exception&) {
  }
  // Keyed by agent key id, so the agents come out in ascending byte order of it.
  std::map<std::string, std::pair<records::Attestation, std::optional<records::KeyRecord>>> agents;
  for (records::Attestation& row : by_owner) {
    // A delegates_to row for this node's own key is left out; the owner_binding row speaks for
    // that link.
    if (row.attestation_type != "delegates_to" || row.attested_key_id == node_key_id) continue;
    std::optional<records::KeyRecord> record = lookup_or_none(directory, row.attested_key_id);
    // The attested key has to resolve to a record of type agent. A delegation to another kind of
    // key, or to one that cannot be looked up, adds no rows and does not count in bundle_expected.
    if (!record || record->identity_type != "agent") continue;
    auto found = agents.find(row.attested_key_id);
    // Several delegations to one agent collapse to one. A later row replaces an earlier one except
    // where that would trade scope federation for another: federation then self keeps the first,
    // self then federation keeps the second.
    if (found != agents.end() && found->second.first.cohort_scope == "federation" &&
        row.cohort_scope != "federation") {
      continue;
    }
    // The key is copied out first because row is moved into the map value in the next call.
    std::string agent = row.attested_key_id;
    agents.insert_or_assign(std::move(agent), std::make_pair(std::move(row), std::move(record)));
  }
  for (const auto& [agent, held] : agents) {
    AnnounceBundleRow agent_binding;
    agent_binding.role = "agent_binding";
    agent_binding.key_id = agent;
    agent_binding.attestation_id = held.first.attestation_id;
    agent_binding.cohort_scope = held.first.cohort_scope;
    agent_binding.federation_visible = held.first.cohort_scope == "federation";
    agent_binding.needed_for = std::string(kAgentBindingNeed);
    rows.push_back(std::move(agent_binding));
    // Looked up again: the row reports what a peer's lookup would find now.
    rows.push_back(
        key_bundle_row("agent_key", agent, lookup_or_none(directory, agent), kAgentKeyNeed));
  }
  return rows;
}

http::Response announce_self(const AnnounceState& state, const http::Request& request) {
  // 1-2.
  auto gated = require_owner_session(request, state.store.get());
  if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
  const auto& caller = std::get<node::sign_in::AuthenticatedCaller>(gated);
  // A delegated owner session has passed the gate above, so this check decides whether its
  // delegation covers announcing; an empty result means the request goes on.
  if (auto denied = node::conformance::delegation_denied_response(
          caller.delegation, node::conformance::DelegatedAction::Announce)) {
    return std::move(*denied);
  }
  // 3. The responsible user's seeds under the active alias.
  const std::string alias = routes::auth::read_active_user_alias(state.keys_dir, state.default_alias);
  // The presence check separates a node without an identity, answered with 503 and the route that
  // creates one, from seeds that exist but cannot be loaded, which give 500 below.
  if (!user_identity_present(state.keys_dir, alias)) {
    return node::sign_in::json_error(
        503,
        "no federation ID on this node \u2014 announcing to the federation means the OWNER "
        "stating their ownership at a federation-wide audience, which requires their signing key "
        "here (POST /v1/self/identity)");
  }
  std::shared_ptr<const records::LocalSigner> signer;
  try {
    signer = load_user_identity(state.keys_dir, alias).signer;
  } catch (const std::exception& e) {
    return node::sign_in::json_error(500, "resolve owner signer for announce: " + std::string(e.what()));
  }
  // 4.
  PromotedOwnerBinding promoted;
  try {
    // The signer is handed over here, and the owner key id used by the later steps comes from the
    // result, not from the session.
    promoted = promote_owner_binding(state.plane->services, state.node_key_id, std::move(signer));
  } catch (const OwnerBindingError& e) {
    // This catch has to stand before the general one, or the kind would be lost: a validation
    // error is a conflict, 409, while other failures are 500 with the same wording.
    return node::sign_in::json_error(e.kind() == OwnerBindingError::Kind::Validation ? 409 : 500,
                            "announce (promote owner-binding) failed: " + std::string(e.what()));
  } catch (const std::exception& e) {
    return node::sign_in::json_error(500,
                            "announce (promote owner-binding) failed: " + std::string(e.what()));
  }
  // 5. The promotion stands if this fails: a repeated announce completes the rest.
  try {
    // The entry is written only after the promotion succeeded, so a binding that could not be
    // promoted does not switch the announce on.
    node::config_plane::write_config_entry(*state.plane, "net.announce_ownership",
                                     node::config_plane::ConfigValue::read(json::Value(true)),
                                     caller.wa_id, node::config_plane::ConfigScope::Local);
  } catch (const std::exception& e) {
    return node::sign_in::json_error(
        500, "announce (enable Reticulum identity announce) failed: " + std::string(e.what()));
  }
  // 6.
  const std::string promoted_id = promoted.attestation_id.value_or("-");
  base::log::info(kAnnounceTarget,
                  "announce-self: owner-binding promoted to FEDERATION + "
                  "net.announce_ownership=true (Reticulum identity announce takes effect on next "
                  "boot)",
                  {{"responsible_user", promoted.owner_key_id},
                   {"node_key_id", state.node_key_id},
                   {"promoted_attestation_id", promoted_id}});
  // 7.
  const std::vector<AnnounceBundleRow> rows =
      discovery_walk(*state.plane->services.directory, promoted.owner_key_id, state.node_key_id);
  // Undoes the shape of the walk: 7 rows give (7 - 3) / 2 = 2 agents. The subtraction cannot wrap
  // because discovery_walk returns at least three rows.
  const std::size_t agents = (rows.size() - 3) / 2;
  log_walk(rows, promoted.owner_key_id, state.node_key_id, agents);
  // One invisible row, an agent's included, makes the answer say not discoverable. The status
  // stays 200, since the promotion itself went through.
  const bool discoverable = std::all_of(rows.begin(), rows.end(), [](const AnnounceBundleRow& r) {
    return r.federation_visible;
  });
  // 8.
  node::replication::kick_replication("owner-binding announced");
  // 9.
  json::Array bundle;
  for (const AnnounceBundleRow& row : rows) bundle.push_back(row_value(row));
  json::Object answer;
  answer.push_back("owner", json::Value(promoted.owner_key_id));
  answer.push_back("node_key_id", json::Value(state.node_key_id));
  answer.push_back("cohort_scope", json::Value("federation"));
  answer.push_back("promoted_owner_binding_attestation_id", text_or_null(promoted.attestation_id));
  // A constant, because this point is reached only after the configuration write succeeded.
  answer.push_back("announce_ownership", json::Value(true));
  answer.push_back("announce_takes_effect", json::Value("next_boot"));
  answer.push_back("bundle", json::Value(std::move(bundle)));
  // Equals the number of rows in the bundle by construction, so completeness is read from
  // federation_discoverable and the flag in each row, not by comparing counts.
  answer.push_back("bundle_expected", json::Value(static_cast<std::int64_t>(3 + 2 * agents)));
  answer.push_back("federation_discoverable", json::Value(discoverable));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// The store and the plane are held through shared pointers, so a handler that keeps this state
// keeps them alive as well.
std::optional<AnnounceState> announce_state_of(const node::NodeRouterParts& parts) {
  if (!parts.cert_store || !parts.node.signer || !parts.node.engine) return std::nullopt;
  AnnounceState state;
  state.node_key_id = parts.node.signer->key_id;
  state.store = parts.cert_store;
  state.plane = std::make_shared<const node::config_plane::ConfigPlane>(
      node::config_plane::config_plane_of(*parts.node.engine, parts.node.signer->ed25519));
  // announce_self needs both values to find the owner's seeds. The default alias is the node's key
  // id with a suffix: "node7" gives "node7-user".
  if (parts.node.config != nullptr) {
    state.keys_dir = parts.node.config->identity_dir / "user";
    state.default_alias = parts.node.config->node_key_id + "-user";
  }
  return state;
}

}  // namespace fenra::server::routes::setup
