/*
 * Reads the canonical genesis seed and turns its serve nodes into two lists: dialable socket
 * addresses, each paired with its node's key id, and the bare key ids. Both functions fetch the
 * seed themselves and give an empty list when there is none. A node's transport hints pass through
 * read_socket_address, so a baked address obeys the same syntax as one given in the options.
 */
#include "fenra/edge/assembly/baked_canonical.hpp"

#include <memory>
#include <span>

#include "fenra/base/log.hpp"
#include "fenra/federation/founders/record_flattening.hpp"
#include "fenra/federation/genesis/seeds.hpp"

namespace fenra::edge::assembly {

namespace {

namespace log = base::log;

constexpr std::string_view kTarget = "fenra_edge::ffi::init";

// The serve nodes of `seed`, none without one; the caller keeps the seed alive meanwhile.
std::span<const records::SignedKeyRecord> serve_nodes_of(
    const std::shared_ptr<const records::GenesisBundle>& seed) {
  if (!seed) return {};
  return seed->serve_nodes;
}

}  // namespace

std::vector<std::pair<std::string, SocketAddressText>> baked_canonical_hints() {
  // The seed needs a name of its own: the span does not own the records, and before C++23 a
  // temporary inside the loop header would be gone before the first iteration.
  const std::shared_ptr<const records::GenesisBundle> seed = federation::genesis::canonical_seed();
  std::vector<std::pair<std::string, SocketAddressText>> dials;
  for (const records::SignedKeyRecord& node : serve_nodes_of(seed)) {
    for (const federation::founders::TransportHint& hint :
         federation::founders::transport_hints(node.record)) {
      // A node with two good ip hints yields two pairs under one key id; a node with none yields
      // no pair, yet baked_canonical_key_ids still lists it.
      if (hint.kind != "ip") continue;
      if (std::optional<SocketAddressText> address = read_socket_address(hint.destination)) {
        dials.emplace_back(node.record.key_id, std::move(*address));
      } else {
        // A malformed hint costs only itself; the node's other hints and the later nodes are still
        // read.
        log::warn(kTarget,
                  "baked canonical ip hint is not a valid SocketAddr, skipping: " +
                      std::string(kSocketAddressSyntax),
                  {{"canonical_key_id", node.record.key_id}, {"destination", hint.destination}});
      }
    }
  }
  return dials;
}

std::vector<std::string> baked_canonical_key_ids() {
  const std::shared_ptr<const records::GenesisBundle> seed = federation::genesis::canonical_seed();
  std::vector<std::string> ids;
  for (const records::SignedKeyRecord& node : serve_nodes_of(seed)) {
    ids.push_back(node.record.key_id);
  }
  return ids;
}

}  // namespace fenra::edge::assembly
