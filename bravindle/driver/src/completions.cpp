/*
 * Turns node events into answers for callers waiting on a link, a resource transfer or a request.
 * A wait is answered at once from the live links or the recent outcomes when these already tell
 * the result; otherwise a waiter is filed under the kind and id, and the matching event takes it
 * out. Looking up and filing happen under one hold of the mutex, as do recording an outcome and
 * taking its waiters, so an event cannot slip between the two. Slots are answered after that mutex
 * is released. Closing fails all waiters and makes new waits fail until reopened.
 */
#include "bravindle/driver/completions.hpp"

#include <algorithm>

#include "fenra/base/log.hpp"

namespace bravindle::driver {
namespace {
namespace log = fenra::base::log;
constexpr std::string_view kTarget = "bravindle_std::driver::completions";

template <class T>
void answer(const std::shared_ptr<typename Completion<T>::Slot>& slot, T value) {
  if (!slot) return;
  {
    std::lock_guard lock(slot->mutex);
    // The first answer stands and later ones are dropped. A null slot is skipped above, since a
    // waiter carries a slot just for its own kind.
    if (slot->value) return;
    slot->value.emplace(std::move(value));
  }
  slot->ready.notify_all();
}
template <class Slot>
void abandon(const std::shared_ptr<Slot>& slot) {
  if (!slot) return;
  {
    std::lock_guard lock(slot->mutex);
    // Wakes the waiting side without a value, for a waiter whose kind does not fit the event that
    // took it.
    slot->abandoned = true;
  }
  slot->ready.notify_all();
}
template <class T>
Completion<T> answered(T value) {
  // The result is known already, so no waiter is filed and there is nothing to cancel later.
  auto slot = std::make_shared<typename Completion<T>::Slot>();
  slot->value.emplace(std::move(value));
  return Completion<T>(slot);
}

}  // namespace

void cancel_completion_waiter(const std::weak_ptr<CompletionCanceller>& canceller,
                              std::uint8_t kind, const std::array<std::uint8_t, 32>& key,
                              std::uint64_t waiter_id) {
  const auto c = canceller.lock();
  if (!c) return;
  // Held through the call, so the mirror's destructor cannot finish in the middle of it. The lock
  // order is this mutex first, then the mirror's own; taking them the other way round could
  // deadlock.
  std::lock_guard lock(c->mutex);
  if (c->mirror) c->mirror->cancel_waiter(kind, key, waiter_id);
}

CompletionMirror::CompletionMirror() : canceller_(std::make_shared<CompletionCanceller>()) {
  canceller_->mirror = this;
}

CompletionMirror::~CompletionMirror() {
  // Waits for a cancel in progress; later ones find null and do nothing, even though completions
  // may outlive the mirror.
  std::lock_guard lock(canceller_->mutex);
  canceller_->mirror = nullptr;
}

void CompletionMirror::cancel_waiter(std::uint8_t kind, const std::array<std::uint8_t, 32>& key,
                                     std::uint64_t waiter_id) {
  std::lock_guard lock(mutex_);
  const auto it = waiters_.find(Key{static_cast<Kind>(kind), key});
  // Not an error: an event or close() may have taken the waiter before the cancel got here.
  if (it == waiters_.end()) return;
  std::erase_if(it->second, [&](const Waiter& w) { return w.id == waiter_id; });
  if (it->second.empty()) waiters_.erase(it);
}

CompletionMirror::Key CompletionMirror::link_key(const LinkId& id) {
  Key k{Kind::Link};
  std::copy(id.bytes.begin(), id.bytes.end(), k.id.begin());
  return k;
}
CompletionMirror::Key CompletionMirror::resource_key(const Hash32& hash) {
  Key k{Kind::Resource};
  std::copy(hash.begin(), hash.end(), k.id.begin());
  return k;
}
CompletionMirror::Key CompletionMirror::request_key(const Hash16& id) {
  Key k{Kind::Request};
  std::copy(id.begin(), id.end(), k.id.begin());
  return k;
}

// Codes as the callers pass them: 0 for a closed link with its reason as detail, 1 for a failed
// resource with the error kind, 2 for a request timeout, 4 for a closed mirror. A link waiter gets
// 4 or 0, nothing else.
void CompletionMirror::fail(Waiter& w, std::uint8_t code, std::uint8_t detail) {
  switch (w.kind) {
    case Kind::Link:
      answer<LinkOutcome>(w.link,
                          LinkOutcome{code == 4 ? std::uint8_t{4} : std::uint8_t{0}, detail});
      break;
    case Kind::Resource:
      answer<ResourceOutcome>(w.resource, CompletionFailed{code, detail});
      break;
    case Kind::Request:
      answer<RequestOutcome>(w.request, CompletionFailed{code, detail});
      break;
  }
}

// The caller holds the mutex and then owns the waiters: each must be answered or abandoned, since
// no later event can find it.
std::vector<CompletionMirror::Waiter> CompletionMirror::take(const Key& key) {
  auto it = waiters_.find(key);
  if (it == waiters_.end()) return {};
  auto out = std::move(it->second);
  waiters_.erase(it);
  return out;
}

// Searches by the link stored in each waiter, not by key, so the end of a link also reaches the
// resource and request waits that depend on it. This walks all waiters, and their order is not
// kept.
std::vector<CompletionMirror::Waiter> CompletionMirror::take_link_waiters(const LinkId& link_id,
                                                                          bool resource_only) {
  std::vector<Waiter> out;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (!resource_only || it->first.kind == Kind::Resource) {
      auto& list = it->second;
      for (std::size_t i = 0; i < list.size();) {
        if (list[i].link_id == link_id) {
          out.push_back(std::move(list[i]));
          // The index stays where it is, because the waiter moved into this place has not been
          // checked yet.
          list[i] = std::move(list.back());  // the last one fills the place
          list.pop_back();
        } else {
          ++i;
        }
      }
    }
    it = it->second.empty() ? waiters_.erase(it) : std::next(it);
  }
  return out;
}

