/*
 * Drives a TransmitGate by hand through queueing, jitter, holds, flow control and its ledger of
 * sent frames, with no real clock, timer or port. A frame goes in through enqueue, step hands it
 * out once nothing holds the gate, and write_done or write_failed reports what became of it. The
 * tests pass in the time and call the timer and answer hooks themselves, in the order an event
 * loop would. Results are read from the queue, the deadlines, the shared InterfaceStatus counters
 * and the captured log events.
 */
#include "bravindle/std/rnode_gate.hpp"

#include <gtest/gtest.h>

#include "bravindle/std/framing.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace flog = fenra::base::log;

// The test's clock: instants are milliseconds after an arbitrary origin.
MonoTime at(std::int64_t ms) { return MonoTime(std::chrono::milliseconds(ms)); }

// The default jitter index 1 draws no jitter, so a first frame can go at once; the jitter test
// passes 0 instead.
GateRadio radio(std::uint8_t sf = 7, std::uint32_t bw = 125'000, std::uint8_t jitter_arm = 1,
                bool flow_control = false) {
  GateRadio r;
  r.bandwidth = bw;
  r.spreading_factor = sf;
  r.coding_rate = 5;
  r.jitter_arm = jitter_arm;
  r.flow_control = flow_control;
  return r;
}

TxJitterState slots(std::uint64_t slot_ms) {
  TxJitterState j;
  j.slot_ms = slot_ms;
  return j;
}

OutgoingFrame frame(std::uint8_t tag, bool priority = false, std::size_t len = 10) {
  Bytes b(len, tag);
  return {b, priority};
}

// The tags used here stay far below the bytes that need escaping, so the first payload byte is
// always at index 2.
std::uint8_t tag_of(const SendQueueEntry& e) { return e.encoded[2]; }  // C0 00 <first byte>

// Returns the first match as a pointer into `events`, so callers keep the captured list in a
// variable of their own while they use it.
const flog::Event* find_event(const std::vector<flog::Event>& events, const std::string& message) {
  for (const auto& e : events) {
    if (e.message == message) return &e;
  }
  return nullptr;
}

