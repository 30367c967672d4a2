#pragma once

// The node's constitutional trust-root posture: the read-only counterpart of the seed install.
// check_genesis_seed runs the five verification legs in the install's order against whatever
// the directory holds and turns the first fault into the posture; it writes nothing and never
// fails (a read failure is Unreadable). Any thread; may run beside other directory traffic.

#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/federation/genesis/seed_fault.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::genesis {

struct Entrenched {
  bool operator==(const Entrenched&) const = default;
};
struct PreGenesis {
  GenesisLeg leg;
  std::string detail;
  PreGenesisReason reason;
  bool operator==(const PreGenesis&) const = default;
};
struct Divergent {
  GenesisLeg leg;
  std::string detail;
  bool operator==(const Divergent&) const = default;
};
struct Unreadable {
  GenesisLeg leg;
  std::string detail;
  bool operator==(const Unreadable&) const = default;
};
using GenesisPosture = std::variant<Entrenched, PreGenesis, Divergent, Unreadable>;

GenesisPosture check_genesis_seed(const FederationDirectory& directory, base::Instant now);

}  // namespace fenra::federation::genesis
