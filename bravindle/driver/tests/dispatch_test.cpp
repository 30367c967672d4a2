// Action dispatch: the outbound circuit breaker, the retry queues and frames lost to a
// disconnect, against real bounded interface channels and the core's clock under test control.

#include "../src/dispatch.hpp"

#include <gtest/gtest.h>

namespace bravindle::driver::test {
namespace {

using detail::CircuitPhase;
using detail::Dispatcher;
using detail::EventSink;
using detail::RegisteredInterface;

std::vector<std::uint8_t> data_frame(std::uint8_t tag) {
  std::vector<std::uint8_t> f(40, tag);
  f[0] = 0x00;  // a data packet
  return f;
}
std::vector<std::uint8_t> proof_frame() {
  std::vector<std::uint8_t> f(40, 0x77);
  f[0] = 0x03;
  return f;
}

struct Bench {
  explicit Bench(std::size_t channel_capacity, int interfaces = 1) {
    const auto start = std::chrono::steady_clock::now();
    driver.core.transport.clock.start = start;
    driver.core.transport.clock.now = [this, start] {
      return start + std::chrono::milliseconds(now_ms);
    };
    for (int i = 0; i < interfaces; ++i) {
      auto pair = interfaces::make_channel_pair(channel_capacity);
      NodeInterface desc;
      desc.name = "if" + std::to_string(i);
      desc.incoming = std::move(pair.incoming_rx);
      desc.outgoing = std::move(pair.outgoing_tx);
      outgoing.push_back(std::move(pair.outgoing_rx));
      keep_incoming.push_back(std::move(pair.incoming_tx));
      registry.push_back(std::make_unique<RegisteredInterface>(i, std::move(desc)));
    }
    auto [ctx, crx] = make_event_channel<NodeEvent>(64);
    auto [dtx, drx] = make_event_channel<NodeEvent>(64);
    control = std::move(crx);
    data = std::move(drx);
    sink.emplace(std::move(ctx), std::move(dtx), counters, dropped);
    std::vector<RegisteredInterface*> ptrs;
    for (auto& r : registry) ptrs.push_back(r.get());
    dispatcher.emplace(driver, ptrs, &*sink, driver_counters);
  }

  void send(std::vector<std::vector<std::uint8_t>> frames, InterfaceId to = 0) {
    NodeOutput out;
    for (auto& f : frames) out.actions.push_back(SendOnInterface{std::move(f), to, std::nullopt});
    dispatcher->dispatch(std::move(out));
  }
  std::vector<std::vector<std::uint8_t>> drain(std::size_t index = 0) {
    std::vector<std::vector<std::uint8_t>> got;
    std::optional<interfaces::OutgoingFrame> f;
    while (outgoing[index].try_recv(f) ==
           interfaces::Receiver<interfaces::OutgoingFrame>::Poll::Item) {
      got.push_back(f->bytes);
    }
    return got;
  }
  template <class E>
  std::vector<E> control_events() {
    std::vector<E> out;
    while (auto e = control.try_recv()) {
      if (const auto* v = std::get_if<E>(&*e)) out.push_back(*v);
    }
    return out;
  }
  const detail::CircuitState& circuit(InterfaceId id = 0) { return dispatcher->circuits().at(id); }

