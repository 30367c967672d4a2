#pragma once

// The replication frame router: every frame a transport receives is offered here before it is
// treated as a signed envelope. An FRPL frame is attributed to a peer key and handed, without
// waiting, to the replication handler that must consume it: a reply into the round inbox of the
// initiator this node drives with (peer, kind), anything else into the inbox of the responder
// it runs for (peer, kind), built on first use by the registry's responder factory. A frame no
// key can be attributed to is dropped unless it is a self-authenticating bootstrap row on a link
// whose transport identity is known, or the owner-binding carve-out takes it. The sender is
// never answered: refusals and drops show only in logs and counters.
//
// FrameRoutes is the routing half of the replication registry: the set-once cells the router
// reads (local key id, responder factory, owner-binding carve-out, no-route backoff) and the two
// handler maps, each under its own reader-writer lock held only for a lookup or an insert. The
// replication runtime owns one, fills its cells at start-up and registers its initiators.
//
// Threads: any number of receive loops may route at once. Inbox offers never wait; a full
// inbox drops the frame at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/edge/frame_router/frame.hpp"

namespace fenra::edge {
struct InboundFrame;
struct EdgeMetrics;
}  // namespace fenra::edge

namespace fenra::edge::frame_router {

inline constexpr std::size_t kInboxCapacity = 8;

// A bounded inbox of one handler. `try_send` never waits.
template <typename T>
class BoundedInbox {
 public:
  enum class Sent : std::uint8_t { Delivered, Full, Closed };

  explicit BoundedInbox(std::size_t capacity = kInboxCapacity) : capacity_(capacity) {}

