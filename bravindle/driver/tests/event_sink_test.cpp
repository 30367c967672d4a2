// Event delivery to the host: classification, backpressure, parked channel messages, the
// overflow marker and closed channels.

#include "../src/event_sink.hpp"

#include <gtest/gtest.h>

#include "fenra/base/log.hpp"

namespace bravindle::driver::test {
namespace {

using detail::EventSink;

// The sequence number is the one field set, so a test can tell messages apart and check the order
// in which they leave the data channel.
NodeEvent message(std::uint16_t seq) {
  node_event::MessageReceived m;
  m.sequence = seq;
  return m;
}
NodeEvent path_lost(std::uint8_t b) {
  node_event::PathLost p;
  p.destination_hash.bytes.fill(b);
  return p;
}

// A sink wired to two channels whose receiving ends the test holds in place of the host. Nothing
// is read until a test calls try_recv, so deliveries fill a channel to its capacity. The counters
// are declared before the sink and so outlive it, which matters because the sink updates this very
// object.
struct Sink {
  explicit Sink(std::size_t control_cap, std::size_t data_cap) {
    auto [ctx, crx] = make_event_channel<NodeEvent>(control_cap);
    auto [dtx, drx] = make_event_channel<NodeEvent>(data_cap);
    control = std::move(crx);
    data = std::move(drx);
    sink.emplace(std::move(ctx), std::move(dtx), counters, dropped);
  }
  EventCounters counters;
  // Control drops not yet reported. The sink adds to this count and an OverflowMarkerState given
  // the same pointer takes it back to zero, hence the shared ownership.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  EventReceiver<NodeEvent> control;
  EventReceiver<NodeEvent> data;
  // Optional because the sending ends exist once the constructor body has made the channels;
  // emplace then builds the sink in place.
  std::optional<EventSink> sink;
};

TEST(EventSinkClass, EventsTravelOnTheirChannel) {
  struct Case {
    NodeEvent event;
    bool control;
  };
  // A finished resource is a control event except for a sender's segment that is not the last:
  // segment 3 of 5 travels as data, segment 5 of 5 as control. On the receiving side even segment
  // 3 of 5 is control, which is why the third copy changes just is_sender.
  node_event::ResourceCompleted middle;
  middle.is_sender = true;
  middle.segment_index = 3;
  middle.total_segments = 5;
  node_event::ResourceCompleted last = middle;
  last.segment_index = 5;
  node_event::ResourceCompleted received = middle;
  received.is_sender = false;
  const Case cases[] = {
      {node_event::PathFound{}, true},
      {node_event::LinkEstablished{}, true},
      {node_event::InterfaceDown{}, true},
      {node_event::ControlPlaneOverflow{}, true},
      {node_event::PacketReceived{}, false},
      {message(1), false},
      {node_event::ResourceProgress{}, false},
      {node_event::RelayDecided{}, false},
      {middle, false},
      {last, true},
      {received, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::is_control_event(c.event), c.control) << event_type_name(c.event);
  }
  EXPECT_STREQ(event_type_name(node_event::PeerCongested{}), "PeerCongested");
  EXPECT_STREQ(event_type_name(node_event::CoreProcessorPanicked{}), "CoreProcessorPanicked");
}

// Two packets fill the data channel, so messages 1 to 3 are parked in the sink. The packet after
// them is neither queued nor parked but counted as dropped, which gives one drop and three
// pending.
TEST(EventSinkData, MessagesWaitInOrderWhileOtherDataIsShed) {
  Sink s(4, 2);
  s.sink->deliver_event(node_event::PacketReceived{});
  s.sink->deliver_event(node_event::PacketReceived{});  // the data channel is full now
  for (std::uint16_t i = 1; i <= 3; ++i) s.sink->deliver_event(message(i));
  s.sink->deliver_event(node_event::PacketReceived{});
  EXPECT_EQ(s.sink->pending(), 3u);
  EXPECT_EQ(s.counters.data_dropped_total.load(), 1u);
  EXPECT_EQ(s.sink->data_headroom(), 0u) << "never below zero";

  ASSERT_TRUE(s.data.try_recv());
  ASSERT_TRUE(s.data.try_recv());
  // Delivery first moves parked messages into free slots, then handles the new one. Messages 1 and
  // 2 take the slots and 4 joins the queue behind 3, leaving two pending; sending 4 straight to
  // the channel would break the order.
  s.sink->deliver_event(message(4));  // the two freed slots go to the oldest parked messages
  const auto first = s.data.try_recv();
  const auto second = s.data.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<node_event::MessageReceived>(*first).sequence, 1);
  EXPECT_EQ(std::get<node_event::MessageReceived>(*second).sequence, 2);
  EXPECT_EQ(s.sink->pending(), 2u);

