// The completion mirror: waits answered by later events, by the recent history or by the set
// of established links, and failed together when their link closes.

#include "bravindle/driver/completions.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bravindle::driver::test