  std::uint64_t now_ms = 1000;
  NodeDriver driver;
  std::vector<std::unique_ptr<RegisteredInterface>> registry;
  std::vector<interfaces::OutgoingReceiver> outgoing;
  std::vector<interfaces::IncomingSender> keep_incoming;
  EventCounters counters;
  detail::DriverCounters driver_counters;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  EventReceiver<NodeEvent> control, data;
  std::optional<EventSink> sink;
  std::optional<Dispatcher> dispatcher;
};

TEST(OutboundCircuit, OpensAfterThreeRefusingDispatchesShedsThenProbesAndCloses) {
  Bench b(1);
  b.send({data_frame(1), data_frame(2)});  // the second finds the channel full
  b.send({data_frame(3)});
  EXPECT_EQ(b.circuit().state, CircuitPhase::Closed);
  EXPECT_EQ(b.circuit().consecutive_failures, 2u);
  b.send({data_frame(4)});
  EXPECT_EQ(b.circuit().state, CircuitPhase::Open);
  EXPECT_EQ(b.circuit().trips, 1u);
  EXPECT_EQ(b.circuit().cooldown_ms, 500u);
  auto congested = b.control_events<node_event::PeerCongested>();
  ASSERT_EQ(congested.size(), 1u);
  EXPECT_TRUE(congested[0].congested);
  EXPECT_TRUE(b.registry[0]->circuit_open.load());

  // Within the cooldown a data frame is shed before masking; a proof still goes to the queue.
  b.now_ms += 100;
  b.send({data_frame(5), proof_frame()});
  EXPECT_EQ(b.circuit().shed_packets, 1u);
  EXPECT_EQ(b.driver_counters.shed_total.load(), 1u);
  EXPECT_EQ(b.dispatcher->queued(0), 4u) << "frames 2, 3, 4 and the proof wait; 5 was shed";

  // After the cooldown, with the peer draining: exactly one probe passes, the next is shed.
  b.now_ms += 400;
  const auto first = b.drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], data_frame(1));
  b.send({data_frame(6), data_frame(7)});
  EXPECT_EQ(b.circuit().shed_packets, 2u) << "the second frame after the probe is shed";
  EXPECT_EQ(b.circuit().state, CircuitPhase::Open) << "the probe found the channel full again";
  EXPECT_EQ(b.circuit().cooldown_ms, 1000u);
  EXPECT_TRUE(b.control_events<node_event::PeerCongested>().empty())
      << "a circuit that never closed reports nothing";

  // Doubling stops at five minutes.
  for (int i = 0; i < 12; ++i) {
    b.now_ms += b.circuit().cooldown_ms;
    b.send({data_frame(8)});
  }
  EXPECT_EQ(b.circuit().cooldown_ms, 300000u);

  // A probe the interface accepts closes the circuit.
  b.now_ms += b.circuit().cooldown_ms;
  b.drain();
  b.dispatcher->purge(0);
  b.send({data_frame(9)});
  EXPECT_EQ(b.circuit().state, CircuitPhase::Closed);
  EXPECT_EQ(b.circuit().cooldown_ms, 500u);
  congested = b.control_events<node_event::PeerCongested>();
  ASSERT_EQ(congested.size(), 1u);
  EXPECT_FALSE(congested[0].congested);
  EXPECT_FALSE(b.registry[0]->circuit_open.load());
}

TEST(OutboundCircuit, ACleanDispatchResetsTheCountAndBroadcastsNeverTouchIt) {
  Bench b(1);
  NodeOutput broadcast;
  for (int i = 0; i < 5; ++i)
    broadcast.actions.push_back(Broadcast{std::nullopt, data_frame(1), {}, std::nullopt});
  b.dispatcher->dispatch(std::move(broadcast));
  EXPECT_TRUE(b.dispatcher->circuits().empty());

  b.drain();
  b.dispatcher->purge(0);
  b.send({data_frame(1), data_frame(2)});
  b.send({data_frame(3)});
  b.drain();
  b.dispatcher->purge(0);
  b.send({data_frame(4)});  // accepted: the count starts again
  EXPECT_EQ(b.circuit().consecutive_failures, 0u);
  b.send({data_frame(5)});
  b.send({data_frame(6)});
  EXPECT_EQ(b.circuit().state, CircuitPhase::Closed);
  b.send({data_frame(7)});
  EXPECT_EQ(b.circuit().state, CircuitPhase::Open);
}

TEST(RetryQueue, KeepsTheNewestAtItsCapAndReleasesInOrder) {
  Bench b(1);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 1026; ++i) {
    auto f = data_frame(0);
    f[1] = static_cast<std::uint8_t>(i & 0xFF);
    f[2] = static_cast<std::uint8_t>(i >> 8);
    frames.push_back(f);
  }
  b.send(frames);  // the first is taken, 1025 are refused
  EXPECT_EQ(b.dispatcher->queued(0), 1024u);
  EXPECT_EQ(b.driver_counters.retry_drops_total.load(), 1u);
  EXPECT_EQ(b.driver_counters.retry_queued_total.load(), 1024u);

  ASSERT_EQ(b.drain().size(), 1u);
  b.dispatcher->release_due_frames();
  const auto next = b.drain();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], frames[2]) << "the oldest parked frame (frames[1]) was dropped at the cap";
  EXPECT_EQ(b.dispatcher->queued(0), 1023u);
}