  s.data.close();
  s.sink->deliver_event(node_event::PacketReceived{});
  EXPECT_EQ(s.sink->pending(), 0u) << "a closed channel empties the parked messages";
}

// With room for two of the twelve events, ten are dropped. The running total and the unreported
// count both read 10, but taking a marker clears the unreported one: the second take finds
// nothing, and the one later drop is reported as 1, not 11.
TEST(EventSinkControl, DropsAreCountedAndReportedByOneMarker) {
  Sink s(2, 2);
  for (std::uint8_t i = 0; i < 12; ++i) s.sink->deliver_event(path_lost(i));
  EXPECT_EQ(s.counters.control_dropped_total.load(), 10u);
  EXPECT_EQ(s.dropped->load(), 10u);

  // With no earlier marker on record the first take is due at once, in spite of the one-hour
  // interval. After it, a take inside the hour yields a marker just when the second argument is
  // true.
  OverflowMarkerState marker{s.dropped, std::nullopt, std::chrono::hours(1)};
  auto taken = take_overflow_marker(marker, false);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(std::get<node_event::ControlPlaneOverflow>(*taken).dropped, 10u);
  EXPECT_FALSE(take_overflow_marker(marker, false)) << "nothing dropped since";

  s.sink->deliver_event(path_lost(0xEE));
  EXPECT_FALSE(take_overflow_marker(marker, false)) << "within the minimum interval";
  taken = take_overflow_marker(marker, true);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(std::get<node_event::ControlPlaneOverflow>(*taken).dropped, 1u);

  // The two events that fit are the first two, in order.
  EXPECT_EQ(std::get<node_event::PathLost>(*s.control.try_recv()).destination_hash.bytes[0], 0);
  EXPECT_EQ(std::get<node_event::PathLost>(*s.control.try_recv()).destination_hash.bytes[0], 1);
}

}  // namespace
}  // namespace bravindle::driver::test

namespace bravindle::driver::test {
namespace {

// Of kMaxPendingMessages + 500 messages, two go to the channel and kMaxPendingMessages are parked,
// so 498 are dropped. The queue sheds the newest arrivals, so what survives is an unbroken run
// from sequence 0.
TEST(EventSinkPending, AFloodOfMessagesWhileTheHostStopsReadingStaysWithinTheCap) {
  Sink s(4, 2);
  const std::size_t flood = detail::kMaxPendingMessages + 500;
  for (std::size_t i = 0; i < flood; ++i) s.sink->deliver_event(message(static_cast<std::uint16_t>(i)));
  EXPECT_EQ(s.sink->pending(), detail::kMaxPendingMessages);
  EXPECT_EQ(s.counters.data_dropped_total.load(), flood - 2 - detail::kMaxPendingMessages)
      << "what neither the channel nor the parked queue holds is counted as dropped";
  EXPECT_EQ(s.sink->data_headroom(), 0u);

  // The host reads again: the parked ones follow the first two in their order, the newest
  // (dropped) ones never appear.
  std::vector<std::uint16_t> seen;
  // No delivery happens here to move parked messages along, so the loop calls flush_pending_events
  // itself whenever the channel runs dry. It ends when the channel is still empty after a flush;
  // stopping at the first empty read would leave the parked ones behind.
  for (;;) {
    auto e = s.data.try_recv();
    if (!e) {
      s.sink->flush_pending_events();
      e = s.data.try_recv();
      if (!e) break;
    }
    seen.push_back(std::get<node_event::MessageReceived>(*e).sequence);
  }
  ASSERT_EQ(seen.size(), 2 + detail::kMaxPendingMessages);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(s.sink->pending(), 0u);
}

}  // namespace
}  // namespace bravindle::driver::test

