#pragma once

// The completion mirror: host operations that finish later (a link coming up, a resource sent,
// a request answered) wait on it, and dispatch shows it every node event in batch order. It
// keeps its own copy of what completed (established links, the last 256 outcomes), so a wait
// registered after its event has passed is still answered. One lock guards everything; replies
// are sent after it is released, and the mirror is only locked with the core lock released.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "bravindle/core/node.hpp"

namespace bravindle::driver {

inline constexpr std::size_t kCompletionHistory = 256;
inline constexpr std::size_t kLinkEnvelope = 1024;

struct LinkOutcome {
  std::uint8_t status = 0;  // 255 established, 0 closed (detail: the close reason), 4 mirror closed
  std::uint8_t detail = 0;
  bool operator==(const LinkOutcome&) const = default;
};
struct ResourceDone {
  LinkId link_id;
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  bool operator==(const ResourceDone&) const = default;
};
struct CompletionFailed {
  // 0 link closed (detail: reason), 1 transfer failed (detail: error), 2 timed out,
  // 3 response arrived before the wait (its data is not kept), 4 mirror closed.
  std::uint8_t code = 0;
  std::uint8_t detail = 0;
  bool operator==(const CompletionFailed&) const = default;
};
struct ResponseData {
  std::vector<std::uint8_t> data;
  std::optional<std::vector<std::uint8_t>> metadata;  // a response resource's, when it had one
  bool operator==(const ResponseData&) const = default;
};
using ResourceOutcome = std::variant<ResourceDone, CompletionFailed>;
using RequestOutcome = std::variant<ResponseData, CompletionFailed>;

class CompletionMirror;

// The mirror's address as its handles see it: cleared when the mirror goes, so a handle that
// outlives its node cancels nothing.
struct CompletionCanceller {
  std::mutex mutex;  // guards mirror
  CompletionMirror* mirror = nullptr;
};
// Removes the registered wait (kind, key bytes, waiter id) from the mirror, if it still stands.
void cancel_completion_waiter(const std::weak_ptr<CompletionCanceller>& canceller,
                              std::uint8_t kind, const std::array<std::uint8_t, 32>& key,
                              std::uint64_t waiter_id);

// One registered wait; the reply arrives once. A reply slot that the mirror drops without an
// answer reads as abandoned. A handle dropped before its reply takes its wait out of the
// mirror; one answered at once carries waiter id 0 and has nothing to take out.
template <class T>
class Completion {
 public:
  struct Slot {
    std::mutex mutex;  // guards value and abandoned
    std::condition_variable ready;
    std::optional<T> value;
    bool abandoned = false;
  };
  explicit Completion(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  Completion(std::shared_ptr<Slot> slot, std::uint64_t id,
             std::weak_ptr<CompletionCanceller> canceller, std::uint8_t kind,
             const std::array<std::uint8_t, 32>& key)
      : slot_(std::move(slot)), id_(id), canceller_(std::move(canceller)), kind_(kind),
        key_(key) {}
  Completion(Completion&& other) noexcept { take(other); }
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      cancel();
      take(other);
    }
    return *this;
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { cancel(); }

  // The reply, or none when the wait timed out or the mirror dropped it unanswered.
  std::optional<T> wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(slot_->mutex);
    slot_->ready.wait_for(lock, timeout, [&] { return slot_->value || slot_->abandoned; });
    return slot_->value;
  }
  std::uint64_t id() const { return id_; }

 private:
  void take(Completion& other) {
    slot_ = std::move(other.slot_);
    id_ = std::exchange(other.id_, 0);
    canceller_ = std::move(other.canceller_);
    kind_ = other.kind_;
    key_ = other.key_;
  }
  void cancel() {
    if (id_ == 0 || !slot_) return;
    bool resolved;
    {
      std::lock_guard lock(slot_->mutex);
      resolved = slot_->value || slot_->abandoned;
    }
    if (!resolved) cancel_completion_waiter(canceller_, kind_, key_, id_);
    id_ = 0;
  }

