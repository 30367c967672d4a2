// The completion mirror: waits answered by later events, by the recent history or by the set
// of established links, and failed together when their link closes; the outcome of a link's
// earlier transfer, shown after the next transfer's wait was registered, answers its own wait
// only.

#include "bravindle/driver/completions.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "bravindle/core/tests/linked_pair.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::driver::test {
namespace {

using namespace std::chrono_literals;

LinkId link(std::uint8_t b) {
  LinkId id;
  id.bytes.fill(b);
  return id;
}
Hash32 resource(std::uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}
Hash16 request(std::uint8_t b) {
  Hash16 h{};
  h.fill(b);
  return h;
}
node_event::ResourceCompleted sent_segment(std::uint8_t hash, const LinkId& on, std::uint32_t index,
                                           std::uint32_t total) {
  node_event::ResourceCompleted done;
  done.link_id = on;
  done.resource_hash = resource(hash);
  done.is_sender = true;
  done.segment_index = index;
  done.total_segments = total;
  return done;
}

TEST(CompletionMirror, LateWaitsAreAnsweredFromLinksAndHistory) {
  CompletionMirror m;
  m.observe(node_event::LinkEstablished{link(1), {}, true});
  EXPECT_EQ(*m.await_link(link(1)).wait_for(0ms), (LinkOutcome{255, 0}));

  node_event::LinkClosed closed;
  closed.link_id = link(2);
  closed.reason = LinkCloseReason::Timeout;
  m.observe(closed);
  EXPECT_EQ(*m.await_link(link(2)).wait_for(0ms),
            (LinkOutcome{0, static_cast<std::uint8_t>(LinkCloseReason::Timeout)}));

  m.observe(node_event::ResponseReceived{link(1), request(7), {1, 2}});
  m.observe(node_event::RequestTimedOut{link(1), request(8)});
  EXPECT_EQ(std::get<CompletionFailed>(*m.await_request(request(7), link(1)).wait_for(0ms)).code, 3)
      << "a response that came before the wait is not kept";
  EXPECT_EQ(std::get<CompletionFailed>(*m.await_request(request(8), link(1)).wait_for(0ms)).code,
            2);

  // 256 later outcomes push an old one out: the wait is registered and waits.
  for (std::uint8_t i = 0; i < 255; ++i)
    m.observe(node_event::RequestTimedOut{link(1), request(9)});
  m.observe(node_event::RequestTimedOut{link(1), request(10)});
  EXPECT_FALSE(m.await_request(request(7), link(1)).wait_for(0ms).has_value());
}

TEST(CompletionMirror, WaitsAreAnsweredByTheirEvents) {
  CompletionMirror m;
  const auto up = m.await_link(link(1));
  const auto res = m.await_resource(resource(3), link(1));
  const auto req = m.await_request(request(4), link(1));
  m.observe(node_event::LinkEstablished{link(1), {}, true});
  EXPECT_EQ(*up.wait_for(0ms), (LinkOutcome{255, 0}));

  m.observe(sent_segment(3, link(1), 2, 3));
  EXPECT_FALSE(res.wait_for(0ms).has_value()) << "a middle segment answers nobody";
  m.observe(sent_segment(3, link(1), 3, 3));
  EXPECT_EQ(std::get<ResourceDone>(*res.wait_for(0ms)), (ResourceDone{link(1), 3, 3}));

  m.observe(node_event::ResponseReceived{link(1), request(4), {9, 9}});
  EXPECT_EQ(std::get<ResponseData>(*req.wait_for(0ms)), (ResponseData{{9, 9}, std::nullopt}));
  // A response resource's metadata reaches the waiter with its data.
  const auto with_metadata = m.await_request(request(5), link(1));
  m.observe(node_event::ResponseReceived{link(1), request(5), {1}, std::vector<std::uint8_t>{7}});
  EXPECT_EQ(std::get<ResponseData>(*with_metadata.wait_for(0ms)),
            (ResponseData{{1}, std::vector<std::uint8_t>{7}}));
}

TEST(CompletionMirror, ALinkThatClosesFailsEveryWaitOnIt) {
  CompletionMirror m;
  const auto res = m.await_resource(resource(3), link(1));
  const auto req = m.await_request(request(4), link(1));
  const auto other = m.await_request(request(5), link(2));
  node_event::LinkClosed closed;
  closed.link_id = link(1);
  closed.reason = LinkCloseReason::Normal;
  m.observe(closed);
  EXPECT_EQ(std::get<CompletionFailed>(*res.wait_for(0ms)), (CompletionFailed{0, 0}));
  EXPECT_EQ(std::get<CompletionFailed>(*req.wait_for(0ms)), (CompletionFailed{0, 0}));
  EXPECT_FALSE(other.wait_for(0ms).has_value());

  m.close();
  EXPECT_EQ(std::get<CompletionFailed>(*other.wait_for(0ms)).code, 4);
  EXPECT_EQ(m.await_link(link(3)).wait_for(0ms)->status, 4);
}

TEST(CompletionMirror, PendingResponsesHoldBackOtherResourceWaitsOnTheLink) {
  CompletionMirror m;
  m.add_pending_response(link(1));
  m.add_pending_response(link(1));
  const auto first = m.await_resource(resource(1), link(1));
  const auto second = m.await_resource(resource(2), link(1));
  m.observe(sent_segment(1, link(1), 1, 1));
  EXPECT_TRUE(first.wait_for(0ms).has_value());
  EXPECT_FALSE(second.wait_for(0ms).has_value()) << "one response resource is still pending";
  m.observe(sent_segment(9, link(1), 1, 1));
  EXPECT_TRUE(second.wait_for(0ms).has_value()) << "settled: every resource wait on the link";
}

// Closing the mirror forgets the response resources counted per link, and a count offered to a
// closed mirror is not kept: after the node starts again, a sender-side outcome on that link
// answers every resource wait on it.
TEST(CompletionMirror, ClosingForgetsPendingResponsesAndAClosedMirrorCountsNone) {
  for (const bool counted_before_close : {true, false}) {
    CompletionMirror m;
    if (counted_before_close) {
      m.add_pending_response(link(1));
      m.add_pending_response(link(1));
      m.close();
    } else {
      m.close();
      m.add_pending_response(link(1));
      m.add_pending_response(link(1));
    }
    m.reopen();
    const auto other = m.await_resource(resource(2), link(1));
    m.observe(sent_segment(1, link(1), 1, 1));
    EXPECT_TRUE(other.wait_for(0ms).has_value()) << counted_before_close;
  }
}

TEST(CompletionMirror, EstablishedLinksAreReportedAtTheWatermarkAndEachDoubling) {
  namespace log = fenra::base::log;
  CompletionMirror m;
  log::Capture capture;
  const auto establish = [&](std::uint32_t n) {
    node_event::LinkEstablished up;
    std::memcpy(up.link_id.bytes.data(), &n, sizeof n);
    m.observe(up);
  };
  const auto close = [&](std::uint32_t n) {
    node_event::LinkClosed down;
    std::memcpy(down.link_id.bytes.data(), &n, sizeof n);
    m.observe(down);
  };
  const auto reports = [&] {
    std::vector<std::vector<log::EventField>> out;
    for (const auto& e : capture.events()) {
      EXPECT_EQ(e.target, "bravindle_std::driver::completions");
      out.push_back(e.fields);
    }
    return out;
  };
  for (std::uint32_t i = 1; i <= 818; ++i) establish(i);
  EXPECT_TRUE(reports().empty());
  establish(819);
  establish(819);  // already established: no second report
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, log::Level::kWarn);
  EXPECT_EQ(reports()[0], (std::vector<log::EventField>{{"event", "COMPLETION_MIRROR_WATERMARK"},
                                                         {"live_links", "819"},
                                                         {"envelope", "1024"},
                                                         {"envelope_pct", "79"}}));
  for (std::uint32_t i = 820; i <= 1024; ++i) establish(i);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(capture.events()[1].level, log::Level::kError);
  EXPECT_EQ(reports()[1],
            (std::vector<log::EventField>{{"event", "COMPLETION_MIRROR_OVER_ENVELOPE"},
                                          {"live_links", "1024"},
                                          {"envelope", "1024"},
                                          {"next_report_at", "2048"}}));
  // Shrinking and growing back below sizes already reported logs nothing.
  for (std::uint32_t i = 1; i <= 300; ++i) close(i);
  for (std::uint32_t i = 1; i <= 300; ++i) establish(i);
  EXPECT_EQ(reports().size(), 2u);
  for (std::uint32_t i = 1025; i <= 2048; ++i) establish(i);
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_EQ(reports()[2][1], (log::EventField{"live_links", "2048"}));
  EXPECT_EQ(reports()[2][3], (log::EventField{"next_report_at", "4096"}));
}