namespace bravindle::driver::test {
namespace {

namespace log = fenra::base::log;

// Nothing is returned when the event has no such field, which keeps an absent field apart from one
// with an empty value.
std::optional<std::string> field(const log::Event& e, std::string_view name) {
  for (const auto& f : e.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// Events are moved out of what events() returns, yet the capture keeps its own: a later call finds
// the earlier ones again. The tests count on this when they compare totals such as one, then two.
std::vector<log::Event> tagged(const log::Capture& capture, std::string_view tag) {
  std::vector<log::Event> out;
  for (auto& e : capture.events()) {
    if (field(e, "event") == tag) out.push_back(std::move(e));
  }
  return out;
}

// Eighty percent of 256 is 204.8, and the warning comes at 204 queued; 204 * 100 / 256 is 79.7,
// logged as 79. The 16 deliveries after that stay silent because the warning is disarmed until the
// queue is down to half, 128.
TEST(EventSinkControl, TheWatermarkWarnsOnceAt80PercentAndRearmsAtHalf) {
  Sink s(256, 2);
  log::Capture capture;
  for (int i = 0; i < 220; ++i) s.sink->deliver_event(path_lost(1));
  auto warned = tagged(capture, "CONTROL_PLANE_WATERMARK");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
  EXPECT_EQ(field(warned[0], "queued"), "204");
  EXPECT_EQ(field(warned[0], "queue_capacity"), "256");
  EXPECT_EQ(field(warned[0], "queue_pct"), "79");

  // Down to 128 queued, so the delivery that follows leaves 129: not yet re-armed.
  for (int i = 0; i < 92; ++i) ASSERT_TRUE(s.control.try_recv());
  s.sink->deliver_event(path_lost(1));
  // These bring the queue from 129 to 209, past 204 for the second time, and still add no warning.
  for (int i = 0; i < 80; ++i) s.sink->deliver_event(path_lost(1));
  EXPECT_EQ(tagged(capture, "CONTROL_PLANE_WATERMARK").size(), 1u) << "not re-armed above half";

  // From 209 down to 127, so the next delivery leaves exactly half: re-armed, and rising to 204
  // warns again.
  for (int i = 0; i < 82; ++i) ASSERT_TRUE(s.control.try_recv());
  s.sink->deliver_event(path_lost(1));
  for (int i = 0; i < 76; ++i) s.sink->deliver_event(path_lost(1));
  warned = tagged(capture, "CONTROL_PLANE_WATERMARK");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(field(warned[1], "queued"), "204");
}

// Ten drops give warnings at the 1st, 2nd, 4th and 8th, each naming twice its own count as the
// next report. Taking the marker clears the count, so the next drop is again number 1 with the
// next report at 2.
TEST(EventSinkControl, FullChannelWarningsComeAtDoublingDropCountsAndRestartAfterAMarker) {
  Sink s(1, 2);
  s.sink->deliver_event(path_lost(0));  // fills the channel
  log::Capture capture;
  for (int i = 0; i < 10; ++i) s.sink->deliver_event(path_lost(1));
  auto full = tagged(capture, "EVENT_CHANNEL_FULL");
  ASSERT_EQ(full.size(), 4u);
  const char* pending[] = {"1", "2", "4", "8"};
  const char* next[] = {"2", "4", "8", "16"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(field(full[i], "pending_dropped"), pending[i]);
    EXPECT_EQ(field(full[i], "next_report_at"), next[i]);
    EXPECT_EQ(field(full[i], "queue_capacity"), "1");
    EXPECT_EQ(field(full[i], "dropped_event_type"), "PathLost");
  }

  OverflowMarkerState marker{s.dropped, std::nullopt, std::chrono::hours(1)};
  const auto taken = take_overflow_marker(marker, true);
  ASSERT_TRUE(taken.has_value());
  const auto overflow = tagged(capture, "CONTROL_PLANE_OVERFLOW");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_EQ(field(overflow[0], "dropped_count"), "10");

  s.sink->deliver_event(path_lost(2));
  full = tagged(capture, "EVENT_CHANNEL_FULL");
  ASSERT_EQ(full.size(), 5u);
  EXPECT_EQ(field(full[4], "pending_dropped"), "1");
  EXPECT_EQ(field(full[4], "next_report_at"), "2");
}

// The delivery after the close first tries the parked messages, which gives one warning for all
// three, and then the new event, which gives its own.
TEST(EventSinkData, AClosedDataChannelWarnsOnceAndEmptiesTheParkedMessages) {
  Sink s(4, 1);
  s.sink->deliver_event(node_event::PacketReceived{});
  for (std::uint16_t i = 1; i <= 3; ++i) s.sink->deliver_event(message(i));
  ASSERT_EQ(s.sink->pending(), 3u);
  s.data.close();
  log::Capture capture;
  s.sink->deliver_event(node_event::LinkDataReceived{});
  const auto closed = tagged(capture, "EVENT_CHANNEL_CLOSED");
  ASSERT_EQ(closed.size(), 2u) << "one for the parked messages, one for the new event";
  EXPECT_EQ(field(closed[0], "dropped_event_type"), "MessageReceived");
  EXPECT_EQ(field(closed[1], "dropped_event_type"), "LinkDataReceived");
  EXPECT_EQ(s.sink->pending(), 0u);

  s.control.close();
  s.sink->deliver_event(path_lost(1));
  const auto after = tagged(capture, "EVENT_CHANNEL_CLOSED");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(field(after[2], "dropped_event_type"), "PathLost");
}

}  // namespace
}  // namespace bravindle::driver::test
