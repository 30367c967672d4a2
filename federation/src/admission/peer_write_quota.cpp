/*
 * Rate-limits writes with token buckets for records and bytes, each over a burst and a sustained
 * horizon. A write is classified, tested against the node-wide set and its own scope's set if it
 * has one, and debited once the tests pass; reserved traffic uses its own set alone. A peer gets
 * its own set after its first admitted write, for which the shared tail pays. Buckets refill
 * lazily when tested, and one mutex guards the budgets and the refusal counts.
 */
#include "fenra/federation/admission/peer_write_quota.hpp"

#include "fenra/federation/admission/peer_write_verdict.hpp"
#include "fenra/federation/federation_directory.hpp"

#include <algorithm>
#include <cmath>

#include "fenra/federation/genesis/seeds.hpp"

namespace fenra::federation::admission {

namespace {

namespace fe = records::federation_error;

// Both arrays use one index order: even is burst, odd is sustained, 2 and up are bytes. test() and
// debit() decode the bucket from that position, so the order cannot be changed here alone.
struct Limits {
  std::array<double, 4> capacity;  // records burst, records sustained, bytes burst, bytes sust.
  std::array<double, 4> refill;    // per second
};

// A bucket refills from empty to full over its horizon: 60 s burst, 86,400 s sustained.
constexpr Limits kPeerLimits{{600, 14400, 9216000, 221184000}, {10, 1.0 / 6.0, 153600, 2560}};
// Ten times the per-peer figures in every column, so ten peers writing at full rate use up the
// node budget.
constexpr Limits kNodeLimits{{6000, 144000, 92160000, 2211840000},
                             {100, 5.0 / 3.0, 1536000, 25600}};
// Half the node figures, or five times those of one peer.
constexpr Limits kCohortLimits{{3000, 72000, 46080000, 1105920000}, {50, 5.0 / 6.0, 768000, 12800}};

// Peer, untracked tail and reserved share the per-peer limits.
constexpr const Limits& limits_of(std::uint8_t scope) {
  return scope == 2 ? kNodeLimits : scope == 4 ? kCohortLimits : kPeerLimits;
}

// Zero when `to` is not later than `from`. charge_write and charge_peer_write read the clock
// before the lock is taken, so threads can arrive with stamps out of order, and a negative span
// would drain the buckets.
double elapsed_seconds(PeerWriteQuota::Clock::time_point from,
                       PeerWriteQuota::Clock::time_point to) {
  if (to <= from) return 0.0;
  return std::chrono::duration<double>(to - from).count();
}

void refill(PeerWriteQuota::TrackedPeer& set, const Limits& limits,
            PeerWriteQuota::Clock::time_point now) {
  const double elapsed = elapsed_seconds(set.refilled_at, now);
  for (std::size_t i = 0; i < 4; ++i)
    set.levels[i] = std::min(limits.capacity[i], set.levels[i] + elapsed * limits.refill[i]);
  set.refilled_at = now;
}

PeerWriteQuota::TrackedPeer full_set(const Limits& limits, PeerWriteQuota::Clock::time_point now) {
  return {{limits.capacity[0], limits.capacity[1], limits.capacity[2], limits.capacity[3]}, now};
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

PeerWriteQuota::PeerWriteQuota(std::unordered_set<std::string> accord_holder_keys,
                               Clock::time_point now)
    : accord_holder_keys_(std::move(accord_holder_keys)) {
  for (std::uint8_t scope = 0; scope < kScopes; ++scope)
    shared_[scope] = full_set(limits_of(scope), now);
}

std::unique_ptr<PeerWriteQuota> PeerWriteQuota::with_builtin_accord_holders() {
  std::unordered_set<std::string> keys;
  if (const auto seed = genesis::accord_holder_seed())
    for (const records::SignedKeyRecord& record : *seed) keys.insert(record.record.key_id);
  return std::make_unique<PeerWriteQuota>(std::move(keys));
}

PeerWriteQuota::TrafficClass PeerWriteQuota::classify(
    std::string_view attesting_key_id, std::optional<std::string_view> dimension) const {
  // The holder test comes first, so a holder's row goes to the tail even when its dimension starts
  // with "accord:"; the same dimension from another key is reserved.
  if (accord_holder_keys_.contains(std::string(attesting_key_id)))
    return TrafficClass::UntrackedTail;
  if (dimension && (starts_with(*dimension, "accord:") || starts_with(*dimension, "objection:")))
    return TrafficClass::Reserved;
  return TrafficClass::Peer;
}

// Refills the set and reports the first bucket that cannot pay, without spending anything; check()
// debits once its tests have passed.
std::optional<PeerWriteQuota::Refusal> PeerWriteQuota::test(TrackedPeer& set, Scope scope,
                                                            std::uint64_t bytes,
                                                            Clock::time_point now) const {
  const Limits& limits = limits_of(scope);
  refill(set, limits, now);
  // Records burst, bytes burst, records sustained, bytes sustained; the reason code is twice
  // the scope, plus one for the sustained horizon, plus ten for bytes.
  static constexpr std::array<std::size_t, 4> kOrder{0, 2, 1, 3};
  for (const std::size_t bucket : kOrder) {
    const bool is_bytes = bucket >= 2;
    const bool sustained = bucket % 2 == 1;
    const double cost = is_bytes ? static_cast<double>(bytes) : 1.0;
    if (set.levels[bucket] >= cost) continue;
    // Seconds until the shortfall is refilled, rounded up and at least 1. A peer's empty burst
    // byte bucket asked for 307,200 bytes gives 307200 / 153600 = 2 s.
    const double wait = std::ceil((cost - set.levels[bucket]) / limits.refill[bucket]);
    // Scope 2 short on sustained bytes gives 2 * 2 + 1 + 10 = 15. The sum must stay in step with
    // the RateLimitReason values it is cast to.
    const auto code =
        static_cast<std::uint8_t>(2 * scope + (sustained ? 1 : 0) + (is_bytes ? 10 : 0));
    return Refusal{static_cast<records::RateLimitReason>(code),
                   static_cast<std::uint64_t>(std::max(1.0, wait))};
  }
  return std::nullopt;
}

void PeerWriteQuota::debit(TrackedPeer& set, std::uint64_t bytes) {
  set.levels[0] -= 1.0;
  set.levels[1] -= 1.0;
  set.levels[2] -= static_cast<double>(bytes);
  set.levels[3] -= static_cast<double>(bytes);
}

// A set that would be full in all four buckets by now says nothing that a new full set would not,
// so it can go. One spent sustained record takes 6 s to return at 1/6 per second.
void PeerWriteQuota::prune_refilled_peers(std::unordered_map<std::string, TrackedPeer>& table,
                                          Clock::time_point now) {
  std::erase_if(table, [&](const auto& entry) {
    const TrackedPeer& set = entry.second;
    const double elapsed = elapsed_seconds(set.refilled_at, now);
    for (std::size_t i = 0; i < 4; ++i)
      if (std::min(kPeerLimits.capacity[i], set.levels[i] + kPeerLimits.refill[i] * elapsed) <
          kPeerLimits.capacity[i])
        return false;
    return true;
  });
}

void PeerWriteQuota::remember_refusal(std::string_view key, Clock::time_point now) {
  // Entries more than 60 seconds old go; the walk runs only once the oldest stamp can be that
  // old, so a flood of refusals inside one window costs no walk each.
  if (refused_keys_.empty()) {
    oldest_refusal_ = now;
  } else if (elapsed_seconds(oldest_refusal_, now) > 60.0) {
    std::erase_if(refused_keys_,
                  [&](const auto& entry) { return elapsed_seconds(entry.second, now) > 60.0; });
    oldest_refusal_ = now;
    for (const auto& [unused, at] : refused_keys_) oldest_refusal_ = std::min(oldest_refusal_, at);
  }
  const std::string owned(key);
  if (auto held = refused_keys_.find(owned); held != refused_keys_.end()) {
    // Restamping may leave oldest_refusal_ earlier than any entry, which at worst brings the next
    // walk forward. At the cap a new key is not recorded, though its refusal is still counted in
    // refusals_.
    held->second = now;
  } else if (refused_keys_.size() < kRefusedKeyCap) {
    refused_keys_.emplace(owned, now);
  }
}

std::optional<PeerWriteQuota::Refusal> PeerWriteQuota::check(std::string_view key,
                                                             TrafficClass traffic,
                                                             std::uint64_t bytes,
                                                             Clock::time_point now) {
  // Held from test to debit, so two writers cannot both spend the last credit.
  const std::lock_guard lock(mutex_);
  const auto refuse = [&](Scope scope, const Refusal& refusal) {
    ++refusals_[scope];
    remember_refusal(key, now);
    return refusal;
  };
  if (traffic == TrafficClass::Reserved) {
    // Reserved traffic (accord and objection rows) never counts against the node set.
    if (auto refusal = test(shared_[kReserved], kReserved, bytes, now))
      return refuse(kReserved, *refusal);
    debit(shared_[kReserved], bytes);
    return std::nullopt;
  }
  if (auto refusal = test(shared_[kNode], kNode, bytes, now)) return refuse(kNode, *refusal);
  TrackedPeer* own = nullptr;
  Scope own_scope = kUntrackedTail;
  bool track_after = false;
  switch (traffic) {
    case TrafficClass::NodeOnly:
      break;
    case TrafficClass::UntrackedTail:
      own = &shared_[kUntrackedTail];
      break;
    case TrafficClass::CohortSync:
      own = &shared_[kCohortSync];
      own_scope = kCohortSync;
      break;
    case TrafficClass::Peer:
    case TrafficClass::Reserved:
      if (auto tracked = peers_.find(std::string(key)); tracked != peers_.end()) {
        own = &tracked->second;
        own_scope = kPeer;
      } else {
        own = &shared_[kUntrackedTail];
        track_after = true;
      }
      break;
  }
  // The node set and this one are both tested before either is debited, so a refused write costs
  // no budget.
  if (own != nullptr) {
    if (auto refusal = test(*own, own_scope, bytes, now)) return refuse(own_scope, *refusal);
    debit(*own, bytes);
  }
  debit(shared_[kNode], bytes);
  if (track_after) {
    if (peers_.size() >= kTrackedPeerCap) prune_refilled_peers(peers_, now);
    if (peers_.size() >= kTrackedPeerCap) {
      // Unreachable while the cap outnumbers the authors the node budget can admit in the time
      // a full peer set takes to refill; a non-zero count says that arithmetic no longer holds.
      ++untracked_overflow_;
    } else {
      // The first write was paid for by the tail and the node, and is charged to the new set as
      // well, which therefore starts with 599 of its 600 burst records.
      TrackedPeer set = full_set(kPeerLimits, now);
      debit(set, bytes);
      peers_.emplace(std::string(key), set);
    }
  }
  return std::nullopt;
}

records::PeerQuotaObservation PeerWriteQuota::observation(Clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  records::PeerQuotaObservation seen;
  seen.tracked_peers = peers_.size();
  seen.slot_denials = untracked_overflow_;
  // A budget with no refusals is reported as absent, not as zero.
  const auto count = [&](Scope scope) -> std::optional<std::uint64_t> {
    return refusals_[scope] == 0 ? std::nullopt : std::optional(refusals_[scope]);
  };
  seen.refusals_by_budget = {count(kPeer), count(kUntrackedTail), count(kNode), count(kReserved),
                             count(kCohortSync)};
  // Counted afresh because remember_refusal prunes lazily and the map may still hold expired
  // entries.
  seen.refused_keys_in_window = static_cast<std::uint64_t>(
      std::count_if(refused_keys_.begin(), refused_keys_.end(),
                    [&](const auto& entry) { return elapsed_seconds(entry.second, now) <= 60.0; }));
  return seen;
}

void PeerWriteQuota::throw_refusal(const Refusal& refusal) {
  throw records::FederationError(fe::RateLimited{refusal.retry_after_seconds, refusal.reason});
}

// Small rows are billed at kByteCostFloor at least, so many tiny writes still use up byte budget.
void PeerWriteQuota::charge_write(std::string_view attesting_key_id,
                                  std::optional<std::string_view> dimension, std::uint64_t cost) {
  const Clock::time_point now = Clock::now();
  if (auto refusal = check(attesting_key_id, classify(attesting_key_id, dimension),
                           std::max(cost, kByteCostFloor), now))
    throw_refusal(*refusal);
}

// Skips classify(), so an accord holder's key is charged here as an ordinary peer.
void PeerWriteQuota::charge_peer_write(std::string_view peer_key_id, std::uint64_t cost) {
  const Clock::time_point now = Clock::now();
  if (auto refusal = check(peer_key_id, TrafficClass::Peer, std::max(cost, kByteCostFloor), now))
    throw_refusal(*refusal);
}

bool PeerWriteQuota::peer_write_verdict(const FederationDirectory& directory,
                                        std::string_view peer_key_id) {
  // A cached verdict is returned without asking the directory, so a change of membership is not
  // seen while the entry lasts.
  if (const std::optional<bool> cached = verdicts_.get(peer_key_id)) return *cached;
  const std::optional<std::string> self = directory.node_key_id();
  const bool verdict = admission::peer_write_verdict(directory, self.value_or(""), peer_key_id);
  verdicts_.put(peer_key_id, verdict);
  return verdict;
}

}  // namespace fenra::federation::admission
