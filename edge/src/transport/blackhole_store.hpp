#pragma once

// The federation directory's blackhole rules as the mesh transport reads them on its send path
// and the edge's pruner expires them. One object serves both: the transport is given it as its
// BlackholeStore, and, being a transport with a rule store, answers the pruner with the same
// object, so a rule the pruner drops and one the send path reclaims live in one table.
//
// Threads: any; the directory's operations are thread-safe and this adapter keeps no state.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "fenra/edge/edge.hpp"
#include "fenra/edge/transport/blackhole_store.hpp"
#include "transport/blackhole_consult.hpp"

namespace fenra::edge::transport {

class DirectoryBlackholeStore final : public BlackholeStore, public BlackholeRuleStore {
 public:
  explicit DirectoryBlackholeStore(
      std::shared_ptr<const federation::FederationDirectory> directory);

  // Every rule of the directory, oldest first. A stored identity hash of another length than
  // 16 bytes can match no destination and is left out. Directory errors pass unchanged.
  std::vector<BlackholeRecord> blackhole_list() override;
  void blackhole_remove(const std::array<std::uint8_t, 16>& identity_hash) override;
  void blackhole_record_hit(const std::array<std::uint8_t, 16>& identity_hash) override;
  // The directory's prune: the rules whose expiry lies before `now`.
  std::uint64_t drop_expired(base::Instant now) override;

 private:
  std::shared_ptr<const federation::FederationDirectory> directory_;
};

// The expiring side of a transport's rule store: the same object when it has one, else null
// (a store that only answers the send path is pruned by nobody but the send path).
std::shared_ptr<BlackholeRuleStore> blackhole_rule_store_of(
    const std::shared_ptr<BlackholeStore>& store);

}  // namespace fenra::edge::transport