  Sent try_send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Sent::Closed;
      if (items_.size() >= capacity_) return Sent::Full;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return Sent::Delivered;
  }
  // The next item, waiting up to `timeout`; none when closed and empty or on time-out.
  std::optional<T> receive(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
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
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

// What a handler's driver is doing, kept current by the driver and read without locking:
// 1 stepping, 2 sending, anything else idle; the wall-clock millisecond it entered the phase.
struct DriverPhase {
  std::atomic<std::uint8_t> phase{0};
  std::atomic<std::int64_t> since_unix_ms{0};

  void enter(std::uint8_t next, std::int64_t now_unix_ms) {
    since_unix_ms.store(now_unix_ms, std::memory_order_release);
    phase.store(next, std::memory_order_release);
  }
};
std::string_view driver_phase_name(std::uint8_t phase) noexcept;  // "idle", "stepping", "sending"

struct ResponderItem {
  FrameMessage message;
  std::uint64_t round = 0;
  std::uint8_t flags = kFlagsAbsent;
};

struct ReplyItem {
  FrameMessage message;
  std::uint64_t round = 0;
};

// The responder this node runs for one (peer, kind). A handler without an inbox refuses every
// offer.
struct ResponderHandler {
  std::shared_ptr<BoundedInbox<ResponderItem>> inbox;
  DriverPhase driver;
};

// The initiator this node drives with one (peer, kind). The initiator sets the round fields as
// it starts and ends rounds: `round_in_flight` (0 = none) with that round's own inbox, and a
// standby round (0 = none) whose replies go to the standing inbox.
struct InitiatorHandler {
  std::shared_ptr<BoundedInbox<ReplyItem>> standing_inbox;
  std::atomic<std::uint64_t> round_in_flight{0};
  std::atomic<std::uint64_t> standby_round{0};
  DriverPhase driver;

  void begin_round(std::uint64_t round, std::shared_ptr<BoundedInbox<ReplyItem>> inbox);
  void end_round();
  std::shared_ptr<BoundedInbox<ReplyItem>> round_inbox() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<BoundedInbox<ReplyItem>> round_inbox_;  // guarded by mutex_
};

// The outcome of offering a reply to an initiator.
struct ReplyDelivery {
  enum class Kind : std::uint8_t { Delivered, NoInbox, NoRoundInFlight, RoundMismatch, Full };
  Kind kind = Kind::Delivered;
  std::uint64_t expected = 0;  // RoundMismatch
  std::uint64_t got = 0;       // RoundMismatch
  std::string error;           // Full: "no available capacity" or "channel closed"
};
ReplyDelivery deliver_reply(const InitiatorHandler& initiator, FrameMessage message,
                            std::uint64_t round);

// True when the responder's inbox took the item.
bool deliver_request(const ResponderHandler& responder, FrameMessage message, std::uint64_t round,
                     std::uint8_t flags, std::string* error = nullptr);

// The owner-binding carve-out, run on an un-attributed FRPL frame the bootstrap carve-out does
// not admit: true when it handled the frame.
class OwnerBindingRung {
 public:
  virtual ~OwnerBindingRung() = default;
  virtual bool handle(const InboundFrame& frame) = 0;
};

// The replication runtime's record of peers the transport has no route to.
class NoRouteBackoff {
 public:
  virtual ~NoRouteBackoff() = default;
  virtual std::size_t backed_off_count() const = 0;
  // The peer was heard from: it leaves the backoff so its planes run again at once.
  virtual void note_heard_from(std::string_view peer, std::string_view reason) = 0;
};

enum class ReplicationRole : std::uint8_t { Initiator, Responder };
std::string_view replication_role_label(ReplicationRole role) noexcept;  // "initiator", ...
std::string_view debug_name(ReplicationRole role) noexcept;              // "Initiator", "Responder"

struct RouteOutcome {
  enum class Kind : std::uint8_t {
    NotReplication,
    RoutedToResponder,
    RoutedToInitiator,
    NoInitiator,
    NoRoundInFlight,
    RoundMismatch,
    NotWired,
    RefusedSelf,
    InboxFull,
    DecodeFailed,
  };
  Kind kind = Kind::NotReplication;
  bool built = false;          // RoutedToResponder: the factory made the responder for this frame
  std::uint64_t round = 0;     // the frame's round (0 for versions 1 and 2)
  std::uint64_t expected = 0;  // RoundMismatch
  std::optional<EnvelopeKind> kind_of_frame;
  ReplicationRole role = ReplicationRole::Responder;  // InboxFull
  std::string error;  // InboxFull: the send failure; DecodeFailed: the decode error's text
};

class FrameRoutes {
 public:
  using ResponderFactory =
      std::function<std::shared_ptr<ResponderHandler>(const std::string& peer, EnvelopeKind kind)>;

  // Set-once cells. A second local key id that differs keeps the first (a warning); a second
  // carve-out keeps the first (a warning); a second factory or backoff is ignored.
  void set_local_key_id(std::string key_id);
  std::optional<std::string> local_key_id() const;
  void set_responder_factory(ResponderFactory factory);
  bool has_responder_factory() const;
  void install_owner_binding_carve_out(std::shared_ptr<OwnerBindingRung> rung);
  std::shared_ptr<OwnerBindingRung> owner_binding_carve_out() const;
  void install_no_route_backoff(std::shared_ptr<NoRouteBackoff> backoff);
  // The replication registry's own routing: once set, an attributed frame (or one the bootstrap
  // carve-out attributes) goes to it instead of the handler maps here, and its answer (consumed
  // or not) is the ingest's. Set once; a second one is ignored.
  using RegistryRoute =
      std::function<bool(std::span<const std::uint8_t> bytes, const std::string& peer)>;
  void set_registry_route(RegistryRoute route);
  RegistryRoute registry_route() const;

  void register_initiator(std::string peer, EnvelopeKind kind,
                          std::shared_ptr<InitiatorHandler> initiator);
  void register_responder(std::string peer, EnvelopeKind kind,
                          std::shared_ptr<ResponderHandler> responder);
  std::shared_ptr<InitiatorHandler> initiator(std::string_view peer, EnvelopeKind kind) const;
  std::shared_ptr<ResponderHandler> responder(std::string_view peer, EnvelopeKind kind) const;

  // Decodes the frame and routes it as attributed to `peer`; counting and logging the outcome
  // are the ingest's. A frame attributed to this node's own key is refused before any lookup.
  RouteOutcome route_inbound_bytes(std::string_view peer, std::span<const std::uint8_t> bytes);

 private:
  using Key = std::pair<std::string, EnvelopeKind>;
  struct KeyLess {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const { return a < b; }
  };

  mutable std::mutex cells_mutex_;
  std::optional<std::string> local_key_id_;      // guarded by cells_mutex_
  ResponderFactory factory_;                     // guarded by cells_mutex_
  std::shared_ptr<OwnerBindingRung> carve_out_;  // guarded by cells_mutex_
  std::shared_ptr<NoRouteBackoff> backoff_;      // guarded by cells_mutex_
  RegistryRoute registry_route_;                 // guarded by cells_mutex_

  mutable std::shared_mutex initiators_mutex_;
  std::map<Key, std::shared_ptr<InitiatorHandler>, KeyLess> initiators_;  // initiators_mutex_
  mutable std::shared_mutex responders_mutex_;
  std::map<Key, std::shared_ptr<ResponderHandler>, KeyLess> responders_;  // responders_mutex_
};

// The un-attributed frame's bootstrap peer: its link's transport identity, when it has one and
// the frame decodes with a `key`, `identity_occurrence` or `transport_destination` body.
std::optional<std::string> bootstrap_carve_out_peer(const InboundFrame& frame);

// Counts and logs a reply that answers no round this node drives.
void count_dropped_frpl_reply(std::string_view peer, EnvelopeKind kind, std::uint64_t round,
                              const RouteOutcome& outcome, EdgeMetrics* metrics);

// True when the frame was an FRPL frame and was consumed (routed, dropped or refused); false
// when it is not one, or no routes are installed, and envelope dispatch takes it.
bool ingest_replication_frame(const InboundFrame& frame, FrameRoutes* routes, EdgeMetrics* metrics);

}  // namespace fenra::edge::frame_router
