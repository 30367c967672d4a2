// Two edges, each under its own run loop, joined by an in-process transport pair: a first
// contact answered with the answering node's key, an event admitted by the other edge, and the
// order in which a run loop stops.

#include "fenra/edge/run_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "edge_test_support.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/edge/frame_router/router.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/outbound_queue_op.hpp"
#include "fenra/testing/eventually.hpp"

namespace fenra::edge {
namespace {

using testing::Backend;
namespace json = base::json;

struct Peer {
  std::unique_ptr<testing::Store> store;
  testing::Node node;
  std::shared_ptr<testing::InProcessTransport> transport;
  std::optional<Edge> edge;
};

Peer make_peer(Backend backend, std::uint8_t seed) {
  Peer peer;
  peer.store = testing::open_store(backend);
  peer.node = testing::make_node(seed, *peer.store->directory);
  peer.transport = std::make_shared<testing::InProcessTransport>("inproc");
  peer.edge.emplace(EdgeBuilder()
                        .transport(peer.transport)
                        .directory(peer.store->directory)
                        .outbound_queue(peer.store->queue)
                        .local_signer(peer.node.signer)
                        .own_key_record(peer.node.record)
                        .build());
  return peer;
}

TEST(TwoEdges, FirstContactIsAnsweredAndAnEventOfOneIsAdmittedByTheOther) {
  base::log::Capture quiet;
  Peer a = make_peer(Backend::Memory, 51);
  Peer b = make_peer(Backend::Sqlite, 53);
  a.transport->connect(b.node.key_id, b.transport);
  b.transport->connect(a.node.key_id, a.transport);
  b.edge->register_opaque_handler(
      7, [](const records::OpaqueRequestWire& request, std::string_view sender) {
        OpaqueAnswer answer{200, request.payload};
        std::reverse(answer.payload.begin(), answer.payload.end());
        answer.payload.insert(answer.payload.end(), sender.begin(), sender.begin() + 2);
        return answer;
      });
  auto events = std::make_shared<EventStream<OpaqueEventItem>>();
  b.edge->add_opaque_subscriber(5, events);

  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  std::jthread run_a([&] { run_edge(*a.edge, shutdown.subscribe(), runtime); });
  std::jthread run_b([&] { run_edge(*b.edge, shutdown.subscribe(), runtime); });

  // A asks B, whom it has never met, carrying its own key record.
  records::OpaqueRequestWire body;
  body.kind = 7;
  body.payload = {1, 2, 3};
  body.key_record = a.node.record;
  const auto bytes =
      build_signed_envelope(a.edge->signers(),
                            {b.node.key_id, records::MessageType::OpaqueRequest,
                             codecs::opaque_request_value(body), std::nullopt, std::nullopt},
                            a.edge->config().max_body_bytes);
  const auto [sent, digest] = reread_own_envelope(bytes);
  OneShot<OpaqueReply> answer;
  a.edge->register_opaque_waiter(digest, {b.node.key_id, "inproc", answer});
  a.transport->send(b.node.key_id, bytes);

  const std::optional<OpaqueReply> reply = answer.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(reply) << "no answer";
  EXPECT_EQ(reply->response.status, 200);
  EXPECT_EQ(reply->response.payload,
            (std::vector<std::uint8_t>{3, 2, 1, std::uint8_t(a.node.key_id[0]),
                                       std::uint8_t(a.node.key_id[1])}));
  // B admitted A's key at first contact; A admitted B's from the answer's introductions.
  EXPECT_EQ(b.edge->metrics().first_contact_outcomes.get("first_contact_admitted"), 1u);
  EXPECT_EQ(reply->introductions.keys_admitted, std::vector<std::string>{b.node.key_id});
  EXPECT_TRUE(b.store->directory->lookup_public_key(a.node.key_id));
  EXPECT_TRUE(a.store->directory->lookup_public_key(b.node.key_id));

  // Now an event signed by A is admitted by B and reaches B's subscriber of its kind.
  const auto event = build_signed_envelope(
      a.edge->signers(),
      {b.node.key_id, records::MessageType::OpaqueEvent,
       json::parse(R"({"kind":5,"payload":[9,8]})"), std::nullopt, std::nullopt},
      a.edge->config().max_body_bytes);
  a.transport->send(b.node.key_id, event);
  const auto item = events->next(std::chrono::seconds(20));
  ASSERT_TRUE(item) << "no event";
  EXPECT_EQ(item->sender_key_id, a.node.key_id);
  EXPECT_EQ(item->payload, (std::vector<std::uint8_t>{9, 8}));
  EXPECT_EQ(b.edge->metrics().envelopes_received_total.get("OpaqueEvent"), 1u);

  shutdown.send();
  run_a.join();
  run_b.join();
}

// A registry whose owner-binding carve-out takes every un-attributed FRPL frame it is offered.
class BracketRegistry final : public ReplicationRegistry {
 public:
  BracketRegistry() { routes_.install_owner_binding_carve_out(rung_); }
  frame_router::FrameRoutes& frame_routes() override { return routes_; }

