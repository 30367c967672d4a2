/*
 * Translates the consenting peers of a key into the node keys that stand for them. A peer whose
 * record has the node type is taken as it is; any other is replaced by the nodes it owns. The
 * results are gathered without duplicates and sorted at the end, and an error from any read leaves
 * the function before a list is returned.
 */
#include "loops/reconcile/consenting_node_keys.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "node/consent/consent_author.hpp"
#include "fenra/engine/directory_entry_points.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::loops::reconcile {

std::vector<std::string> consenting_node_keys(const engine::EngineServices& services,
                                              const std::string& key_id) {
  std::vector<std::string> peers;
  try {
    peers = engine::consent_peers_by_principals(services, key_id);
  } catch (const std::exception& error) {
    throw NodeError("consent_peers_by_principals(" + key_id + "): " + error.what());
  }
  std::vector<std::string> nodes;
  // Two peers can lead to the same node, for instance a person who owns node n1 and n1 itself; it
  // is kept once.
  const auto add = [&nodes](const std::string& node) {
    if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
  };
  for (const std::string& peer : peers) {
    std::optional<records::KeyRecord> record;
    try {
      record = services.directory->lookup_public_key(peer);
    } catch (const std::exception& error) {
      throw NodeError("lookup_public_key(" + peer + "): " + error.what());
    }
    // A node peer stands for itself alone, so its owned nodes are not looked up.
    if (record && records::identity_type_set_has(record->identity_type, "node")) {
      add(peer);
      continue;
    }
    // No record is not an error: the nodes the peer owns, possibly none, stand for it.
    for (const std::string& node : node::consent::owner_node_keys(services, peer)) add(node);
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace fenra::server::loops::reconcile