// The loop holds its intake while frames wait for a peer still judged draining (circuit closed),
// and not for one whose circuit opened: that peer's frames must not stall the other paths.
TEST(RetryQueue, BackloggedOnlyWhileTheWaitingPeersCircuitIsClosed) {
  Bench b(2, 2);
  EXPECT_FALSE(b.dispatcher->backlogged());
  b.send({data_frame(1), data_frame(2), data_frame(3)});
  EXPECT_EQ(b.dispatcher->queued(0), 1u);
  EXPECT_TRUE(b.dispatcher->backlogged()) << "one frame waits for a peer that drains";
  b.send({data_frame(4)}, 1);
  EXPECT_TRUE(b.dispatcher->backlogged()) << "a clean dispatch elsewhere does not clear it";

  // Drained and offered again: nothing waits.
  EXPECT_EQ(b.drain(0).size(), 2u);
  b.dispatcher->release_due_frames();
  EXPECT_FALSE(b.dispatcher->backlogged());
  b.drain(0);
  b.send({data_frame(4)});
  EXPECT_EQ(b.circuit().consecutive_failures, 0u) << "the next clean dispatch resets the count";
  b.drain(0);

  // A peer that stops draining: three refusing dispatches open its circuit; its frames still
  // wait, but the intake is no longer held for them.
  b.send({data_frame(5), data_frame(6), data_frame(7)});
  b.send({data_frame(8)});
  EXPECT_TRUE(b.dispatcher->backlogged());
  b.send({data_frame(9)});
  ASSERT_EQ(b.circuit().state, CircuitPhase::Open);
  EXPECT_GT(b.dispatcher->queued(0), 0u);
  EXPECT_FALSE(b.dispatcher->backlogged());
}

TEST(DispatchLoss, FramesForAGoneInterfaceAreReportedOncePerInterface) {
  Bench b(4, 2);
  b.outgoing[1].reset();  // interface 1's task is gone
  b.send({data_frame(1), data_frame(2), data_frame(3)}, 1);
  b.send({data_frame(4)}, 0);
  const auto lost = b.control_events<node_event::FramesDropped>();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].interface_index, 1u);
  EXPECT_EQ(lost[0].count, 3u);
  EXPECT_EQ(lost[0].reason, node_event::FrameDropReason::DispatchDisconnected);
  EXPECT_EQ(b.dispatcher->queued(1), 0u) << "lost frames are never retried";
  EXPECT_EQ(b.drain(0).size(), 1u);
}

// The processor is shown the batch's events; what it returns goes out like the core's own output
// (its frames to the interfaces, its events to the host) without being shown to it again, and
// its deadline pulls the loop's wake-up in.
TEST(DispatchProcessor, ItsOutputIsDispatchedOnceAndItsDeadlineComesBack) {
  struct Echo : CoreProcessor {
    NodeOutput on_event(StdNodeCore&, const NodeEvent& e) override {
      seen.push_back(event_type_name(e));
      NodeOutput out;
      out.next_deadline_ms = 1007;
      out.actions.push_back(SendOnInterface{data_frame(0x42), 0, std::nullopt});
      out.events.emplace_back(node_event::PeerCongested{9, true, 0});
      return out;
    }
    NodeOutput on_tick(StdNodeCore&, std::uint64_t) override { return {}; }
    std::vector<std::string> seen;
  };
  Bench b(8);
  b.now_ms = 1000;
  auto echo = std::make_unique<Echo>();
  Echo* raw = echo.get();
  detail::ProcessorRegistry registry{std::move(echo)};
  b.dispatcher->set_processor(&registry);
  NodeOutput out;
  out.events.emplace_back(node_event::InterfaceDown{3});
  const auto delay = b.dispatcher->dispatch(std::move(out));
  EXPECT_EQ(raw->seen, std::vector<std::string>{"InterfaceDown"});
  EXPECT_EQ(delay, 7u);
  EXPECT_EQ(b.drain(0).size(), 1u);
  std::vector<std::string> delivered;
  while (auto e = b.control.try_recv()) delivered.push_back(event_type_name(*e));
  EXPECT_EQ(delivered, (std::vector<std::string>{"InterfaceDown", "PeerCongested"}));
}

}  // namespace
}  // namespace bravindle::driver::test