  struct Rung final : frame_router::OwnerBindingRung {
    bool handle(const InboundFrame&) override {
      ++consumed;
      return true;
    }
    std::atomic<int> consumed{0};
  };
  std::shared_ptr<Rung> rung_ = std::make_shared<Rung>();
  frame_router::FrameRoutes routes_;
};

class Rules final : public BlackholeRuleStore {
 public:
  std::uint64_t drop_expired(base::Instant) override {
    ++calls;
    return 0;
  }
  std::atomic<int> calls{0};
};

// A mesh-like transport that holds blackhole rules.
class RuleTransport final : public EdgeTransport, public BlackholeCapable {
 public:
  std::string transport_id() const override { return "mesh"; }
  void listen(InboundSender sender, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    (void)sender;
  }
  SendOutcome send(std::string_view, std::span<const std::uint8_t>) override { return {}; }
  std::shared_ptr<BlackholeRuleStore> blackhole_rules() const override { return rules; }
  std::shared_ptr<Rules> rules = std::make_shared<Rules>();
};

TEST(RunLoop, RoutesThroughTheRegistryAndStopsInOrder) {
  std::optional<base::log::Capture> quiet(std::in_place);
  const auto store = testing::open_store(Backend::Memory);
  const testing::Node node = testing::make_node(61, *store->directory);
  auto inproc = std::make_shared<testing::InProcessTransport>("inproc");
  auto mesh = std::make_shared<RuleTransport>();
  EdgeConfig config = EdgeConfig::defaults();
  config.outbound.poll_interval = std::chrono::milliseconds(20);
  const Edge edge = EdgeBuilder()
                        .transport(inproc)
                        .transport(mesh)
                        .config(config)
                        .directory(store->directory)
                        .outbound_queue(store->queue)
                        .local_signer(node.signer)
                        .build();
  auto registry = std::make_shared<BracketRegistry>();
  edge.replication_registry().install(registry);
  quiet.reset();
  base::log::Capture capture;

  engine::Runtime runtime({.worker_threads = 1});
  ShutdownSender shutdown;
  std::jthread loop([&] { run_edge(edge, shutdown.subscribe(), runtime); });
  inproc->inject(frame_router::encode_frame(1, R"({"type":"deliver","kind":"attestation","envelopes":[]})"));
  inproc->inject({'{', '}'});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (edge.metrics().verify_failures_total.sum() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The replication frame never reached the pipeline; the other one did.
  EXPECT_EQ(registry->rung_->consumed.load(), 1);
  EXPECT_EQ(edge.metrics().transport_bytes_in_total.get("inproc"), 2u);
  EXPECT_TRUE(edge.serving_since());
  // The pruner ran its first pass at once.
  while (mesh->rules->calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(mesh->rules->calls.load(), 1);

  // Dropping the sender without sending stops the loop like a sent value.
  { ShutdownSender gone = std::move(shutdown); }
  loop.join();
  std::vector<std::string> order;
  for (const auto& event : capture.events()) {
    if (event.message == "edge: shutdown signal received" ||
        event.message == "dispatcher: shutdown signal received" ||
        event.message == "blackhole pruner: shutdown" ||
        event.message == "edge: transport listeners stopped; run() returning") {
      order.push_back(event.message);
    }
  }
  // Each long-lived task holds its own clone of the signal and may see it first; the loop
  // reports it once, and its last word comes after every tracked task has ended.
  ASSERT_EQ(order.size(), 4u) << ::testing::PrintToString(order);
  EXPECT_EQ(std::count(order.begin(), order.end(), "edge: shutdown signal received"), 1);
  EXPECT_EQ(order.back(), "edge: transport listeners stopped; run() returning");
}

TEST(RunLoop, NoPrunerWithoutAStoreOrWithIntervalZero) {
  base::log::Capture capture;
  auto rules = std::make_shared<Rules>();
  ShutdownSender shutdown;
  run_blackhole_pruner(rules, shutdown.subscribe(), 0, {});
  EXPECT_EQ(rules->calls.load(), 0);
  EXPECT_TRUE(capture.events().empty());
}

// Intervals too long for the clock's own count (the largest configurable, and one whose
// milliseconds would wrap) still run their first pass at once and then wait for the signal; none
// of them ends unrun as an interval of 0 does, or prunes again early.
TEST(RunLoop, APrunerOfAnyLongIntervalRunsItsFirstPassAndWaits) {
  for (const std::uint64_t interval :
       {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{18'446'744'073'709'552}}) {
    SCOPED_TRACE(interval);
    base::log::Capture capture;
    auto rules = std::make_shared<Rules>();
    ShutdownSender shutdown;
    std::jthread pruner([&](std::stop_token stop) {
      run_blackhole_pruner(rules, shutdown.subscribe(), interval, stop);
    });
    EXPECT_TRUE(test_support::eventually([&] { return rules->calls.load() >= 1; }));
    shutdown.send();
    pruner.join();
    EXPECT_EQ(rules->calls.load(), 1);
    int shut = 0;
    for (const auto& event : capture.events())
      shut += event.message == "blackhole pruner: shutdown";
    EXPECT_EQ(shut, 1);
  }
}

// After a stall longer than several periods, exactly one removal runs for the missed ticks,
// at the next point of the grid.
TEST(RunLoop, PrunerSkipsMissedTicks) {
  static constexpr std::chrono::milliseconds kPeriod{250};
  class Stalling final : public BlackholeRuleStore {
   public:
    std::uint64_t drop_expired(base::Instant) override {
      std::size_t n = 0;
      {
        std::lock_guard lock(mutex);
        calls.push_back(std::chrono::steady_clock::now());
        n = calls.size();
      }
      if (n == 1) std::this_thread::sleep_for(kPeriod * 33 / 10);
      return 2;
    }
    std::size_t count() {
      std::lock_guard lock(mutex);
      return calls.size();
    }
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> calls;
  };
  base::log::Capture capture;
  auto store = std::make_shared<Stalling>();
  ShutdownSender shutdown;
  std::jthread pruner([&](std::stop_token stop) {
    run_blackhole_pruner(store, shutdown.subscribe(), kPeriod, stop);
  });
  // The first pass at 0 stalls until 3.3 periods; the next grid point is 4 periods.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (store->count() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  shutdown.send();
  pruner.join();
  ASSERT_GE(store->calls.size(), 2u);
  // Catch-up ticks would run at once when the stall ends, at 3.3 periods.
  EXPECT_GE(store->calls[1] - store->calls[0], 4 * kPeriod - std::chrono::milliseconds(20))
      << "a missed tick was caught up";
  for (std::size_t i = 2; i < store->calls.size(); ++i) {
    EXPECT_GE(store->calls[i] - store->calls[i - 1], kPeriod - std::chrono::milliseconds(20));
  }
  int dropped = 0;
  for (const auto& event : capture.events()) {
    dropped += event.message == "blackhole pruner: dropped expired rules";
  }
  EXPECT_EQ(dropped, static_cast<int>(store->calls.size()));
}

// The outbound dispatcher drains the durable queue through the first transport: a row to a
// reachable peer is delivered, one the transport cannot reach goes back to pending with the
// transport's failure recorded.
TEST(OutboundWorkers, DispatcherSendsQueuedRowsAndRecordsFailures) {
  std::optional<base::log::Capture> quiet(std::in_place);
  Peer a = make_peer(Backend::Sqlite, 65);
  // The queue's rows name keys the directory holds.
  const auto elsewhere = testing::open_store(Backend::Memory);
  const testing::Node reachable = testing::make_node(67, *elsewhere->directory);
  const testing::Node unreachable = testing::make_node(69, *elsewhere->directory);
  a.store->directory->put_public_key(reachable.record);
  a.store->directory->put_public_key(unreachable.record);
  auto peer = std::make_shared<testing::InProcessTransport>("inproc");
  a.transport->connect(reachable.key_id, peer);
  const auto enqueue = [&](std::string destination) {
    const auto bytes = build_signed_envelope(
        a.edge->signers(),
        {destination, records::MessageType::OpaqueEvent, json::parse(R"({"kind":1,"payload":[]})"),
         std::nullopt, std::nullopt},
        1 << 22);
    const auto [envelope, digest] = reread_own_envelope(bytes);
    records::outbound_queue_op::EnqueueOutbound row;
    row.sender_key_id = a.node.key_id;
    row.destination_key_id = destination;
    row.message_type = "OpaqueEvent";
    row.edge_schema_version = "v2_0_0";
    row.envelope_bytes = bytes;
    row.body_sha256 = digest;
    row.body_size_bytes = static_cast<std::int32_t>(envelope.body.size());
    row.max_attempts = 5;
    row.ttl_seconds = 3600;
    row.initial_next_attempt_after = base::Instant{0, 0};
    return a.store->queue->enqueue_outbound(row);
  };
  const std::string delivered = enqueue(reachable.key_id);
  const std::string failed = enqueue(unreachable.key_id);

  ShutdownSender shutdown;
  auto [dispatcher, sweeper] = spawn_outbound_workers(*a.edge, shutdown.subscribe());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto status = [&](const std::string& id) {
    return a.store->queue->outbound_status(id)->status;
  };
  while ((status(delivered) != records::OutboundStatus::Delivered ||
          status(failed) != records::OutboundStatus::Pending ||
          !a.store->queue->outbound_status(failed)->last_error_class) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status(delivered), records::OutboundStatus::Delivered);
  const auto row = a.store->queue->outbound_status(failed);
  EXPECT_EQ(row->status, records::OutboundStatus::Pending);
  EXPECT_EQ(row->last_error_class, "unreachable");
  EXPECT_EQ(row->last_error_detail, "destination unreachable: " + unreachable.key_id);
  EXPECT_EQ(a.edge->metrics().envelopes_sent_total.get("OpaqueEvent"), 1u);
  shutdown.send();
  dispatcher.join();
  sweeper.join();
}

// A listener blocked on a full channel does not keep the loop from stopping.
TEST(InboundChannel, ASenderWaitingForRoomIsReleasedWhenTheReceiverCloses) {
  InboundChannel channel(1);
  const InboundSender sender = channel.sender();
  EXPECT_TRUE(sender.send({{'a'}, "t", std::nullopt, std::nullopt}));
  std::atomic<bool> returned{false};
  bool accepted = true;
  std::jthread blocked([&] {
    accepted = sender.send({{'b'}, "t", std::nullopt, std::nullopt});
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());  // waiting for room
  channel.close_receiver();
  blocked.join();
  EXPECT_FALSE(accepted);
}

// With frames and the signal both ready, each wait draws which comes first: a flood of frames
// cannot hold the signal back for long.
TEST(InboundChannel, TheShutdownSignalIsNotStarvedByFrames) {
  InboundChannel channel(64);
  const InboundSender sender = channel.sender();
  for (int i = 0; i < 64; ++i) sender.send({{'x'}, "t", std::nullopt, std::nullopt});
  ShutdownSender shutdown;
  const ShutdownReceiver receiver = shutdown.subscribe();
  shutdown.send();
  int frames_first = 0;
  while (channel.receive_or_shutdown(receiver).wake == InboundChannel::Wake::Frame) ++frames_first;
  EXPECT_LT(frames_first, 64);
}

TEST(ReceiveLoop, TakesEveryQueuedFrameThenEndsWhenTheChannelCloses) {
  std::optional<base::log::Capture> quiet(std::in_place);
  const auto store = testing::open_store(Backend::Memory);
  const testing::Node node = testing::make_node(63, *store->directory);
  const Edge edge = EdgeBuilder()
                        .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                        .directory(store->directory)
                        .outbound_queue(store->queue)
                        .local_signer(node.signer)
                        .build();
  InboundChannel channel(4);
  {
    const InboundSender sender = channel.sender();
    for (int i = 0; i < 3; ++i) sender.send({{'x'}, "inproc", std::nullopt, std::nullopt});
  }
  run_receive_loop(edge, channel);
  EXPECT_EQ(edge.metrics().verify_failures_total.get("schema_invalid"), 3u);
  EXPECT_TRUE(channel.closed_and_empty());
}

}  // namespace
}  // namespace fenra::edge
