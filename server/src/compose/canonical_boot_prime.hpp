#pragma once

// The canonical boot prime: once per serve, every canonical server whose key record and live
// published mesh binding this node's directory holds is rooted in the mesh transport by that
// binding's destination, so it is reachable by key id before any announce is heard. Each
// refusal is logged under fenra_server::compose and the next canonical is taken; nothing is
// returned to the boot. Runs on the serve's thread, one canonical after the other.

#include <cstdint>
#include <string>
#include <vector>

#include "loops/delivery/canonical_prime.hpp"

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::server::compose {

// `transport` null: the edge has no mesh transport. `own_key_ids`: this node's own key ids, never
// primed as peers. Answers the number of canonicals rooted.
std::uint64_t canonical_boot_prime(const engine::EngineServices& services,
                                   const std::vector<std::string>& own_key_ids,
                                   const loops::delivery::PrimeTransport* transport);

}  // namespace fenra::server::compose
