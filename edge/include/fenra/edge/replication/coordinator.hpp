#pragma once

// A round coordinator: one ReplicationSession with everything around it that needs more than
// the session's state — the peer, the transport, the inboxes through which routed frames reach
// it, the round ids that tie replies to the round that asked, and the lock that serialises work
// on the session. One coordinator per (peer, kind) and role.
//
// Threads: any. The session lock is held across a whole step, directory calls included, so one
// coordinator handles one message at a time; the round ids are atomics that routing reads
// without a lock; inboxes never block the routing thread (a full inbox refuses the frame).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/error.hpp"
#include "fenra/edge/replication/protocol.hpp"
#include "fenra/edge/replication/round_errors.hpp"
#include "fenra/edge/replication/session.hpp"

namespace fenra::edge {
class EdgeTransport;
}

namespace fenra::edge::replication {

class ReplicationBridge;

// A bounded queue between threads: push never waits (full or closed refuses), pop waits.
template <typename T>
class Inbox {
 public:
  explicit Inbox(std::size_t capacity) : capacity_(capacity) {}
  bool try_push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }
  // None when closed and drained, or when the deadline passes first (then `timed_out` is set).
  std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline, bool* timed_out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); })) {
      if (timed_out) *timed_out = true;
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

inline constexpr std::size_t kInboxCapacity = 8;

struct InboundRequest {
  ReplicationMessage message;
  std::uint64_t round = 0;
  std::optional<bool> reply;
};

enum class ReplyDelivery : std::uint8_t {
  Delivered,
  NoRoundInFlight,
  RoundMismatch,
  Refused,
  NotInitiator
};

class RoundCoordinator : public std::enable_shared_from_this<RoundCoordinator> {
 public:
  RoundCoordinator(std::string peer, EnvelopeKind kind, SessionRole role,
                   std::shared_ptr<EdgeTransport> transport,
                   std::shared_ptr<ReplicationBridge> bridge, bool proactive_push = false);
  ~RoundCoordinator();

  const std::string& peer() const { return peer_; }
  EnvelopeKind kind() const { return kind_; }
  bool responder() const { return role_ == SessionRole::Responder; }
  ReplicationBridge& bridge() const { return *bridge_; }

  // Initiator: opens a round (a fresh inbox and a fresh round id) unless one is in flight.
  std::uint64_t begin_round();
  void finish_round();
  void abandon_round();
  std::uint64_t current_round() const { return current_round_.load(); }

  // One step: `inbound` absent opens a round. Throws RoundError.
  SessionOutcome drive_round_step(const std::optional<InboundRequest>& inbound);
  // Frames the message and hands it to the transport. Throws RoundError.
  void send(const ReplicationMessage& message);
  // Initiator: sends a pull for the subject's rows outside any round.
  void pull_subject(const std::string& subject_key_id);

  // Responder inbox; none when closed or when the deadline passes.
  std::optional<InboundRequest> next_request(std::chrono::steady_clock::time_point deadline);
  bool deliver_request(ReplicationMessage message, std::uint64_t round, std::optional<bool> reply);
  void close_requests();

  // Initiator: the reply, routed to the round in flight or the standing inbox.
  ReplyDelivery deliver_reply(ReplicationMessage message, std::uint64_t round,
                              std::uint64_t* expected);
  // The current round's inbox (none between rounds); the scheduler's round reads it.
  std::shared_ptr<Inbox<ReplicationMessage>> round_inbox() const;

 private:
  // A summary of a removal plane shows which removal rows the peer holds: they are marked held
  // in the edge's removal-delivery ledger (only rows it tracks). Either role.
  void mark_removals_held(const ReplicationMessage& message) const;

  const std::string peer_;
  const EnvelopeKind kind_;
  const SessionRole role_;
  std::shared_ptr<EdgeTransport> transport_;
  std::shared_ptr<ReplicationBridge> bridge_;

  std::mutex session_mutex_;
  ReplicationSession session_;  // guarded by session_mutex_

  Inbox<InboundRequest> requests_{kInboxCapacity};  // responder
  std::atomic<std::uint64_t> bound_round_{0};       // responder

  std::atomic<std::uint64_t> current_round_{0};  // initiator
  mutable std::mutex round_inbox_mutex_;
  std::shared_ptr<Inbox<ReplicationMessage>> round_inbox_;  // guarded by round_inbox_mutex_
  Inbox<ReplicationMessage> standing_{kInboxCapacity};
  std::atomic<std::uint64_t> standing_id_{0};
};

std::uint64_t random_round_id();

}  // namespace fenra::edge::replication
