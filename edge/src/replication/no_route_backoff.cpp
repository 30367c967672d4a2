/*
 * Holds back rounds toward a peer after one has failed for lack of a route, and lets a single
 * probe through once a jittered delay has run out. admit_round hands out a permit, which the
 * caller returns to resolve_round with the outcome: a failed probe doubles the window up to the
 * cap, a successful one removes the entry through clear_peer, which then calls the resume
 * callback. mutex_ guards the table, and count_ mirrors its size so that an empty table can be
 * recognised without locking.
 */
#include "fenra/edge/replication/no_route_backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "fenra/base/error.hpp"
#include "fenra/base/log.hpp"

namespace fenra::edge::replication {

namespace {
constexpr std::string_view kTarget = "fenra_edge::replication::no_route_backoff";

double secs(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }
double secs(NoRouteBackoff::Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

// Converts to whole milliseconds with a floor of 1000: 2.5 gives 2 seconds and 500,000,000
// nanoseconds, so 2500, while 0.3 gives 1000. Negative, NaN and out-of-range input throws; a valid
// value too large in milliseconds saturates.
std::uint64_t cap_ms_from_secs(double secs) {
  if (secs < 0) throw base::Error("cannot convert float seconds to Duration: value is negative");
  if (!(secs < 18446744073709551616.0)) {  // NaN compares false too
    throw base::Error("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  const double whole = std::floor(secs);
  const auto seconds = static_cast<std::uint64_t>(whole);
  // The fraction of a double below 2^64 is exact; its nanoseconds truncate.
  const auto nanos = static_cast<std::uint64_t>((secs - whole) * 1e9);
  if (seconds == 0 || (seconds == 1 && nanos == 0)) return 1000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before the multiplication, which would otherwise wrap.
  if (seconds > kMax / 1000) return kMax;
  const std::uint64_t ms = seconds * 1000;
  return ms > kMax - nanos / 1'000'000 ? kMax : ms + nanos / 1'000'000;
}

std::string_view no_route_exit_name(NoRouteExit reason) noexcept {
  switch (reason) {
    case NoRouteExit::path_learned:
      return "path_learned";
    case NoRouteExit::link_up:
      return "link_up";
    case NoRouteExit::inbound_frame:
      return "inbound_frame";
    case NoRouteExit::expiry:
      return "expiry";
  }
  return "";
}

// The duty to free the probe slot moves along, and marking the source resolved keeps its
// destructor from doing so too.
NoRoutePermit::NoRoutePermit(NoRoutePermit&& other) noexcept
    : backoff_(std::move(other.backoff_)),
      peer_(std::move(other.peer_)),
      kind_(other.kind_),
      is_probe_(other.is_probe_),
      resolved_(other.resolved_) {
  other.resolved_ = true;
}

NoRoutePermit::~NoRoutePermit() {
  // A probe dropped without a result, for instance by an exception, must free its slot; otherwise
  // probing stays set and admit_round refuses the peer until its entry is removed.
  if (!resolved_ && is_probe_ && backoff_) backoff_->release_probe(peer_);
}

std::shared_ptr<NoRouteBackoff> NoRouteBackoff::create(Jitter jitter) {
  return std::shared_ptr<NoRouteBackoff>(new NoRouteBackoff(std::move(jitter)));
}

std::chrono::milliseconds NoRouteBackoff::full_jitter(std::chrono::milliseconds window) {
  // One generator per thread, so concurrent draws need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(window.count(), 0));
  std::uniform_int_distribution<std::uint64_t> draw(0, n);  // unbiased over 0..=n
  return std::chrono::milliseconds(static_cast<std::int64_t>(draw(rng)));
}

// Returns no permit while the peer must wait. A peer without an entry gets an ordinary permit; one
// whose delay has expired gets a probe permit, and only one at a time.
std::optional<NoRoutePermit> NoRouteBackoff::admit_round(const std::string& peer,
                                                         std::uint8_t kind) {
  if (count_.load(std::memory_order_acquire) == 0)
    return NoRoutePermit(shared_from_this(), peer, kind, false);
  std::lock_guard lock(mutex_);
  const auto it = table_.find(peer);
  if (it == table_.end()) return NoRoutePermit(shared_from_this(), peer, kind, false);
  if (it->second.probing || Clock::now() < it->second.next_attempt) return std::nullopt;
  it->second.probing = true;
  return NoRoutePermit(shared_from_this(), peer, kind, true);
}

bool NoRouteBackoff::still_backed_off(const NoRoutePermit& permit) const {
  // This catches an ordinary permit issued before another round put the peer in the table. A probe
  // is exempt, since its peer is in the table by design.
  if (permit.is_probe() || count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mutex_);
  return table_.contains(permit.peer());
}

void NoRouteBackoff::resolve_round(NoRoutePermit permit,
                                   const std::optional<std::string>& no_route_error) {
  // Set up front so the permit's destructor does not clear the probing flag of whatever entry
  // exists by then.
  permit.resolved_ = true;
  std::unique_lock lock(mutex_);
  const auto it = table_.find(permit.peer());
  const auto now = Clock::now();
  // The stored cap is unsigned and chrono counts are signed, so it is limited to INT64_MAX before
  // the cast.
  const std::chrono::milliseconds cap(static_cast<std::int64_t>(
      std::min<std::uint64_t>(cap_ms_.load(), static_cast<std::uint64_t>(INT64_MAX))));
  if (it == table_.end()) {
    if (!no_route_error) return;
    // The first window is 30 seconds or the cap, whichever is shorter; the actual wait is what
    // jitter_ makes of it.
    const std::chrono::milliseconds window = std::min(cap, std::chrono::milliseconds(30'000));
    const auto retry = jitter_(window);
    table_[permit.peer()] = Entry{window, now + retry, now, 0, false};
    count_.store(table_.size(), std::memory_order_release);
    base::log::info(kTarget,
                    "peer has NO ROUTE — every plane toward it backs off (ticks and kicks alike) "
                    "until a path, a link or a frame from it shows up, or the delay expires; it "
                    "stays in the send set (FenraEdge#794)",
                    {{"peer", permit.peer()},
                     {"retry_in_secs", std::to_string(secs(retry))},
                     {"window_secs", std::to_string(secs(window))},
                     {"cap_secs", std::to_string(secs(cap))},
                     {"error", *no_route_error}});
    return;
  }
  // An ordinary round finishing late, after another already created the entry, neither widens the
  // window nor ends the backoff. Otherwise several rounds failing together would double it several
  // times.
  if (!permit.is_probe()) return;
  if (no_route_error) {
    Entry& e = it->second;
    const std::int64_t doubled =
        e.window.count() > INT64_MAX / 2 ? INT64_MAX : e.window.count() * 2;
    // Windows run 30, 60, 120 seconds and so on up to the cap. A cap lowered meanwhile also
    // shortens the window here.
    e.window = std::min(std::chrono::milliseconds(doubled), cap);
    const auto retry = jitter_(e.window);
    e.next_attempt = now + retry;
    if (e.failed_probes != UINT32_MAX) ++e.failed_probes;
    e.probing = false;
    base::log::debug(kTarget, "no-route probe: still no route (FenraEdge#794)",
                     {{"peer", permit.peer()},
                      {"retry_in_secs", std::to_string(secs(retry))},
                      {"window_secs", std::to_string(secs(e.window))},
                      {"failed_probes", e.failed_probes}});
    return;
  }
  // clear_peer locks mutex_ itself, so it must be released first. If another thread removes the
  // entry in between, clear_peer finds nothing and returns.
  lock.unlock();
  clear_peer(permit.peer(), NoRouteExit::expiry, permit.kind_);
}

void NoRouteBackoff::release_probe(const std::string& peer) {
  std::lock_guard lock(mutex_);
  // next_attempt stays as it was and has already passed, so the next admit_round can probe at
  // once.
  if (const auto it = table_.find(peer); it != table_.end()) it->second.probing = false;
}

void NoRouteBackoff::clear_peer(const std::string& peer, NoRouteExit reason, std::uint8_t kind) {
  std::optional<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    const auto it = table_.find(peer);
    // Only the call that actually removes the entry goes on to log and resume, so simultaneous
    // signals do not trigger duplicate resumes.
    if (it == table_.end()) return;
    removed = it->second;
    table_.erase(it);
    count_.store(table_.size(), std::memory_order_release);
  }
  base::log::info(
      kTarget, "peer left no-route backoff — its planes run again now (FenraEdge#794)",
      {{"peer", peer},
       {"reason", no_route_exit_name(reason)},
       {"backed_off_secs", std::to_string(std::max(0.0, secs(Clock::now() - removed->since)))},
       {"failed_probes", removed->failed_probes}});
  // The callback is copied under its own lock and run with neither mutex held, so it may call back
  // into this object. The entry is already gone, so rounds it starts are admitted.
  Resume resume;
  {
    std::lock_guard lock(resume_mutex_);
    resume = resume_;
  }
  if (resume) resume(peer, kind);
}

// Unlike clear_peer, this removes the entry without logging or resuming the peer's rounds.
void NoRouteBackoff::forget_peer(const std::string& peer) {
  std::lock_guard lock(mutex_);
  table_.erase(peer);
  count_.store(table_.size(), std::memory_order_release);
}

std::vector<NoRouteSnapshotRow> NoRouteBackoff::backoff_snapshot() const {
  if (count_.load(std::memory_order_acquire) == 0) return {};
  const auto now = Clock::now();
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  std::vector<NoRouteSnapshotRow> rows;
  std::lock_guard lock(mutex_);
  for (const auto& [peer, e] : table_) {  // a std::map: already byte-wise ascending
    NoRouteSnapshotRow row;
    row.peer_key_id = peer;
    // This is the window the delay was drawn from; the time really left is in
    // next_attempt_in_secs.
    row.current_delay_secs = secs(e.window);
    const auto until = e.next_attempt > now ? e.next_attempt - now : Clock::duration::zero();
    row.next_attempt_in_secs = secs(until);
    // Deadlines are kept on Clock, so the wall time is estimated by adding the remaining wait to
    // the current system time.
    row.next_attempt_unix_ms =
        wall_ms + std::chrono::duration_cast<std::chrono::milliseconds>(until).count();
    row.failed_probes = e.failed_probes;
    // now was read before the lock, so an entry added in between can have a later since; the clamp
    // keeps its age from going negative.
    row.backed_off_secs = std::max(0.0, secs(now - e.since));
    row.probing = e.probing;
    rows.push_back(std::move(row));
  }
  return rows;
}

void NoRouteBackoff::set_backoff_cap(std::chrono::nanoseconds cap) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cap).count();
  // The lower bound also catches negative durations before the unsigned cast. Existing windows
  // keep their length until their next failed probe.
  cap_ms_.store(ms <= 1000 ? 1000 : static_cast<std::uint64_t>(ms));
}

void NoRouteBackoff::set_backoff_cap_ms(std::uint64_t cap_ms) {
  cap_ms_.store(cap_ms <= 1000 ? 1000 : cap_ms);
}

void NoRouteBackoff::set_resume(Resume resume) {
  std::lock_guard lock(resume_mutex_);
  resume_ = std::move(resume);
}

}  // namespace fenra::edge::replication
