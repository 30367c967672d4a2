#pragma once

// Small pieces of the mesh transport that its send, dial and receive paths share: the
// three-second memo in front of the directory's transport-binding check, the leases scoped
// sends hold on idle scoped links, the bounded wait for a link's establishment, and the texts
// and hashes the logs of those paths print.
//
// Threads: every function here may run on any thread at once; the memo's mutex is held only
// for a lookup or a purge-and-insert, never across the directory call.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/edge/transport/peer_bindings.hpp"

namespace bravindle {
class Identity;
class LinkWaiter;
}  // namespace bravindle

namespace fenra::edge::transport {

// (peer key id, destination) -> (the directory's answer, when it was given). Both answers are
// kept alike; an entry leaves only by the purge of a later miss.
struct TransportBindingMemo {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::map<std::pair<std::string, MeshDestination>, std::pair<bool, Clock::time_point>>
      entries;  // guarded by mutex
};

// Whether a hybrid-verified signed route binds `key_id` to `dest`: the memo's answer while it is
// at most 2 whole seconds old (or stamped after now), else the directory's, remembered. A miss
// first drops every entry 3 s old or older. Two callers that miss at once both ask; the later
// answer stays.
bool check_transport_binding_memoized(
    TransportBindingMemo& memo, const RootingDirectory& directory, std::string_view key_id,
    const MeshDestination& dest,
    const std::function<TransportBindingMemo::Clock::time_point()>& now = {});

// Drops every answer the memo holds for `key_id`, so its next check asks the directory.
void forget_transport_binding_answers(TransportBindingMemo& memo, std::string_view key_id);

// The scoped links a scoped send holds now, behind a blocking mutex held for one insert or
// removal. Link ids, not counts: dropping one of two leases of a link frees it for both.
struct ScopedLinkLeaseSet {
  std::mutex mutex;
  std::set<std::array<std::uint8_t, 16>> held;  // guarded by mutex
};

// One scoped send's hold on a link; dropping it gives the link back.
class ScopedLinkLease {
 public:
  ScopedLinkLease(std::shared_ptr<ScopedLinkLeaseSet> set, const std::array<std::uint8_t, 16>& link)
      : set_(std::move(set)), link_(link) {}
  ~ScopedLinkLease();
  ScopedLinkLease(ScopedLinkLease&& other) noexcept = default;
  ScopedLinkLease& operator=(ScopedLinkLease&&) = delete;
  ScopedLinkLease(const ScopedLinkLease&) = delete;
  ScopedLinkLease& operator=(const ScopedLinkLease&) = delete;

  const std::array<std::uint8_t, 16>& link() const noexcept { return link_; }

 private:
  std::shared_ptr<ScopedLinkLeaseSet> set_;  // null once moved from
  std::array<std::uint8_t, 16> link_;
};

// Marks the link held (holding it twice is no error) and returns the lease.
ScopedLinkLease lease_scoped_link(const std::shared_ptr<ScopedLinkLeaseSet>& set,
                                  const std::array<std::uint8_t, 16>& link);

// The scoped links opened to each member address, in the order they were opened; the lists are
// not cleaned when a link closes, so a reservation prunes them.
struct ScopedLinksByDestination {
  std::mutex mutex;
  std::map<MeshDestination, std::vector<std::array<std::uint8_t, 16>>> lists;  // guarded
};
// Each link's plane, fixed when it comes up: true for a scoped lane.
struct LinkPlanes {
  std::mutex mutex;
  std::map<std::array<std::uint8_t, 16>, bool> planes;  // guarded by mutex
};

// A live scoped link to the member address that no scoped send holds, leased to the caller:
// the member's list is first pruned to the links `link_active` (the node's word: known and
// active) still reports, in order, and dropped when nothing is left; the first link of it
// that is unleased and recorded as scoped is taken. Locks in the order the lists, then the
// node (inside `link_active`, per link), then the planes, then the lease set; none is held
// across a wait.
std::optional<ScopedLinkLease> reserve_idle_scoped_link(
    const std::function<bool(const std::array<std::uint8_t, 16>&)>& link_active,
    ScopedLinksByDestination& scoped_links_by_destination, LinkPlanes& link_planes,
    const std::shared_ptr<ScopedLinkLeaseSet>& scoped_link_leases, const MeshDestination& member);

// How a pending link's establishment ended for its waiter.
struct LinkOutcome {
  enum class Kind : std::uint8_t { Established, Failed, Closed, TimedOut };
  Kind kind = Kind::TimedOut;
  std::uint8_t status = 254;  // the waiter's own status word (Failed: the node's reason)
  bool operator==(const LinkOutcome&) const = default;
};
// "established", "failed (status N)", "closed", "timed out".
std::string link_outcome_text(const LinkOutcome& outcome);

// Waits for the node's word on a pending link for at most `limit` (a limit too large for the
// clock waits 30 years): what the node reported, "closed" when it dropped the link without a
// word, "timed out" when the limit passed first (a later word is then not looked at). `stop`,
// when given and true, ends the wait as timed out.
LinkOutcome await_link_outcome(const bravindle::LinkWaiter& waiter, std::chrono::nanoseconds limit,
                               const std::function<bool()>& stop = {});

// 32 lower-case hexadecimal digits, or "-" when absent.
std::string hex_or_dash(const std::optional<std::array<std::uint8_t, 16>>& value);

// The identity's 16-byte hash, or none without one. Taken by value: the identity (and any
// private halves it holds) is wiped when this returns.
std::optional<std::array<std::uint8_t, 16>> identity_hash_of(
    std::optional<bravindle::Identity> identity);

}  // namespace fenra::edge::transport