std::optional<std::string> field(const flog::Event& e, const std::string& name) {
  for (const auto& f : e.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

class GateTest : public ::testing::Test {
 protected:
  // The log level is global. Trace level lets the capture see the queue messages, and the
  // destructor sets it back to info for later tests.
  GateTest() { flog::set_level(flog::Level::kTrace); }
  ~GateTest() override { flog::set_level(flog::Level::kInfo); }
  flog::Capture capture_;
  std::shared_ptr<InterfaceStatus> status_ = std::make_shared<InterfaceStatus>();
};

TEST_F(GateTest, PriorityLaneQueueLimitAndRehand) {
  TransmitGate gate("rnode0", radio(), slots(24), status_);
  for (std::uint8_t t : {1, 11, 12, 13, 14, 15}) gate.enqueue(frame(t, t == 1), at(0));
  gate.enqueue(frame(2, true), at(0));
  gate.enqueue(frame(3, true), at(0));
  gate.enqueue(frame(4, true), at(0));  // behind three priority frames and five normal ones
  std::vector<std::uint8_t> order;
  for (const auto& e : gate.queue()) order.push_back(tag_of(e));
  // Priority frames keep their order among themselves and go before all normal ones, so frame 4
  // lands at index 3, as the message says.
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 2, 3, 4, 11, 12, 13, 14, 15}));
  EXPECT_FALSE(capture_.lines().empty());
  bool saw_insert_at_3 = false;
  for (const auto& e : capture_.events()) {
    saw_insert_at_3 |= e.message == "rnode0: send queue: 9 packets (priority insert at 3)";
  }
  EXPECT_TRUE(saw_insert_at_3);
  EXPECT_EQ(gate.queue()[0].encoded, (Bytes{0xC0, 0x00, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0xC0}));

  while (gate.queue().size() < TransmitGate::kQueueLimit) gate.enqueue(frame(20), at(0));
  gate.enqueue(frame(21, false, 3), at(0));  // the 65th: the head (a priority frame) goes
  EXPECT_EQ(gate.queue().size(), TransmitGate::kQueueLimit);
  EXPECT_EQ(tag_of(gate.queue().front()), 2);
  EXPECT_EQ(tag_of(gate.queue().back()), 21);
  EXPECT_EQ(status_->dropped_frames.load(), 1u);
  // Counts the 10 bytes of the frame that was dropped, not the 3 of the new one.
  EXPECT_EQ(status_->dropped_bytes.load(), 10u);
  const auto dropped_events = capture_.events();
  const auto* drop = find_event(dropped_events, "RNODE_TX_QUEUE_DROP");
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(drop->level, flog::Level::kWarn);
  EXPECT_EQ(field(*drop, "reason"), std::optional<std::string>("queue_full"));
  // The depth is taken after the head has gone and before the new frame is added: 64 - 1.
  EXPECT_EQ(field(*drop, "depth"), std::optional<std::string>("63"));
  EXPECT_EQ(field(*drop, "len"), std::optional<std::string>("10"));

  // A re-handed entry goes to the very head, past the limit and the priority lane.
  SendQueueEntry again;
  kiss_encode(0x00, Bytes{9}, again.encoded);
  again.raw_length = 1;
  again.rehanded = true;
  // The queue holds 65 entries until step takes this one, which brings it back to 64.
  gate.rehand(std::move(again));
  const auto first = gate.step(at(0));  // no jitter under rule 2: clear to send at once
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->rehanded);
  EXPECT_EQ(gate.queue().size(), TransmitGate::kQueueLimit);

  // A failed write puts the entry back for the drain, which counts the whole queue.
  gate.write_failed(*first);
  gate.drain("serial_write_error");
  EXPECT_TRUE(gate.queue().empty());
  // The 64 queued entries and the one put back, on top of the earlier drop.
  EXPECT_EQ(status_->dropped_frames.load(), 1u + 65);
  const auto events = capture_.events();
  const auto* drained = &events.back();
  EXPECT_EQ(field(*drained, "frames"), std::optional<std::string>("65"));
  EXPECT_EQ(field(*drained, "reason"), std::optional<std::string>("serial_write_error"));
  gate.drain("serial_eof");  // an empty queue logs nothing
  EXPECT_EQ(capture_.events().size(), events.size());
}