TEST(CompletionMirror, ADroppedWaitLeavesTheMirror) {
  auto m = std::make_unique<CompletionMirror>();
  {
    const auto kept = m->await_request(request(7), link(1));
    {
      const auto dropped = m->await_request(request(7), link(1));
      const auto other_key = m->await_resource(resource(3), link(1));
      EXPECT_EQ(m->waiting(), 3u);
    }
    EXPECT_EQ(m->waiting(), 1u) << "only the dropped handles' waits go";
    m->observe(node_event::ResponseReceived{link(1), request(7), {1}});
    EXPECT_TRUE(kept.wait_for(0ms).has_value()) << "the kept wait is still answered";
  }
  {
    auto moved_from = m->await_link(link(2));
    const auto moved = std::move(moved_from);
    { const auto gone = std::move(moved_from); }  // an emptied handle cancels nothing
    EXPECT_EQ(m->waiting(), 1u);
  }
  EXPECT_EQ(m->waiting(), 0u) << "the key's last wait dropped takes the key";
  const auto again = m->await_link(link(2));
  EXPECT_EQ(m->waiting(), 1u) << "a later wait on the key registers afresh";
  m->observe(node_event::LinkEstablished{link(2), {}, true});
  EXPECT_EQ(again.wait_for(0ms)->status, 255);
  { const auto at_once = m->await_link(link(2)); }  // answered at once: nothing to cancel
  EXPECT_EQ(m->waiting(), 0u);

  auto outlives = m->await_link(link(4));
  m.reset();  // a handle dropped after its node's mirror is gone touches nothing
}

