#pragma once

// Peers the transport has no route to, held as a whole: one plane that meets no route holds
// every plane of that peer until a path, a link or a frame from it shows up, or its retry time
// comes and a single probe round gets through. Windows start at min(cap, 30 s) and double with
// each failed probe up to the cap (900 s unless set); each retry is drawn with full jitter.
//
// Threads: any. One mutex over the table; the backed-off count and the cap are atomics read
// without it, so the steady state (nobody backed off) takes no lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fenra::edge::replication {

enum class NoRouteExit : std::uint8_t { path_learned, link_up, inbound_frame, expiry };
std::string_view no_route_exit_name(NoRouteExit reason) noexcept;

inline constexpr std::uint8_t kEveryKind = 255;

// The window ceiling in milliseconds for a cap given as float seconds: the float's exact value
// as whole seconds and nanoseconds, 1000 for at most one second, else seconds * 1000 plus the
// truncated milliseconds of the nanoseconds, saturating at the unsigned 64-bit maximum. Throws
// base::Error "cannot convert float seconds to Duration: value is negative" below zero and
// "... value is either too big or NaN" for NaN, infinity or 2^64 seconds and more.
std::uint64_t cap_ms_from_secs(double secs);

class NoRouteBackoff;

// What the gate hands one round; dropping an unresolved probe permit releases the probe claim.
class NoRoutePermit {
 public:
  NoRoutePermit(std::shared_ptr<NoRouteBackoff> backoff, std::string peer, std::uint8_t kind,
                bool is_probe)
      : backoff_(std::move(backoff)), peer_(std::move(peer)), kind_(kind), is_probe_(is_probe) {}
  NoRoutePermit(NoRoutePermit&& other) noexcept;
  NoRoutePermit& operator=(NoRoutePermit&&) = delete;
  ~NoRoutePermit();
  bool is_probe() const { return is_probe_; }
  const std::string& peer() const { return peer_; }

 private:
  friend class NoRouteBackoff;
  std::shared_ptr<NoRouteBackoff> backoff_;
  std::string peer_;
  std::uint8_t kind_;
  bool is_probe_;
  bool resolved_ = false;
};

struct NoRouteSnapshotRow {
  std::string peer_key_id;
  double current_delay_secs = 0;
  double next_attempt_in_secs = 0;
  std::int64_t next_attempt_unix_ms = 0;
  std::uint32_t failed_probes = 0;
  double backed_off_secs = 0;
  bool probing = false;
};

class NoRouteBackoff : public std::enable_shared_from_this<NoRouteBackoff> {
 public:
  using Clock = std::chrono::steady_clock;
  using Jitter = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;
  // Called with (peer, kind) when a peer leaves the backoff; the scheduler kicks its planes.
  using Resume = std::function<void(const std::string&, std::uint8_t)>;

  static std::shared_ptr<NoRouteBackoff> create(Jitter jitter = full_jitter);
  static std::chrono::milliseconds full_jitter(std::chrono::milliseconds window);

  std::optional<NoRoutePermit> admit_round(const std::string& peer, std::uint8_t kind);
  bool still_backed_off(const NoRoutePermit& permit) const;
  // `no_route_error`: the transport's text when the round failed for lack of a route.
  void resolve_round(NoRoutePermit permit, const std::optional<std::string>& no_route_error);
  void clear_peer(const std::string& peer, NoRouteExit reason, std::uint8_t kind);
  void forget_peer(const std::string& peer);
  std::vector<NoRouteSnapshotRow> backoff_snapshot() const;
  void set_backoff_cap(std::chrono::nanoseconds cap);
  // The ceiling in milliseconds, for a cap too long for a nanosecond count; at least 1000.
  void set_backoff_cap_ms(std::uint64_t cap_ms);
  std::uint64_t cap_ms() const { return cap_ms_.load(); }
  std::size_t backed_off_count() const { return count_.load(std::memory_order_acquire); }
  void set_resume(Resume resume);

 private:
  explicit NoRouteBackoff(Jitter jitter) : jitter_(std::move(jitter)) {}
  friend class NoRoutePermit;
  void release_probe(const std::string& peer);

  struct Entry {
    std::chrono::milliseconds window{0};
    Clock::time_point next_attempt;
    Clock::time_point since;
    std::uint32_t failed_probes = 0;
    bool probing = false;
  };
  const Jitter jitter_;
  std::atomic<std::uint64_t> cap_ms_{900'000};
  mutable std::mutex mutex_;
  std::map<std::string, Entry> table_;  // guarded by mutex_
  std::atomic<std::size_t> count_{0};
  std::mutex resume_mutex_;
  Resume resume_;  // guarded by resume_mutex_
};

}  // namespace fenra::edge::replication