TEST_F(GateTest, AcquisitionJitterThenHoldsSpaceABurst) {
  TransmitGate gate("rnode0", radio(7, 125'000, 0), slots(24), status_);
  gate.enqueue(frame(1), at(0));
  ASSERT_TRUE(gate.transmit_deadline());
  // The wait is fixed when the first frame is queued: 2 to 15 slots of 24 ms.
  const auto jitter = *gate.transmit_deadline() - at(0);
  EXPECT_GE(jitter, 48ms);
  EXPECT_LE(jitter, 360ms);
  EXPECT_FALSE(gate.step(at(0)));  // waits for the jitter
  gate.on_transmit_timer();
  EXPECT_EQ(gate.jitter().draw_ms, 0u);        // the wait used the whole draw
  gate.enqueue(frame(2), at(jitter.count()));  // no timer and nothing left to draw
  EXPECT_TRUE(gate.clear_to_send());
  bool continuation = false;
  for (const auto& e : capture_.events()) {
    continuation |= e.message == "rnode0: send queue: 2 packets (burst continuation)";
  }
  EXPECT_TRUE(continuation);

  const std::int64_t t1 = jitter.count();
  auto a = gate.step(at(t1));
  ASSERT_TRUE(a);
  EXPECT_EQ(tag_of(*a), 1);
  // False means that no ready query is needed, as flow control is off.
  EXPECT_FALSE(gate.write_done(std::move(*a), at(t1), 1'000));
  EXPECT_EQ(status_->tx_bytes.load(), 10u);
  // 58 ms airtime + 48 ms for two slots + 312 ms for 13 slots, counted from the write.
  EXPECT_EQ(gate.transmit_deadline(), at(t1 + 418));  // the hold of a 10-byte frame
  EXPECT_FALSE(gate.step(at(t1 + 100)));
  gate.on_ready_answer();  // ignored without flow control
  EXPECT_FALSE(gate.step(at(t1 + 200)));
  gate.on_transmit_timer();
  auto b = gate.step(at(t1 + 418));
  ASSERT_TRUE(b);
  EXPECT_EQ(tag_of(*b), 2);
  gate.write_done(std::move(*b), at(t1 + 418), 1'418);
  gate.on_transmit_timer();
  // Nothing left: the burst ends and the next frame draws a fresh jitter.
  EXPECT_FALSE(gate.step(at(t1 + 836)));
  // Finding the queue empty after the hold is what ends the burst, so step has to run once more
  // after the last frame.
  EXPECT_TRUE(gate.jitter().new_frame);
  gate.enqueue(frame(3), at(t1 + 900));
  EXPECT_TRUE(gate.jitter().fresh);
  EXPECT_TRUE(gate.transmit_deadline());
  EXPECT_FALSE(gate.clear_to_send());
}

TEST_F(GateTest, FlowControlReadyQueriesBackOffAndGatedWarnings) {
  TransmitGate gate("rnode0", radio(8, 125'000, 1, true), slots(24), status_);
  EXPECT_EQ(gate.base_backoff_ms(), 1300u);  // 4,064,000 / 3,125 bit/s
  gate.enqueue(frame(1), at(0));
  auto a = gate.step(at(0));
  ASSERT_TRUE(a);
  // With flow control on, write_done returns true: the caller has to send the query and report it
  // with ready_query_written, which starts the answer deadline.
  ASSERT_TRUE(gate.write_done(std::move(*a), at(0), 0));  // a ready query goes out at once
  gate.ready_query_written(at(0));
  EXPECT_FALSE(gate.device_ready());
  EXPECT_EQ(gate.ready_query_deadline(), at(1300));
  gate.ready_query_rearm(at(1300));
  // The first wait is the base of 1300 ms; the repeats come 2000 ms apart and grow no further.
  EXPECT_EQ(gate.ready_query_deadline(), at(3300));
  gate.ready_query_rearm(at(3300));
  EXPECT_EQ(gate.ready_query_deadline(), at(5300));

  gate.enqueue(frame(2), at(10));
  EXPECT_FALSE(gate.step(at(10)));
  // 2000 ms after frame 2 began to wait at 10. The next warning follows 10,000 ms after the first.
  EXPECT_EQ(gate.gated_warning_deadline(), at(2010));
  gate.on_transmit_timer();  // the hold is over, but the device has not answered
  EXPECT_FALSE(gate.step(at(600)));
  gate.on_gated_warning_timer(at(2010));
  EXPECT_EQ(gate.gated_warning_deadline(), at(12'010));
  const auto gated_events = capture_.events();
  const auto* gated = find_event(gated_events, "RNODE_TX_GATED");
  ASSERT_NE(gated, nullptr);
  EXPECT_EQ(field(*gated, "held_ms"), std::optional<std::string>("2000"));
  EXPECT_EQ(field(*gated, "depth"), std::optional<std::string>("1"));

  // The hold ended earlier, so this answer was the last thing in the way. It also cancels the
  // query deadline.
  gate.on_ready_answer();
  EXPECT_FALSE(gate.ready_query_deadline());
  auto b = gate.step(at(2500));
  ASSERT_TRUE(b);
  EXPECT_EQ(tag_of(*b), 2);
  const auto released_events = capture_.events();
  const auto* released = find_event(released_events, "RNODE_TX_RELEASED");
  ASSERT_NE(released, nullptr);
  // 2500 - 10: the wait counts from when the frame was held, not from the warning.
  EXPECT_EQ(field(*released, "held_ms"), std::optional<std::string>("2490"));
  EXPECT_FALSE(gate.gated_warning_deadline());

  // A short wait with no warning is released silently.
  gate.write_done(std::move(*b), at(2500), 0);
  gate.ready_query_written(at(2500));
  EXPECT_EQ(gate.ready_query_deadline(), at(3800));  // back to the base backoff
  gate.enqueue(frame(3), at(2600));
  EXPECT_FALSE(gate.step(at(2600)));
  // Both the answer and the end of the hold are needed before frame 3 may go. Its wait of 400 ms
  // is far below the 2000 ms that bring a warning.
  gate.on_ready_answer();
  gate.on_transmit_timer();
  EXPECT_TRUE(gate.step(at(3000)));
  int releases = 0;
  for (const auto& e : capture_.events()) releases += e.message == "RNODE_TX_RELEASED";
  EXPECT_EQ(releases, 1);
}

TEST_F(GateTest, HoldFiguresAndLedger) {
  TransmitGate gate("rnode0", radio(), slots(24), status_);
  const auto h = gate.hold_of(10);  // no device figures
  EXPECT_EQ(h.airtime_ms, 58u);
  EXPECT_EQ(h.difs_ms, 48u);
  EXPECT_EQ(h.cw_ms, 312u);
  EXPECT_EQ(h.held_ms, 418u);

  TransmitGate fast("rnode1", radio(7, 500'000), slots(1), status_);
  fast.figures().slot_ms = 1;
  fast.figures().cw_max = 1;
  // The contention part is (cw_max - 1) slots, so a cw_max of 1 gives 0.
  const auto f = fast.hold_of(1);
  EXPECT_EQ(f.airtime_ms, 29u);
  EXPECT_EQ(f.difs_ms, 2u);
  EXPECT_EQ(f.cw_ms, 0u);
  EXPECT_EQ(f.held_ms, 50u);  // 31 raised to 50
  // A cw_max of 0 also adds nothing and does not wrap below zero: 29 + 7 = 36, raised to 50.
  fast.figures().cw_max = 0;
  fast.figures().difs_ms = 7;
  EXPECT_EQ(fast.hold_of(1).held_ms, 50u);
  fast.figures().slot_ms = 30;
  fast.figures().cw_max = 3;
  // The reported 7 ms replaces the two slots, and (3 - 1) * 30 is 60, so the hold is 96 ms.
  EXPECT_EQ(fast.hold_of(1).held_ms, 29u + 7 + 60);

  // Sends one frame from start to finish. The timer call ends the hold of the frame before,
  // without which step would return nothing.
  auto send_one = [&](std::uint8_t tag, std::int64_t t) {
    gate.enqueue(frame(tag), at(t));
    gate.on_transmit_timer();
    auto e = gate.step(at(t));
    ASSERT_TRUE(e);
    gate.write_done(std::move(*e), at(t), 5'000 + t);
  };
  send_one(1, 0);
  EXPECT_TRUE(gate.ledger().empty());  // no channel-time report yet
  gate.figures().channel_time_valid = true;
  gate.figures().airtime_short = 120;
  gate.figures().airtime_long = 45;
  // Eight frames, 2 to 9, fill the ledger exactly; frame 1 left no record.
  for (std::uint8_t i = 2; i <= 9; ++i) send_one(i, 1000 * i);
  ASSERT_EQ(gate.ledger().size(), TransmitGate::kLedgerLimit);
  const auto& r = gate.ledger().front();
  EXPECT_EQ(r.frame[2], 2);
  EXPECT_EQ(r.raw_length, 10u);
  EXPECT_EQ(r.hold_ms, 418u);
  // Frame 2 was written at 2000 with a hold of 418 ms; it counts as late 1000 ms after that.
  EXPECT_EQ(r.decide_after, at(2418));
  EXPECT_EQ(r.late_after, at(3418));
  EXPECT_EQ(r.handover_t, 7'000u);
  EXPECT_EQ(r.expected_delta, 39);  // 58 ms * 10,000 / 15,000, rounded up
  EXPECT_EQ(r.short_before, 120);
  EXPECT_EQ(r.short_now, 120);
  EXPECT_EQ(r.long_now, 45);
  send_one(10, 10'000);  // the ninth record pushes the oldest out
  EXPECT_EQ(gate.ledger().front().frame[2], 3);
  // A record pushed out before a verdict is logged as undecided. The 34 spaces are part of the
  // message, which find_event compares in full.
  const std::string no_chtm = "LORA_TX_ACCOUNT iface=rnode0 len=10 verdict=undecided" +
                              std::string(34, ' ') + "reason=no_chtm";
  const auto ledger_events = capture_.events();
  EXPECT_NE(find_event(ledger_events, no_chtm), nullptr);
}

}  // namespace
}  // namespace bravindle::interfaces
