/*
 * Works out which peers replication should run with and hands the whole list to the runtime in one
 * call. Candidates come from the consent peers of each node key and from the other nodes of the
 * same owners; each candidate then has to pass the arbitrage check and have a key record. Reads
 * that supply consent peers must succeed or the pass throws before the runtime is touched, while
 * failures in the own-device part or for a single candidate only shrink the list. The set returned
 * is the one the runtime has just accepted.
 */
#include "loops/reconcile/consent_peer_set.hpp"

#include <algorithm>

#include "fenra/base/log.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/audience/send_set.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::loops::reconcile {

namespace {

constexpr std::string_view kTarget = "fenra_server::replication_reconcile";

void append_unique(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

std::string trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Reads the type as a comma-separated list and looks for an exact "node". For "agent, node" the
// first token is "agent" and the second, once trimmed, is "node", so it matches; "nodes" does not.
// With no comma left, find returns npos, which min turns into the string's size, and the next
// start lies past the end and stops the loop.
bool is_node_identity(const std::string& identity_type) {
  std::size_t start = 0;
  while (start <= identity_type.size()) {
    const std::size_t end = std::min(identity_type.find(',', start), identity_type.size());
    if (trim_ascii(std::string_view(identity_type).substr(start, end - start)) == "node") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

// `directory` and `set_peers` must be set; `arbitrage_refusal` may be empty, and then no peer is
// refused.
std::set<std::string> converge_consent_peers(const ConsentPeerInputs& inputs) {
  const auto& directory = *inputs.directory;
  std::vector<std::string> candidates;
  for (const std::string& key : inputs.node_key_ids) {
    // A failed read fails the pass unchanged: the runtime keeps its previous peers.
    for (const std::string& peer :
         federation::audience::consent_peers_by_principals(directory, key)) {
      append_unique(candidates, peer);
    }
  }
  std::vector<std::string> owners;
  for (const std::string& key : inputs.node_key_ids) {
    // Unlike the consent-peer read above, a failure here is contained: the key merely contributes
    // no owner, and so possibly fewer own devices, to this tick.
    try {
      if (auto owner = federation::admission::owner_of(directory, key))
        append_unique(owners, *owner);
    } catch (const std::exception& error) {
      base::log::debug(kTarget,
                       "own-device link: owner_of failed for one of this node's keys this tick",
                       {{"key", key}, {"error", error.what()}});
    }
  }
  std::vector<std::string> own_devices;
  for (const std::string& owner : owners) {
    std::vector<std::string> owned;
    try {
      owned = federation::admission::nodes_owned_by(directory, owner);
    } catch (const std::exception& error) {
      base::log::debug(kTarget, "own-device link: nodes_owned_by failed this tick",
                       {{"owner", owner}, {"error", error.what()}});
      continue;
    }
    for (const std::string& node : owned) {
      const auto& self = inputs.node_key_ids;
      // The keys the node acts as belong to the same owner and would otherwise come back as its
      // own devices.
      if (std::find(self.begin(), self.end(), node) != self.end()) continue;
      // A node already accepted through another owner is skipped before the lookup, which saves a
      // second directory read.
      if (std::find(own_devices.begin(), own_devices.end(), node) != own_devices.end()) continue;
      try {
        const auto record = directory.lookup_public_key(node);
        // An owner may hold keys that are not nodes, so only a record with the node type
        // qualifies.
        if (record && is_node_identity(record->identity_type)) own_devices.push_back(node);
      } catch (const std::exception&) {
        // An unreadable owned node is only left out of this tick.
      }
    }
  }
  std::sort(own_devices.begin(), own_devices.end());
  for (const std::string& node : own_devices) append_unique(candidates, node);
  // The entries given to the runtime follow this order, so equal inputs give an equal list
  // whatever order the reads returned.
  std::sort(candidates.begin(), candidates.end());

  PeerEntries entries;
  std::set<std::string> admitted;
  for (const std::string& peer : candidates) {
    if (inputs.arbitrage_refusal) {
      if (auto refusal = inputs.arbitrage_refusal(peer)) {
        base::log::warn(kTarget,
                        "VR 4.1.4 withdraws-arbitrage: consent peer REFUSED \u2014 not "
                        "replicating from it this tick (consumer-policy downweight to zero; the "
                        "consent MRG is untouched and the peer is re-admitted automatically once "
                        "its in-window ratio recovers)",
                        {{"peer_key_id", peer}, {"refusal", *refusal}});
        continue;
      }
    }
    std::optional<records::KeyRecord> record;
    // A failed lookup drops only this peer. Because the runtime receives the full list, the peer
    // is missing from it until a later pass reads its record again.
    try {
      record = directory.lookup_public_key(peer);
    } catch (const std::exception& error) {
      base::log::warn(kTarget,
                      "directory lookup for a consent peer failed \u2014 skipping it this tick",
                      {{"peer_key_id", peer}, {"error", error.what()}});
      continue;
    }
    if (!record) {
      base::log::warn(kTarget,
                      "consent:replication observed for an UNADMITTED peer key \u2014 skipping "
                      "reconcile for it (register the peer's self-signed key first via POST "
                      "/v1/federation/peering)",
                      {{"peer_key_id", peer}});
      continue;
    }
    // One peer may expand to several entries, paired with envelope kinds, whereas `admitted` holds
    // its key once.
    const auto mine = edge::replication::replication_peer_entries(peer);
    entries.insert(entries.end(), mine.begin(), mine.end());
    admitted.insert(peer);
  }
  try {
    // Called with an empty list too, so that withdrawing the last consent also clears the
    // runtime's peers.
    inputs.set_peers(entries);
  } catch (const std::exception& error) {
    throw NodeError("replication set_peers failed to converge: " + std::string(error.what()));
  }
  return admitted;
}

}  // namespace fenra::server::loops::reconcile
