#pragma once

// The peer write quota: the runaway-loop backstop every attestation write is charged to before
// the admission gate looks at its content. One quota per store backend instance; its counters
// live in this process only and start again at zero on every restart (the observation says so
// itself), so nothing here is ever stored or replicated.
//
// Five budgets (peer, untracked tail, node, reserved, cohort sync), each a set of four token
// buckets: records and bytes, each over a 60-second burst and an 86,400-second sustained horizon.
// Buckets refill continuously and are refilled only when a charge looks at them.
//
// Threads: every member takes the quota's one mutex for its whole call, so a charge is atomic
// across the shared and per-key sets and an observation is one consistent snapshot. The clock is
// read before the lock is taken.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "fenra/federation/admission/admission_verdict_cache.hpp"
#include "fenra/federation/admission/write_budgets.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/peer_quota_observation.hpp"

namespace fenra::federation::admission {

class PeerWriteQuota final : public WriteBudgets {
 public:
  using Clock = std::chrono::steady_clock;

  // The budget a charge is tested against besides (or, for Reserved, instead of) the node's.
  enum class TrafficClass : std::uint8_t { Peer, Reserved, UntrackedTail, NodeOnly, CohortSync };

  struct Refusal {
    records::RateLimitReason reason = records::RateLimitReason::PeerBurst;
    std::uint64_t retry_after_seconds = 1;
    bool operator==(const Refusal&) const = default;
  };

  // Records: one bucket set in order records burst, records sustained, bytes burst, bytes
  // sustained.
  using Levels = std::array<double, 4>;

  static constexpr std::size_t kTrackedPeerCap = 8192;
  static constexpr std::size_t kRefusedKeyCap = 16384;
  static constexpr std::uint64_t kByteCostFloor = 1536;

  // `accord_holder_keys`: the attesting keys of the built-in accord-holder seed, whose records
  // are charged to the shared untracked tail on every arrival and never get a set of their own.
  explicit PeerWriteQuota(std::unordered_set<std::string> accord_holder_keys = {},
                          Clock::time_point now = Clock::now());

  // The same quota with the accord-holder keys of the compiled-in seed (none in a build
  // without seed documents).
  static std::unique_ptr<PeerWriteQuota> with_builtin_accord_holders();

  // One check of `key` in `traffic` costing one record and `bytes` (already floored) at `now`:
  // none when admitted and debited, else the first short bucket with its retry-after. Nothing
  // is debited on a refusal.
  std::optional<Refusal> check(std::string_view key, TrafficClass traffic, std::uint64_t bytes,
                               Clock::time_point now);

  // The class a record of `attesting_key_id` with envelope `dimension` is charged in.
  TrafficClass classify(std::string_view attesting_key_id,
                        std::optional<std::string_view> dimension) const;

  records::PeerQuotaObservation observation(Clock::time_point now = Clock::now()) const;

  // WriteBudgets. Both charges throw FederationError RateLimited on a refusal.
  void charge_write(std::string_view attesting_key_id, std::optional<std::string_view> dimension,
                    std::uint64_t cost) override;
  void charge_peer_write(std::string_view peer_key_id, std::uint64_t cost) override;
  // The peer's write verdict (peer_write_verdict.hpp), answered from the store's verdict cache
  // while its entry is fresh and computed and remembered otherwise. A directory failure while
  // computing it propagates and nothing is remembered.
  bool peer_write_verdict(const FederationDirectory& directory,
                          std::string_view peer_key_id) override;

  AdmissionVerdictCache& verdict_cache() noexcept { return verdicts_; }

  // Drops the tracked peers whose four buckets would all be full at `now` under the per-peer
  // limits; kept entries are not refilled. The caller holds the lock.
  struct TrackedPeer {
    Levels levels{};
    Clock::time_point refilled_at{};
  };
  static void prune_refilled_peers(std::unordered_map<std::string, TrackedPeer>& table,
                                   Clock::time_point now);

 private:
  enum Scope : std::uint8_t { kPeer, kUntrackedTail, kNode, kReserved, kCohortSync, kScopes };

  std::optional<Refusal> test(TrackedPeer& set, Scope scope, std::uint64_t bytes,
                              Clock::time_point now) const;
  static void debit(TrackedPeer& set, std::uint64_t bytes);
  void remember_refusal(std::string_view key, Clock::time_point now);
  [[noreturn]] static void throw_refusal(const Refusal& refusal);

  const std::unordered_set<std::string> accord_holder_keys_;
  mutable std::mutex mutex_;  // guards everything below
  std::unordered_map<std::string, TrackedPeer> peers_;
  std::array<TrackedPeer, kScopes> shared_{};  // the peer slot is unused
  std::array<std::uint64_t, kScopes> refusals_{};
  std::uint64_t untracked_overflow_ = 0;
  std::unordered_map<std::string, Clock::time_point> refused_keys_;
  // No stamp in refused_keys_ is older than this: while it is inside the window, a refusal has
  // nothing to prune and skips the walk.
  Clock::time_point oldest_refusal_{};
  // The peer write verdicts of this store; guarded by its own lock, not by mutex_.
  AdmissionVerdictCache verdicts_;
};

}  // namespace fenra::federation::admission
