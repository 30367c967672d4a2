#pragma once

// The operator's blackhole rules as the send path reads them: before the mesh transport dials
// a destination it asks whether a rule in force names that destination's 16-byte hash. The rule
// table is read through a cache fresh for 2 s (the send path must not read it per frame); a
// refusal is counted on the rule in the background, so a slow or failing directory never
// delays or changes it; an expired rule met here is removed on the spot rather than left to
// the background prune.
//
// Threads: any number of consults at once. The cache mutex is held only to read or write the
// cache fields, never across a store call; a generation counter keeps a list read that raced
// with an invalidation out of the cache.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::edge::transport {

struct BlackholeRecord {
  std::array<std::uint8_t, 16> identity_hash{};
  std::optional<base::Instant> until;  // none: permanent
  std::optional<std::string> reason;
  std::uint64_t hits = 0;
  base::Instant added_at;
};

// The directory's rule table. Each operation throws base::Error carrying the directory
// error's text; remove and record_hit succeed silently when no rule has the hash.
class BlackholeStore {
 public:
  virtual ~BlackholeStore() = default;
  virtual std::vector<BlackholeRecord> blackhole_list() = 0;
  virtual void blackhole_remove(const std::array<std::uint8_t, 16>& identity_hash) = 0;
  virtual void blackhole_record_hit(const std::array<std::uint8_t, 16>& identity_hash) = 0;
};

inline constexpr std::chrono::seconds kBlackholeCacheFreshness{2};

class BlackholeConsult {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A null store blackholes nothing. `clock` is the cache's monotonic clock (tests move it).
  explicit BlackholeConsult(std::shared_ptr<BlackholeStore> store, Clock clock = {});

  // Returns when a send to `hash` may proceed; throws TransportError: PeerBlackholed while a
  // rule is in force, Io "blackhole_list (check): {error}" when the table cannot be read (an
  // unreadable table never lets a send through).
  void consult(std::span<const std::uint8_t> hash);

  // Empties the cache: a rule changed through the edge binds the next consult.
  void invalidate();

 private:
  std::shared_ptr<BlackholeStore> store_;
  Clock clock_;
  std::mutex mutex_;
  std::uint64_t generation_ = 0;                                     // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;  // guarded by mutex_
  std::shared_ptr<const std::vector<BlackholeRecord>> rules_;        // guarded by mutex_
};

}  // namespace fenra::edge::transport
