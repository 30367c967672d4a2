/*
 * Holds the waiting and sharing helpers that links need: a short-lived memo of directory answers,
 * leases that keep a scoped link with one user, and a polling wait for a dial's result. A lease
 * puts its link in a shared set and its destructor takes it out again, while
 * reserve_idle_scoped_link passes over links in that set. Each shared table has its own mutex, and
 * where several are needed they are taken in the order lists, planes, leases.
 */
#include "fenra/edge/transport/link_waits.hpp"

#include <thread>

#include "bravindle/core/identity.hpp"
#include "bravindle/core/node_driver.hpp"
#include "fenra/base/encoding.hpp"

namespace fenra::edge::transport {
namespace {

using Clock = TransportBindingMemo::Clock;
using namespace std::chrono_literals;

// Whole seconds from `then` to `now`; 0 when `then` lies after `now`.
std::int64_t whole_seconds_since(Clock::time_point then, Clock::time_point now) {
  // Also covers a clock that reads earlier than the stored time; such an entry counts as fresh.
  if (then >= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// Ages are cut to whole seconds before the comparison, so an answer 2.9 seconds old has age 2 and
// is still used; at 3 seconds it is not.
constexpr std::int64_t kMemoFreshSeconds = 2;
constexpr std::uint8_t kWaiterPending = 254;
constexpr std::uint8_t kWaiterEstablished = 0;
constexpr std::uint8_t kWaiterRegistryClosed = 4;

}  // namespace

// Both true and false answers are remembered, so a new binding may stay unseen until the entry
// ages out or forget_transport_binding_answers removes it.
bool check_transport_binding_memoized(TransportBindingMemo& memo, const RootingDirectory& directory,
                                      std::string_view key_id, const MeshDestination& dest,
                                      const std::function<Clock::time_point()>& now) {
  const auto clock = [&] { return now ? now() : Clock::now(); };
  auto key = std::make_pair(std::string(key_id), dest);
  {
    std::lock_guard lock(memo.mutex);
    const auto found = memo.entries.find(key);
    if (found != memo.entries.end() &&
        whole_seconds_since(found->second.second, clock()) <= kMemoFreshSeconds)
      return found->second.first;
  }
  // The directory is asked without the lock, so a slow lookup does not hold up other callers. Two
  // callers may ask for the same key at once; the later one to store replaces the entry.
  const bool answer = directory.has_verified_transport_binding(key_id, dest);
  std::lock_guard lock(memo.mutex);
  const Clock::time_point at = clock();
  // Each store also sweeps out stale entries, so the map holds only what was asked in the last few
  // seconds.
  std::erase_if(memo.entries, [&](const auto& entry) {
    return whole_seconds_since(entry.second.second, at) > kMemoFreshSeconds;
  });
  memo.entries.insert_or_assign(std::move(key), std::make_pair(answer, at));
  return answer;
}

void forget_transport_binding_answers(TransportBindingMemo& memo, std::string_view key_id) {
  std::lock_guard lock(memo.mutex);
  std::erase_if(memo.entries, [&](const auto& entry) { return entry.first.first == key_id; });
}

ScopedLinkLease::~ScopedLinkLease() {
  // A lease without a set holds nothing and has nothing to give back.
  if (!set_) return;
  std::lock_guard lock(set_->mutex);
  set_->held.erase(link_);
}

ScopedLinkLease lease_scoped_link(const std::shared_ptr<ScopedLinkLeaseSet>& set,
                                  const std::array<std::uint8_t, 16>& link) {
  {
    std::lock_guard lock(set->mutex);
    set->held.insert(link);
  }
  return ScopedLinkLease(set, link);
}

// Returns the first link that is active, not leased and marked true in link_planes. The test and
// the insert into held happen under one lock, so two callers cannot get the same link.
std::optional<ScopedLinkLease> reserve_idle_scoped_link(
    const std::function<bool(const std::array<std::uint8_t, 16>&)>& link_active,
    ScopedLinksByDestination& scoped_links_by_destination, LinkPlanes& link_planes,
    const std::shared_ptr<ScopedLinkLeaseSet>& scoped_link_leases, const MeshDestination& member) {
  std::lock_guard lists_lock(scoped_links_by_destination.mutex);
  auto& lists = scoped_links_by_destination.lists;
  const auto entry = lists.find(member);
  if (entry == lists.end()) return std::nullopt;
  // Dead links are dropped on the way, and a member whose list runs empty loses its entry.
  // link_active runs under the lists lock, so it must not take that lock itself.
  std::erase_if(entry->second, [&](const auto& link) { return !link_active(link); });
  if (entry->second.empty()) {
    lists.erase(entry);
    return std::nullopt;
  }
  std::lock_guard planes_lock(link_planes.mutex);
  std::lock_guard leases_lock(scoped_link_leases->mutex);
  for (const auto& link : entry->second) {
    if (scoped_link_leases->held.contains(link)) continue;
    const auto plane = link_planes.planes.find(link);
    if (plane == link_planes.planes.end() || !plane->second) continue;
    scoped_link_leases->held.insert(link);
    return ScopedLinkLease(scoped_link_leases, link);
  }
  return std::nullopt;
}

std::string link_outcome_text(const LinkOutcome& outcome) {
  switch (outcome.kind) {
    case LinkOutcome::Kind::Established:
      return "established";
    case LinkOutcome::Kind::Failed:
      return "failed (status " + std::to_string(outcome.status) + ")";
    case LinkOutcome::Kind::Closed:
      return "closed";
    case LinkOutcome::Kind::TimedOut:
      break;
  }
  return "timed out";
}

// Polls every 5 ms. The status is read before the deadline, so a link already up is reported even
// with a limit of zero. A true answer from stop gives TimedOut as well.
LinkOutcome await_link_outcome(const bravindle::LinkWaiter& waiter, std::chrono::nanoseconds limit,
                               const std::function<bool()>& stop) {
  const auto start = Clock::now();
  constexpr auto kThirtyYears = std::chrono::seconds(946'080'000);
  const auto room = Clock::time_point::max() - start;
  // Adding a very large limit to the start would overflow the time point, so a limit beyond the
  // room left becomes thirty years.
  const auto deadline = limit > room ? start + kThirtyYears : start + limit;
  while (true) {
    const std::uint8_t status = waiter.status();
    if (status == kWaiterEstablished) return {LinkOutcome::Kind::Established, status};
    if (status == kWaiterRegistryClosed) return {LinkOutcome::Kind::Closed, status};
    if (status != kWaiterPending) return {LinkOutcome::Kind::Failed, status};
    if (Clock::now() >= deadline || (stop && stop())) return {LinkOutcome::Kind::TimedOut, status};
    std::this_thread::sleep_for(5ms);
  }
}

std::string hex_or_dash(const std::optional<std::array<std::uint8_t, 16>>& value) {
  return value ? base::hex_encode(*value) : std::string("-");
}

std::optional<std::array<std::uint8_t, 16>> identity_hash_of(
    std::optional<bravindle::Identity> identity) {
  if (!identity) return std::nullopt;
  return identity->hash();
}

}  // namespace fenra::edge::transport
