#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::admission {

// The per-key write budgets of the host. Each charge throws FederationError RateLimited when the
// key is over budget. Shared by every writer: implementations guard their own state.
class WriteBudgets {
 public:
  virtual ~WriteBudgets() = default;
  // A local write (or a replicated one from a peer without a write verdict), charged to the
  // attesting key in the budget class of the envelope's dimension.
  virtual void charge_write(std::string_view attesting_key_id,
                            std::optional<std::string_view> dimension, std::uint64_t cost) = 0;
  // A replicated write from a peer whose write verdict is true, charged to the peer.
  virtual void charge_peer_write(std::string_view peer_key_id, std::uint64_t cost) = 0;
  // The peer's write verdict over the store's directory (the host caches it for 60 seconds).
  virtual bool peer_write_verdict(const FederationDirectory& directory,
                                  std::string_view peer_key_id) = 0;
};

}  // namespace fenra::federation::admission
