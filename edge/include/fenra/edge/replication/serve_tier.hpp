#pragma once

// How much infrastructure standing this node holds in the federation: none, mesh_server or
// canonical. A mesh server takes a peer's hashes of the key, identity occurrence and transport
// destination planes without pulling their bodies; every other plane, and every plane at the
// other tiers, pulls bodies in full. The bridge keeps the tier, re-resolves it at most once a
// minute and logs every change.
//
// Threads: any. The tier is a plain atomic byte read without a lock; only the holder of the
// refresh lock resolves and writes it, and the lock is held across the directory reads so that
// one resolution serves every caller queued behind it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/edge/replication/protocol.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::replication {

enum class ServeTier : std::uint8_t { none = 0, mesh_server = 1, canonical = 2 };
std::string_view serve_tier_name(ServeTier tier) noexcept;
// Any byte other than 1 or 2 reads as none.
ServeTier serve_tier_from_byte(std::uint8_t byte) noexcept;

// Whether a plane pulls bodies at `tier`: false only for the key, identity occurrence and
// transport destination planes of a mesh server.
bool bodies_pulled_at(ServeTier tier, EnvelopeKind kind) noexcept;

// Resolves a key's tier from the directory, judged from this node's key id. Never fails: a read
// error resolves to none, with a warning.
class ServeTierResolver {
 public:
  ServeTierResolver(std::string node_key_id,
                    std::shared_ptr<const federation::FederationDirectory> directory,
                    std::function<base::Instant()> wall = &base::Instant::now);
  ServeTier resolve_serve_tier(const std::string& subject_key_id) const;

 private:
  ServeTier resolve_or_throw(const std::string& subject) const;
  const std::string node_key_id_;
  const std::shared_ptr<const federation::FederationDirectory> directory_;
  const std::function<base::Instant()> wall_;
};

// The tier a bridge holds and when it was last resolved.
class ServeTierState {
 public:
  static constexpr std::uint64_t kRefreshMillis = 60'000;
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ServeTierState(MonotonicClock clock = &std::chrono::steady_clock::now);

  // Resolves through `resolve` when the tier is stale (never resolved, or 60 s or more ago),
  // logging a change.
  void refresh(const std::function<ServeTier()>& resolve);
  ServeTier tier() const noexcept { return serve_tier_from_byte(tier_.load()); }

 private:
  bool fresh() const;
  std::uint64_t millis_since_base() const;
  const MonotonicClock clock_;
  const std::chrono::steady_clock::time_point base_;
  std::atomic<std::uint64_t> last_resolved_{0};  // ms since base_; 0 until the first resolution
  std::mutex refresh_mutex_;                     // one refresh at a time; guards nothing else
  std::atomic<std::uint8_t> tier_{0};
};

}  // namespace fenra::edge::replication