// Uses up one announced response transfer of the link and tells whether none is left. With a count
// of 2, the first outcome returns false and leaves 1, the second removes the entry and returns
// true, and so does any further one.
bool CompletionMirror::settle_response_resource(const LinkId& link_id) {
  auto it = pending_responses_.find(link_id);
  if (it == pending_responses_.end()) return true;
  if (it->second >= 2) {
    --it->second;
    return false;
  }
  pending_responses_.erase(it);
  return true;
}

std::vector<CompletionMirror::Waiter> CompletionMirror::take_outcome_waiters(
    const LinkId& link_id, const Hash32& resource_hash,
    const std::optional<Hash32>& first_segment_hash) {
  // Runs even when the first segment's hash is known and the result goes unused, because each
  // outcome must use up its count.
  const bool settled = settle_response_resource(link_id);
  auto taken = take(resource_key(resource_hash));
  if (first_segment_hash) {
    // By the payload's own name only: the link may carry the next transfer by now, its wait
    // registered before this outcome was dispatched.
    if (*first_segment_hash != resource_hash) {
      auto more = take(resource_key(*first_segment_hash));
      std::move(more.begin(), more.end(), std::back_inserter(taken));
    }
  } else if (settled) {
    // Without a first-segment hash, a wait filed under another segment's hash cannot be matched by
    // name, so the resource waits of the whole link are taken. While response transfers are still
    // pending this is held back, as the outcome may belong to one of them.
    auto more = take_link_waiters(link_id, true);
    std::move(more.begin(), more.end(), std::back_inserter(taken));
  }
  return taken;
}

void CompletionMirror::push_outcome(const Hash32& resource_hash,
                                    const std::optional<Hash32>& first_segment_hash,
                                    std::uint8_t outcome, std::uint8_t detail,
                                    const ResourceDone& done) {
  // Filed under both names, so a later wait finds the outcome by whichever hash it holds. Outcome
  // codes in the history are 0 link closed, 1 completed, 2 failed, 3 response received and 4
  // request timed out.
  push_recent({resource_key(resource_hash), outcome, detail, done});
  if (first_segment_hash && *first_segment_hash != resource_hash)
    push_recent({resource_key(*first_segment_hash), outcome, detail, done});
}

void CompletionMirror::push_recent(Recent r) {
  // The oldest record makes room. A wait that starts after its outcome has been pushed out finds
  // nothing and is filed as if still pending.
  if (recent_.size() >= kCompletionHistory) recent_.pop_front();
  recent_.push_back(std::move(r));
}

