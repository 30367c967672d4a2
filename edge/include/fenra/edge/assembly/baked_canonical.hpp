#pragma once

// The compiled-in canonical servers as the edge reads them at start-up: the addresses at which
// they can be dialled and their key ids, both from the canonical seed's serve nodes (never its
// holders), read afresh on each call. The first call parses the seed when nothing has yet.
//
// Neither fails: a build without a seed has no servers. Threads: any.

#include <string>
#include <utility>
#include <vector>

#include "fenra/edge/assembly/init_options.hpp"

namespace fenra::edge::assembly {

// (server key id, socket address) for every "ip" hint of every serve node, in seed order and,
// within a server, in hint order. A hint of another kind is skipped; an "ip" hint whose
// destination is no socket address (a host name, say) is skipped with the warning "baked
// canonical ip hint is not a valid SocketAddr, skipping: {why}".
std::vector<std::pair<std::string, SocketAddressText>> baked_canonical_hints();

// The key id of every serve node, in seed order, duplicates kept.
std::vector<std::string> baked_canonical_key_ids();

}  // namespace fenra::edge::assembly
