#pragma once

// The standing of a canonical community at an instant, and the per-store cache that keeps
// evaluated standings and the last observed liveness of each community.
//
// Threads: a StandingCache is shared by every evaluation running on its store, on any thread.
// Each of its two maps sits behind its own mutex, taken only for one lookup or one insert (with
// the emptying that may precede it); no member function calls out while holding a lock, and no
// member holds both locks. The cache is never persisted: it starts empty with its store and is
// dropped with it.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/records/community.hpp"

namespace fenra::records {

namespace community_standing {

// The directory holds no community row under the key id.
struct Absent {
  bool operator==(const Absent&) const = default;
};
// The chain verifies from its accord birth and every founder of its head is eligible.
struct Rooted {
  SignedCommunity chain;  // the signed head, its lineage the earlier versions, oldest first
  bool operator==(const Rooted&) const = default;
};
// The chain verifies, but a founder of its head is not eligible; the reason names it.
struct Unrooted {
  std::string reason;
  SignedCommunity chain;
  bool operator==(const Unrooted&) const = default;
};
// The row cannot root trust at all.
struct NotTrustRoot {
  std::string reason;
  bool operator==(const NotTrustRoot&) const = default;
};

}  // namespace community_standing

// A value: copying a standing copies its chain.
using CommunityStanding =
    std::variant<community_standing::Absent, community_standing::Rooted,
                 community_standing::Unrooted, community_standing::NotTrustRoot>;

struct StandingCacheEntry {
  CommunityStanding standing;
  base::Instant from;                  // the instant of the evaluation that produced it
  std::optional<base::Instant> until;  // the evaluation's next change; none means no end

  bool operator==(const StandingCacheEntry&) const = default;
};

// Whether `entry` may be reused at `at`: `from` at or before it, `until` absent or after it.
bool standing_holds_at(const StandingCacheEntry& entry, base::Instant at) noexcept;

class StandingCache {
 public:
  // Each map holds at most this many entries; an insert that would pass it empties the map.
  static constexpr std::size_t kMaxEntries = 256;

  StandingCache() = default;
  StandingCache(const StandingCache&) = delete;
  StandingCache& operator=(const StandingCache&) = delete;

  // A copy of the entry under `fingerprint` (64 lower-case hexadecimal characters), if any.
  std::optional<StandingCacheEntry> find_standing(std::string_view fingerprint) const;

  // Stores `entry` under `fingerprint`, replacing any entry there. When the map already holds
  // kMaxEntries or more entries it is emptied first, even when the fingerprint is one of them.
  void insert_standing(std::string fingerprint, StandingCacheEntry entry);

  // Records the liveness just observed for `community_key_id` (true = live) and returns the
  // value it replaces (none when the community was unseen). When the map holds kMaxEntries or
  // more entries and the community is not among them, the map is emptied first.
  std::optional<bool> observe_liveness(std::string community_key_id, bool live);

  std::size_t standing_count() const;
  std::size_t liveness_count() const;

 private:
  mutable std::mutex standings_mutex_;  // guards standings_
  std::unordered_map<std::string, StandingCacheEntry> standings_;
  mutable std::mutex liveness_mutex_;  // guards last_liveness_
  std::unordered_map<std::string, bool> last_liveness_;
};

}  // namespace fenra::records