  std::shared_ptr<Slot> slot_;
  std::uint64_t id_ = 0;
  std::weak_ptr<CompletionCanceller> canceller_;
  std::uint8_t kind_ = 0;
  std::array<std::uint8_t, 32> key_{};
};

class CompletionMirror {
 public:
  CompletionMirror();
  ~CompletionMirror();
  CompletionMirror(const CompletionMirror&) = delete;
  CompletionMirror& operator=(const CompletionMirror&) = delete;

  // Shown every event of every batch, in order, by dispatch.
  void observe(const NodeEvent& event);

  Completion<LinkOutcome> await_link(const LinkId& link_id);
  // Answered by the outcome of the payload `resource_hash` names (the hash send_resource gave),
  // whichever of its segments ends it, or by the link closing.
  Completion<ResourceOutcome> await_resource(const Hash32& resource_hash, const LinkId& link_id);
  Completion<RequestOutcome> await_request(const Hash16& request_id, const LinkId& link_id);
  // One more response resource that the status responder started on a link.
  void add_pending_response(const LinkId& link_id);
  // Every wait from now on, and every one waiting, is answered 4 at once.
  void close();
  void reopen();

  std::size_t live_links() const;
  // Waits registered and not yet answered or dropped.
  std::size_t waiting() const;
  // Takes every wait with that id off the key's list, and the key once its list is empty; an
  // unknown key or id changes nothing.
  void cancel_waiter(std::uint8_t kind, const std::array<std::uint8_t, 32>& key,
                     std::uint64_t waiter_id);

 private:
  enum class Kind : std::uint8_t { Link = 0, Resource = 1, Request = 2 };
  struct Key {
    Kind kind;
    std::array<std::uint8_t, 32> id{};
    auto operator<=>(const Key&) const = default;
  };
  struct Waiter {
    Kind kind;
    std::uint64_t id = 0;
    LinkId link_id;
    std::shared_ptr<Completion<LinkOutcome>::Slot> link;
    std::shared_ptr<Completion<ResourceOutcome>::Slot> resource;
    std::shared_ptr<Completion<RequestOutcome>::Slot> request;
  };
  struct Recent {
    Key key;
    std::uint8_t outcome = 0;  // 0 link closed, 1 resource completed, 2 resource failed,
                               // 3 response received, 4 request timed out
    std::uint8_t detail = 0;
    ResourceDone done;
  };

  static Key link_key(const LinkId& id);
  static Key resource_key(const Hash32& hash);
  static Key request_key(const Hash16& id);
  std::vector<Waiter> take(const Key& key);
  std::vector<Waiter> take_link_waiters(const LinkId& link_id, bool resource_only);
  bool settle_response_resource(const LinkId& link_id);
  // The waits a sender's outcome answers: those on its own hash and on its payload's first
  // segment's; an outcome that does not name its payload answers, once no response resource is
  // pending, every resource wait on the link.
  std::vector<Waiter> take_outcome_waiters(const LinkId& link_id, const Hash32& resource_hash,
                                           const std::optional<Hash32>& first_segment_hash);
  // Remembers a sender's outcome under its own hash and its payload's.
  void push_outcome(const Hash32& resource_hash, const std::optional<Hash32>& first_segment_hash,
                    std::uint8_t outcome, std::uint8_t detail, const ResourceDone& done);
  void push_recent(Recent r);
  const Recent* find_recent(const Key& key) const;
  const Recent* find_link_closed(const LinkId& link_id) const;
  void report_watermark();
  static void fail(Waiter& w, std::uint8_t code, std::uint8_t detail);

  mutable std::mutex mutex_;  // guards everything below
  std::deque<Recent> recent_;
  std::map<Key, std::vector<Waiter>> waiters_;
  std::uint64_t next_waiter_ = 1;
  std::set<LinkId> live_links_;
  std::map<LinkId, std::uint32_t> pending_responses_;
  std::uint64_t next_report_at_ = kLinkEnvelope * 8 / 10;
  bool closed_ = false;
  std::shared_ptr<CompletionCanceller> canceller_;
};

}  // namespace bravindle::driver
