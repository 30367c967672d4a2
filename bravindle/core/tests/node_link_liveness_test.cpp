// Link liveness run by the tick on a link whose peer has fallen silent: keepalives from the
// opener on their own clock, the stale mark and the close after the grace, with the
// LINK_KEEPALIVE_TX and LINK_DIED lines, at the exact second boundaries.

#include <gtest/gtest.h>

#include "bravindle/core/tests/linked_pair.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::test {
namespace {

namespace log = fenra::base::log;

constexpr std::string_view kLinkTarget = "bravindle_core::link";
constexpr std::string_view kManagement = "bravindle_core::node::link_management";

// The linked pair; afterwards nothing reaches anyone, and each side is ticked alone at a time
// the test sets.
struct SilentLink : LinkedPair {
  std::vector<InFlight> lost;

  SilentLink() {
    mesh.drop = [this](const InFlight& f) {
      lost.push_back(f);
      return true;
    };
    a.events.clear();
    b.events.clear();
  }
  // Both sides: keepalive 20 s, stale 40 s, no measured round trip (grace 5 s), activated and
  // last heard at 100 s.
  void set_times(Link& link) {
    link.keepalive_s = 20;
    link.stale_s = 40;
    link.rtt_us.reset();
    link.rtt_confirmed = true;
    link.established_at_s = 100;
    link.last_inbound_s = 100;
    link.last_keepalive_s = 0;
  }
  void tick(MeshNode& n, std::uint64_t at_ms) {
    const auto start = n.core.transport.clock.start;
    n.core.transport.clock.now = [start, at_ms] { return start + std::chrono::milliseconds(at_ms); };
    NodeOutput out;
    transport_tick(out, n.core);
    mesh.absorb(n, std::move(out));
    mesh.pump();
  }
};

std::vector<std::string> messages(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == target) out.push_back(e.message);
  }
  return out;
}

TEST(LinkLiveness, OpenerKeepsAliveThenGoesStaleAndDiesOnTheSecondAfterEachBound) {
  SilentLink s;
  s.set_times(s.a.core.links.at(s.id));
  const std::string link = to_hex(s.id.bytes);
  log::Level previous = log::level();
  log::set_level(log::Level::kTrace);
  log::Capture capture;

  struct Step {
    std::uint64_t at_ms;
    LinkState state;            // A's link after the tick; Closed: gone
    std::size_t keepalives;     // keepalives sent so far
    std::vector<std::string> link_lines;
  };
  const std::vector<Step> steps = {
      {119'999, LinkState::Active, 0, {}},
      // The first keepalive counts from activation; t_ms is the tick's whole second.
      {120'456, LinkState::Active, 1,
       {"LINK_KEEPALIVE_TX link=" + link + " t_ms=120000 keepalives_sent=1"}},
      {139'999, LinkState::Active, 1, {}},
      // Silence of exactly stale_s (40 s) is not stale yet; the next keepalive is due.
      {140'000, LinkState::Active, 2,
       {"LINK_KEEPALIVE_TX link=" + link + " t_ms=140000 keepalives_sent=2"}},
      {141'000, LinkState::Stale, 2, {}},
      // Stale links get no keepalive; silence of exactly stale_s + grace_s does not close.
      {145'999, LinkState::Stale, 2, {}},
      {146'000, LinkState::Closed, 2,
       {"LINK_DIED link=" + link +
        " reason=keepalive_timeout elapsed_since_activity_ms=46000 threshold_ms=45000 "
        "rtt_ms=500 keepalives_sent=2 keepalives_acked=0"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    capture.clear();
    const std::size_t lost_before = s.lost.size();
    s.tick(s.a, step.at_ms);
    const auto it = s.a.core.links.find(s.id);
    if (step.state == LinkState::Closed) {
      EXPECT_EQ(it, s.a.core.links.end());
    } else {
      ASSERT_NE(it, s.a.core.links.end());
      EXPECT_EQ(it->second.state, step.state);
      EXPECT_EQ(it->second.keepalives_sent, step.keepalives);
    }
    EXPECT_EQ(messages(capture, kLinkTarget), step.link_lines);
    const auto sent = std::vector<InFlight>(s.lost.begin() + lost_before, s.lost.end());
    if (!step.link_lines.empty() && step.link_lines[0].starts_with("LINK_KEEPALIVE_TX")) {
      // The keepalive in the clear: header, hops, link id, context 0xFA, 0xFF from the opener.
      ASSERT_EQ(sent.size(), 1u);
      std::vector<std::uint8_t> expected{0x0C, 0x00};
      expected.insert(expected.end(), s.id.bytes.begin(), s.id.bytes.end());
      expected.push_back(0xFA);
      expected.push_back(0xFF);
      EXPECT_EQ(sent[0].bytes, expected);
      EXPECT_EQ(messages(capture, kManagement),
                std::vector<std::string>{"Sent keepalive on link <" + link + ">"});
    } else if (step.state == LinkState::Stale && step.at_ms == 141'000) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(messages(capture, kManagement),
                std::vector<std::string>{"Link <" + link + "> marked stale, no activity"});
    } else if (step.state == LinkState::Closed) {
      ASSERT_EQ(sent.size(), 1u) << "the close packet";
      EXPECT_EQ(sent[0].bytes.size(), 99u);
      EXPECT_EQ(messages(capture, kManagement),
                std::vector<std::string>{"Closing stale link <" + link + ">"});
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
  log::set_level(previous);

  ASSERT_EQ(s.a.all<node_event::LinkStale>().size(), 1u);
  const auto closed = s.a.all<node_event::LinkClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].link_id, s.id);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::Stale);
  EXPECT_TRUE(closed[0].is_initiator);
}

TEST(LinkLiveness, SideThatDidNotOpenSendsNoKeepaliveAndDiesStaleInOneTick) {
  SilentLink s;
  Link& link = s.b.core.links.at(s.id);
  s.set_times(link);
  const std::string id = to_hex(s.id.bytes);
  log::Level previous = log::level();
  log::set_level(log::Level::kDebug);
  log::Capture capture;
  s.tick(s.b, 130'000);
  EXPECT_TRUE(messages(capture, kLinkTarget).empty()) << "no keepalive from the peer's side";
  EXPECT_EQ(s.b.core.links.at(s.id).state, LinkState::Active);
  // Silent beyond stale_s + grace_s at one tick: Active, Stale and Closed in that tick.
  s.tick(s.b, 200'000);
  log::set_level(previous);
  EXPECT_FALSE(s.b.core.links.contains(s.id));
  EXPECT_EQ(messages(capture, kLinkTarget),
            std::vector<std::string>{"LINK_DIED link=" + id +
                                     " reason=stale elapsed_since_activity_ms=100000 "
                                     "threshold_ms=45000 rtt_ms=500 keepalives_sent=0 "
                                     "keepalives_acked=0"});
  std::vector<int> order;
  for (const auto& e : s.b.events) {
    if (std::holds_alternative<node_event::LinkStale>(e)) order.push_back(1);
    if (const auto* c = std::get_if<node_event::LinkClosed>(&e)) {
      order.push_back(2);
      EXPECT_EQ(c->reason, LinkCloseReason::Stale);
      EXPECT_FALSE(c->is_initiator);
    }
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace bravindle::test