const CompletionMirror::Recent* CompletionMirror::find_recent(const Key& key) const {
  // Newest first, so the latest outcome counts when a key was recorded more than once. The pointer
  // is to be used under the same hold of the mutex, as a later push may drop the record.
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

const CompletionMirror::Recent* CompletionMirror::find_link_closed(const LinkId& link_id) const {
  return find_recent(link_key(link_id));
}

void CompletionMirror::report_watermark() {
  const std::uint64_t n = live_links_.size();
  if (n < kLinkEnvelope) {
    log::warn(kTarget, "established links approaching the design envelope",
              {{"event", "COMPLETION_MIRROR_WATERMARK"},
               {"live_links", n},
               {"envelope", std::uint64_t{kLinkEnvelope}},
               {"envelope_pct", n * 100 / kLinkEnvelope}});
    next_report_at_ = kLinkEnvelope;
  } else {
    // Doubling keeps the log quiet under growth: a report at n links is followed by one at 2n,
    // then 4n. The threshold is not lowered when links close.
    const std::uint64_t next = n > UINT64_MAX / 2 ? UINT64_MAX : 2 * n;
    log::error(kTarget, "established links beyond the design envelope",
               {{"event", "COMPLETION_MIRROR_OVER_ENVELOPE"},
                {"live_links", n},
                {"envelope", std::uint64_t{kLinkEnvelope}},
                {"next_report_at", next}});
    next_report_at_ = next;
  }
}

void CompletionMirror::observe(const NodeEvent& event) {
  namespace ev = node_event;
  std::vector<Waiter> taken;
  if (const auto* up = std::get_if<ev::LinkEstablished>(&event)) {
    {
      std::lock_guard lock(mutex_);
      taken = take(link_key(up->link_id));
      // A repeated event for a link already live inserts nothing and so cannot trigger another
      // report.
      if (live_links_.insert(up->link_id).second && live_links_.size() >= next_report_at_) {
        report_watermark();
      }
    }
    for (auto& w : taken) {
      if (w.kind == Kind::Link)
        answer<LinkOutcome>(w.link, LinkOutcome{255, 0});
      else
        abandon(w.resource), abandon(w.request);
    }
  } else if (const auto* closed = std::get_if<ev::LinkClosed>(&event)) {
    const auto reason = static_cast<std::uint8_t>(closed->reason);
    {
      std::lock_guard lock(mutex_);
      live_links_.erase(closed->link_id);
      // Recorded in the same locked section that takes the waiters: a wait on this link was either
      // filed before and is taken below, or comes later and finds this record.
      push_recent({link_key(closed->link_id), 0, reason, {}});
      pending_responses_.erase(closed->link_id);
      taken = take_link_waiters(closed->link_id, false);
    }
    for (auto& w : taken) fail(w, 0, reason);
  } else if (const auto* done = std::get_if<ev::ResourceCompleted>(&event)) {
    // Of a sent transfer, just the last segment counts: with three segments, the events for 1 and
    // 2 are ignored and 3 completes it. Received resources have no waiters here.
    if (!done->is_sender || done->segment_index != done->total_segments) return;
    const ResourceDone result{done->link_id, done->segment_index, done->total_segments};
    {
      std::lock_guard lock(mutex_);
      taken = take_outcome_waiters(done->link_id, done->resource_hash, done->first_segment_hash);
      push_outcome(done->resource_hash, done->first_segment_hash, 1, 0, result);
    }
    for (auto& w : taken) {
      if (w.kind == Kind::Resource)
        answer<ResourceOutcome>(w.resource, result);
      else
        abandon(w.link), abandon(w.request);
    }
  } else if (const auto* failed = std::get_if<ev::ResourceFailed>(&event)) {
    // Unlike completion, the segment is not checked: a failure in any segment ends the whole
    // transfer.
    if (!failed->is_sender) return;
    const auto error = static_cast<std::uint8_t>(failed->error.kind);
    {
      std::lock_guard lock(mutex_);
      taken =
          take_outcome_waiters(failed->link_id, failed->resource_hash, failed->first_segment_hash);
      push_outcome(failed->resource_hash, failed->first_segment_hash, 2, error, {});
    }
    for (auto& w : taken) fail(w, 1, error);
  } else if (const auto* response = std::get_if<ev::ResponseReceived>(&event)) {
    {
      std::lock_guard lock(mutex_);
      taken = take(request_key(response->request_id));
      // The history notes that a response came but not its data, so a wait that starts later
      // cannot be given the response.
      push_recent({request_key(response->request_id), 3, 0, {}});
    }
    for (auto& w : taken) {
      if (w.kind == Kind::Request)
        answer<RequestOutcome>(w.request, ResponseData{response->response_data, response->metadata});
      else
        abandon(w.link), abandon(w.resource);
    }
  } else if (const auto* timed_out = std::get_if<ev::RequestTimedOut>(&event)) {
    {
      std::lock_guard lock(mutex_);
      taken = take(request_key(timed_out->request_id));
      push_recent({request_key(timed_out->request_id), 4, 0, {}});
    }
    for (auto& w : taken) fail(w, 2, 0);
  }
}

Completion<LinkOutcome> CompletionMirror::await_link(const LinkId& link_id) {
  std::lock_guard lock(mutex_);
  if (closed_) return answered(LinkOutcome{4, 0});
  // Checked before the history, so a link that is live now counts as established (255) even if an
  // earlier close under the same id is still recorded.
  if (live_links_.contains(link_id)) return answered(LinkOutcome{255, 0});
  if (const Recent* r = find_link_closed(link_id)) return answered(LinkOutcome{0, r->detail});
  auto slot = std::make_shared<Completion<LinkOutcome>::Slot>();
  const std::uint64_t id = next_waiter_++;
  waiters_[link_key(link_id)].push_back(Waiter{Kind::Link, id, link_id, slot, nullptr, nullptr});
  return Completion<LinkOutcome>(slot, id, canceller_, static_cast<std::uint8_t>(Kind::Link),
                         link_key(link_id).id);
}

Completion<ResourceOutcome> CompletionMirror::await_resource(const Hash32& resource_hash,
                                                             const LinkId& link_id) {
  std::lock_guard lock(mutex_);
  if (closed_) return answered<ResourceOutcome>(CompletionFailed{4, 0});
  // The transfer's own outcome comes before the link's: one that completed just before its link
  // closed is still reported as completed.
  if (const Recent* r = find_recent(resource_key(resource_hash))) {
    if (r->outcome == 1) return answered<ResourceOutcome>(r->done);
    return answered<ResourceOutcome>(CompletionFailed{1, r->detail});
  }
  if (const Recent* r = find_link_closed(link_id)) {
    return answered<ResourceOutcome>(CompletionFailed{0, r->detail});
  }
  auto slot = std::make_shared<Completion<ResourceOutcome>::Slot>();
  const std::uint64_t id = next_waiter_++;
  // The link id is stored beside the key so that the closing of the link can find this waiter; the
  // waiter id tells it from others on the same hash when one is cancelled.
  waiters_[resource_key(resource_hash)].push_back(
      Waiter{Kind::Resource, id, link_id, nullptr, slot, nullptr});
  return Completion<ResourceOutcome>(slot, id, canceller_, static_cast<std::uint8_t>(Kind::Resource),
                         resource_key(resource_hash).id);
}

Completion<RequestOutcome> CompletionMirror::await_request(const Hash16& request_id,
                                                           const LinkId& link_id) {
  std::lock_guard lock(mutex_);
  if (closed_) return answered<RequestOutcome>(CompletionFailed{4, 0});
  if (const Recent* r = find_recent(request_key(request_id))) {
    // Code 3 means the response had already arrived before this wait and its data is gone; the
    // other recorded outcome of a request is a timeout, reported as 2.
    return answered<RequestOutcome>(
        CompletionFailed{r->outcome == 3 ? std::uint8_t{3} : std::uint8_t{2}, 0});
  }
  if (const Recent* r = find_link_closed(link_id)) {
    return answered<RequestOutcome>(CompletionFailed{0, r->detail});
  }
  auto slot = std::make_shared<Completion<RequestOutcome>::Slot>();
  const std::uint64_t id = next_waiter_++;
  waiters_[request_key(request_id)].push_back(
      Waiter{Kind::Request, id, link_id, nullptr, nullptr, slot});
  return Completion<RequestOutcome>(slot, id, canceller_, static_cast<std::uint8_t>(Kind::Request),
                         request_key(request_id).id);
}

void CompletionMirror::add_pending_response(const LinkId& link_id) {
  std::lock_guard lock(mutex_);
  // Ignored while closed, so no count from that time survives into a reopened mirror.
  if (!closed_) ++pending_responses_[link_id];
}

void CompletionMirror::close() {
  std::map<Key, std::vector<Waiter>> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_responses_.clear();
    // Taken in the same locked section that sets the flag, so no waiter can be filed after the
    // swap and miss its answer. A second close finds the map empty and answers nobody. Live links
    // and history are kept.
    all.swap(waiters_);
  }
  for (auto& [key, list] : all) {
    for (auto& w : list) fail(w, 4, 0);
  }
}

void CompletionMirror::reopen() {
  std::lock_guard lock(mutex_);
  // Waits are filed again from here on; outcomes recorded before the close can still answer them.
  closed_ = false;
}

std::size_t CompletionMirror::live_links() const {
  std::lock_guard lock(mutex_);
  return live_links_.size();
}

std::size_t CompletionMirror::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Counts waiters, not keys: two waits on the same hash count as two.
  for (const auto& [key, list] : waiters_) n += list.size();
  return n;
}

}  // namespace bravindle::driver