// The linked pair, A sending. The test carries the cores' outputs and decides when A's events
// reach the mirror: as the event loop's dispatch does, after the core has moved on.
struct WiredSender : bravindle::test::LinkedPair {
  CompletionMirror mirror;
  std::size_t shown = 0;  // A's events the mirror has seen

  WiredSender() { dispatch(); }
  // What a sending host does: hands the payload to the node, then registers its wait.
  std::pair<Hash32, Completion<ResourceOutcome>> send(std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 29);
    auto sent = send_resource(a.driver, id, std::move(data), std::nullopt, false);
    EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error());
    mesh.pump();
    const Hash32 hash = sent.ok() ? sent.value() : Hash32{};
    return {hash, mirror.await_resource(hash, id)};
  }
  // Dispatch catching up: every event A raised so far, in order.
  void dispatch() {
    mesh.pump();
    for (; shown < a.events.size(); ++shown) mirror.observe(a.events[shown]);
  }
};

bool is_part(const bravindle::test::InFlight& f) {
  return f.bytes.size() > 18 && f.bytes[18] == 0x01;
}

TEST(CompletionMirror, AnEarlierTransfersOutcomeShownLateAnswersOnlyItsOwnWait) {
  const auto cancelled = ResourceOutcome{
      CompletionFailed{1, static_cast<std::uint8_t>(ResourceError::Kind::Cancelled)}};
  struct Case {
    const char* name;
    std::size_t bytes;
    bool cancel;  // given up by its sender; else proved by the peer
  };
  for (const Case c :
       {Case{"cancelled", 20'000, true},
        Case{"split payload cancelled in its second segment", kMaxSegmentBytes + 5000, true},
        Case{"proved", 20'000, false},
        Case{"split payload proved", kMaxSegmentBytes + 5000, false}}) {
    WiredSender w;
    // A cancelled transfer runs until its parts stop: at once, or once its first segment is proved.
    w.mesh.drop = [&](const bravindle::test::InFlight& f) {
      const auto& out = w.a.core.link_resources.at(w.id).outgoing;
      return c.cancel && is_part(f) &&
             (c.bytes < kMaxSegmentBytes || (out && out->segment_index == 2));
    };
    const std::uint32_t segments = c.bytes < kMaxSegmentBytes ? 1 : 2;
    const auto [earlier_hash, earlier] = w.send(c.bytes);
    if (c.cancel) {
      ASSERT_TRUE(w.a.core.link_resources.at(w.id).outgoing) << c.name;
      EXPECT_EQ(w.a.core.link_resources.at(w.id).outgoing->segment_index, segments) << c.name;
      EXPECT_FALSE(cancel_resource(w.a.driver, w.id, earlier_hash).has_value()) << c.name;
    }
    w.mesh.pump();
    ASSERT_FALSE(w.a.core.link_resources.at(w.id).outgoing) << c.name << ": the link is free";

    // The next transfer on the link registers its wait before the earlier outcome is shown.
    w.mesh.drop = is_part;
    const auto [next_hash, next] = w.send(20'000);
    w.dispatch();
    const ResourceOutcome expected =
        c.cancel ? cancelled : ResourceOutcome{ResourceDone{w.id, segments, segments}};
    EXPECT_EQ(earlier.wait_for(0ms), std::optional(expected)) << c.name;
    EXPECT_FALSE(next.wait_for(0ms).has_value())
        << c.name << ": the earlier transfer's outcome answered the next one's wait";
    EXPECT_EQ(w.mirror.await_resource(earlier_hash, w.id).wait_for(0ms), std::optional(expected))
        << c.name << ": a late wait on the earlier payload is answered from the history";

    EXPECT_FALSE(cancel_resource(w.a.driver, w.id, next_hash).has_value()) << c.name;
    w.dispatch();
    EXPECT_EQ(next.wait_for(0ms), std::optional(cancelled)) << c.name;
  }
}

}  // namespace
}  // namespace bravindle::driver::test
