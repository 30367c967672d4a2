/*
 * Admits a request as the node owner's and diagnoses why two sides of a pair room cannot reach
 * each other. The gate checks the session, then resolves the node's own key id, then looks up the
 * owner under that key id; the first step that fails answers the request. The roster helper turns
 * a directory exception into a text its callers can put in a response. Reachability is gathered as
 * plain data first, then worded by one function and logged by another, so the log and a caller's
 * hint say the same thing. No state is kept between calls.
 */
#include "routes/chat/owner_gate.hpp"

#include <exception>
#include <optional>

#include "node/sign_in/refusal.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "routes/families/caller.hpp"
#include "node/owner_gate.hpp"

namespace fenra::server::routes::chat {

namespace {

constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";

http::Response refused(int status, std::string_view reason_id, std::string_view message) {
  return node::sign_in::auth_refused_response(status, reason_id, message);
}

}  // namespace

// The session check is delegated to node::owner_gate with this surface's own statuses and texts;
// the identity and owner steps are done here. The order matters because the owner lookup takes the
// key id resolved just before it.
std::variant<OwnerContext, http::Response> contacts_owner_gate(
    const routes::families::HouseholdContext& node, const http::Request& request) {
  node::OwnerGateRefusals refusals;
  refusals.no_bearer = {401, {}, "auth.owner_gate.missing_bearer", "missing bearer session token"};
  refusals.no_store = node::OwnerRefusal{503, {}, "auth.owner_gate.store_unavailable",
                                         "session store: this node has no session store"};
  refusals.store_failed = {503, {}, "auth.owner_gate.store_unavailable", "session store: "};
  refusals.invalid_session = {401, {}, "auth.owner_gate.invalid_session",
                              "invalid or expired session"};
  // Holding the owner role with full access is what makes a caller the owner here; what a
  // delegate may do is each route's own check.
  refusals.not_owner = {403, {}, "auth.owner_gate.not_owner",
                        "contacts and chat are owner (SYSTEM_ADMIN) surfaces"};
  // An empty token after trimming is not refused as missing: it fails as an unknown session.
  refusals.empty_bearer = node::EmptyBearer::kUnknownSession;
  auto gated = node::owner_gate(request, node.cert_store.get(), refusals);
  // A session refusal is answered here, so the node's identity and owner are not looked up for a
  // caller who failed the session check.
  if (const auto* gate_refusal = std::get_if<node::OwnerGateRefused>(&gated)) {
    return refused(gate_refusal->status, gate_refusal->reason_id, gate_refusal->text);
  }
  auto& session = std::get<node::OwnerSession>(gated);

  std::string self_key_id;
  try {
    // Throwing sends a missing callback down the same path as a callback that fails, so both give
    // the 503 below. In this case the text ends with "(this server has no signer)".
    if (!node.node_key_id) throw std::runtime_error("this server has no signer");
    self_key_id = node.node_key_id();
  } catch (const std::exception& e) {
    return refused(503, "auth.owner_gate.no_self_identity",
                   "This node cannot resolve the identity its own signer uses, so it will not act "
                   "or sign under a guessed one. This is a node-configuration fault, not a fault "
                   "of the request. (" +
                       std::string(e.what()) + ")");
  }

  // A node without an owner lookup is treated like one whose lookup finds no owner: both are
  // refused with 403.
  std::optional<std::string> owner = node.node_owner ? node.node_owner(self_key_id) : std::nullopt;
  if (!owner) {
    return refused(403, "auth.owner_gate.node_unowned",
                   "this node has no responsible party (owner-binding) \u2014 contacts and chat "
                   "are refused (VR 3.2 / VR 1.13.5). Claim ownership first via POST "
                   "/v1/setup/root.");
  }
  return OwnerContext{std::move(session.caller), std::move(self_key_id), std::move(*owner),
                      std::move(session.bearer)};
}

// The list is all or nothing: if the read throws partway, the entries gathered so far are dropped
// and the caller gets the error text. An empty list is therefore a real answer and not a failed
// read.
std::variant<std::vector<records::RosterMember>, std::string> effective_roster(
    const fenra::federation::FederationDirectory& directory, std::string_view community_id) {
  try {
    std::vector<records::RosterMember> out;
    for (const auto& member : directory.active_community_members(community_id)) {
      out.push_back(records::RosterMember{member.key_id, member.joined_at, member.role});
    }
    return out;
  } catch (const std::exception& e) {
    return "effective_roster(" + std::string(community_id) + "): " + e.what();
  }
}

PairReachability pair_reachability(const fenra::federation::FederationDirectory& directory,
                                   std::string_view node_key_id, std::string_view owner_key_id,
                                   std::string_view peer_key_id) {
  PairReachability reach{std::string(peer_key_id),
                         edge::rooms::DirectoryContacts(directory).nodes_owned_by(peer_key_id), false};
  try {
    for (const auto& row : directory.list_attestations_by(owner_key_id)) {
      // Only the owner's delegation to this very node counts; the owner's delegations to other
      // nodes say nothing about this one.
      if (row.attestation_type != "delegates_to" || row.attested_key_id != node_key_id) continue;
      // One row beyond `self` is enough. With two bindings to this node, one scoped "self" and one
      // scoped "federation", the first is passed over and the second sets the flag and ends the
      // scan.
      if (row.cohort_scope != "self") {
        reach.self_announced = true;
        break;
      }
    }
  } catch (const std::exception&) {
  }
  // If listing the rows threw, self_announced is still false here, so handshake_problem will
  // report this node as not announced.
  return reach;
}

// This node's own side is tested first, so when both sides are missing the text tells the owner to
// announce and does not mention the other party until that is done.
std::string handshake_problem(const PairReachability& reach) {
  if (!reach.self_announced) {
    return "THIS node has not announced: its owner-binding is held at cohort_scope `self` only, "
           "so the other party's node cannot walk this node \u2192 its owner and cannot place it "
           "in the room's audience. Everything they publish for this room is withheld at THEIR "
           "side (\"the recipient is not in the row's audience\"). Announce as the owner: POST "
           "/v1/federation/announce (the wizard's default).";
  }
  if (reach.node_key_ids.empty()) {
    return reach.principal_key_id +
           " resolves to no node in this directory: their owner\u2192node binding is not held "
           "here at federation scope. Either they have not announced (P2P-only by design) or "
           "their announce has not replicated yet (one anti-entropy round; the peering grant "
           "must cover `self:delegates_to:`). Nothing can be delivered to them until it does.";
  }
  return {};
}

void note_handshake_readiness(const PairReachability& reach, std::string_view phase,
                              std::string_view room_id) {
  const std::string problem = handshake_problem(reach);
  const auto peer_nodes = static_cast<std::uint64_t>(reach.node_key_ids.size());
  // An empty text is the signal that both sides resolve; any other text is logged as a warning and
  // ends the call, so one call writes one event.
  if (!problem.empty()) {
    base::log::warn(kLogTarget, "chat: handshake cannot complete \u2014 " + problem,
                    {{"site", phase},
                     {"room", room_id},
                     {"peer", reach.principal_key_id},
                     {"mine_announced", reach.self_announced},
                     {"peer_nodes", peer_nodes}});
    return;
  }
  base::log::info(kLogTarget,
                  "chat: handshake waiting on replication only \u2014 both sides resolve here; "
                  "the missing row crosses on the next anti-entropy round",
                  {{"site", phase}, {"room", room_id}, {"peer", reach.principal_key_id},
                   {"peer_nodes", peer_nodes}});
}

}  // namespace fenra::server::routes::chat
