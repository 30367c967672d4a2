#pragma once

// The replication registry: which coordinator handles a received frame. A request (REPLY
// clear, or a version-1/2 frame) goes to the responder of its (peer, kind), built by the
// responder factory on the first request; a reply goes to the round inbox of the initiator that
// asked. Routing never waits: a full inbox drops the frame, and the peer's next round repairs
// what it carried.
//
// `route_frame` is the entry the edge's frame router calls with the payload and the key id of
// the peer its link is attributed to.
//
// Threads: any. Each role's map has its own reader-writer lock, held only for the map work.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>

#include "fenra/edge/replication/coordinator.hpp"
#include "fenra/edge/replication/no_route_backoff.hpp"

namespace fenra::edge::replication {

struct RouteOutcome {
  enum class Kind : std::uint8_t {
    NotReplication,
    RefusedOwnKey,
    RoutedToResponder,
    RoutedToInitiator,
    ReplyDropped,
    NoCoordinator,
    InboxFull,  // a route error: the frame is lost
    Protocol,   // a route error: the frame does not decode
  };
  Kind kind = Kind::NotReplication;
  bool built = false;          // RoutedToResponder
  std::string reason;          // ReplyDropped: no_initiator, no_round_in_flight, round_mismatch
  std::uint64_t expected = 0;  // ReplyDropped round_mismatch
  std::uint64_t got = 0;       // ReplyDropped round_mismatch
  std::string error;           // InboxFull, Protocol: the route error's text
};

// The counters of routing; read by diagnostics and tests.
struct RouteCounters {
  std::atomic<std::uint64_t> routed_to_responder{0};
  std::atomic<std::uint64_t> routed_to_initiator{0};
  std::atomic<std::uint64_t> reply_dropped{0};
  std::atomic<std::uint64_t> backpressure_drops{0};
  std::atomic<std::uint64_t> protocol_errors{0};
};

class ReplicationRegistry {
 public:
  using ResponderFactory =
      std::function<std::shared_ptr<RoundCoordinator>(const std::string&, EnvelopeKind)>;

  explicit ReplicationRegistry(std::optional<std::string> local_key_id = std::nullopt);

  void set_local_key_id(const std::string& key_id);
  void install_responder_factory(ResponderFactory factory);
  void install_no_route_backoff(std::shared_ptr<NoRouteBackoff> backoff);

  void register_coordinator(std::shared_ptr<RoundCoordinator> coordinator);
  std::shared_ptr<RoundCoordinator> lookup(const std::string& peer, EnvelopeKind kind,
                                           SessionRole role) const;
  // Removes the pair from both maps; a removed responder's inbox closes, ending its driver.
  void remove(const std::string& peer, EnvelopeKind kind);
  // Entries of both maps; both read locks are held together, responders first (the one order
  // every reader of both maps takes).
  std::size_t registered_count() const;
  // Closes every responder inbox (the runtime's stop).
  void close_all();

  RouteOutcome route_inbound_bytes(const std::string& peer, std::span<const std::uint8_t> bytes);
  // The edge's ingest of one payload: false when it is no replication frame and the edge's own
  // dispatch goes on; true when it was routed, dropped or refused (logged and counted here).
  bool route_frame(std::span<const std::uint8_t> bytes, const std::optional<std::string>& peer);

  const RouteCounters& counters() const { return counters_; }

 private:
  using Key = std::pair<std::string, EnvelopeKind>;
  mutable std::mutex set_once_mutex_;
  std::optional<std::string> local_key_id_;   // guarded by set_once_mutex_
  ResponderFactory factory_;                  // guarded by set_once_mutex_
  std::shared_ptr<NoRouteBackoff> no_route_;  // guarded by set_once_mutex_
  mutable std::shared_mutex responders_mutex_;
  std::map<Key, std::shared_ptr<RoundCoordinator>> responders_;  // guarded by responders_mutex_
  mutable std::shared_mutex initiators_mutex_;
  std::map<Key, std::shared_ptr<RoundCoordinator>> initiators_;  // guarded by initiators_mutex_
  RouteCounters counters_;
};

// The loop that serves one responder: drains its inbox a frame at a time, steps the session
// and sends the replies, until the inbox closes. Runs on its own thread.
void run_responder_driver(std::shared_ptr<RoundCoordinator> responder);

}  // namespace fenra::edge::replication
