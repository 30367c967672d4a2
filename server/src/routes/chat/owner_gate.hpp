#pragma once
// The gate in front of every contacts and chat route, and the small operations those routes
// share: who the caller is, under which identity this node acts and who owns it; the active
// roster of a room; and the one log event that explains why a pair room's handshake is stuck.
// Nothing is cached: each request resolves session, identity and owner afresh.
//
// Blocking (session store and directory reads); no lock of its own; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/sign_in/verify.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::routes::families {
struct HouseholdContext;
}

namespace fenra::server::routes::chat {

// What the gate hands its route.
struct OwnerContext {
  node::sign_in::AuthenticatedCaller caller;
  std::string self_key_id;   // the federation key id this node acts and signs under
  std::string owner_key_id;  // the node's single owner, as its owner binding names it
  std::string bearer;        // the session token the caller presented, trimmed
};

// The owner's caller, or the refusal the route answers unchanged ({error, reason_id}, logged):
// missing_bearer 401, store_unavailable 503, invalid_session 401, not_owner 403,
// no_self_identity 503, node_unowned 403, tested in that order.
std::variant<OwnerContext, http::Response> contacts_owner_gate(
    const routes::families::HouseholdContext& node, const http::Request& request);

// The room's active members; or "effective_roster({community_id}): {error}".
std::variant<std::vector<records::RosterMember>, std::string> effective_roster(
    const fenra::federation::FederationDirectory& directory, std::string_view community_id);

// What this node can see of the way to the other party of a pair room.
struct PairReachability {
  std::string principal_key_id;          // the other party
  std::vector<std::string> node_key_ids;  // their nodes held here at federation scope
  bool self_announced = false;           // this node's owner binding is held beyond `self`
};

// The other party's nodes as this directory holds them, and whether this node's binding to its
// owner (`node_key_id`, `owner_key_id`) is held beyond `self`. Unreadable rows count as absent.
PairReachability pair_reachability(const fenra::federation::FederationDirectory& directory,
                                   std::string_view node_key_id, std::string_view owner_key_id,
                                   std::string_view peer_key_id);

// Why the handshake cannot complete yet; empty when both sides resolve here and only
// replication is awaited. The same texts are the add-contact answer's hint.
std::string handshake_problem(const PairReachability& reach);

// One event under fenra_server::contacts_chat: WARN with the problem, or INFO that the handshake
// only waits on replication. `phase` names the calling step.
void note_handshake_readiness(const PairReachability& reach, std::string_view phase,
                              std::string_view room_id);

}  // namespace fenra::server::routes::chat
