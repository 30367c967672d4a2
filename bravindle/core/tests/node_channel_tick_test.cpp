// Channel retransmits run by the tick between two directly wired cores: an envelope that is
// never proved is sent eight times in all and then closes its link as ChannelExhausted; a
// retransmit that cannot be built still spends its try.

#include <gtest/gtest.h>

#include "bravindle/core/tests/linked_pair.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::test {
namespace {

namespace log = fenra::base::log;

bool is_channel_data(const std::vector<std::uint8_t>& f) {
  return f.size() > 19 && (f[0] & 0x03) == 0 && ((f[0] >> 2) & 0x03) == 3 && f[18] == 0x0E;
}

// The linked pair with one channel message from A in flight; no channel frame of A reaches B.
struct ChannelPair : LinkedPair {
  std::size_t channel_frames_lost = 0;

  ChannelPair() {
    mesh.drop = [this](const InFlight& f) {
      if (f.from == &a && is_channel_data(f.bytes)) return ++channel_frames_lost, true;
      return false;
    };
    const std::vector<std::uint8_t> message{'p', 'i', 'n', 'g'};
    EXPECT_TRUE(std::holds_alternative<StreamSent>(link_stream_attempt(a.core, id, message)));
    mesh.absorb(a, on_packet_received(a.core));
    mesh.pump();
  }
};

TEST(ChannelTick, UnprovedEnvelopeIsSentEightTimesThenClosesTheLink) {
  ChannelPair p;
  ASSERT_EQ(p.channel_frames_lost, 1u);
  for (int i = 0; i < 3000 && p.a.core.links.contains(p.id); ++i) p.mesh.advance(100);
  ASSERT_FALSE(p.a.core.links.contains(p.id));

  const auto retransmits = p.a.all<node_event::ChannelRetransmit>();
  ASSERT_EQ(retransmits.size(), 7u);
  for (std::size_t i = 0; i < retransmits.size(); ++i) {
    EXPECT_EQ(retransmits[i].link_id, p.id);
    EXPECT_EQ(retransmits[i].sequence, 0);
    EXPECT_EQ(retransmits[i].tries, i + 2);
  }
  EXPECT_EQ(p.channel_frames_lost, 8u) << "the first sending and seven retransmissions";
  const auto closed = p.a.all<node_event::LinkClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].link_id, p.id);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::ChannelExhausted);
  EXPECT_TRUE(closed[0].is_initiator);
  // The close packet reached B, which lets the link go too.
  EXPECT_FALSE(p.b.core.links.contains(p.id));
}

TEST(ChannelTick, RetransmitThatCannotBeBuiltSpendsItsTry) {
  ChannelPair p;
  // A state other than Active or Stale builds nothing.
  p.a.core.links.at(p.id).state = LinkState::Handshake;
  log::Level previous = log::level();
  log::set_level(log::Level::kDebug);
  log::Capture capture;
  const std::string link = to_hex(p.id.bytes);
  std::size_t tries_seen = 0;
  for (int i = 0; i < 3000 && p.a.core.links.contains(p.id); ++i) {
    p.mesh.advance(100);
  }
  log::set_level(previous);
  std::vector<std::string> warnings;
  for (const auto& e : capture.events()) {
    if (e.level == log::Level::kWarn && e.target == "bravindle_core::node::link_management") {
      warnings.push_back(e.message);
    }
    if (e.message == "link_mgr: queuing channel retransmit") ++tries_seen;
  }
  ASSERT_EQ(warnings.size(), 7u);
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i], "link_mgr: channel retransmit seq=0 on link <" + link +
                               "> built nothing (InvalidState, state Handshake); try " +
                               std::to_string(i + 2) + " is spent unsent");
  }
  EXPECT_EQ(tries_seen, 7u);
  EXPECT_TRUE(p.a.all<node_event::ChannelRetransmit>().empty());
  EXPECT_EQ(p.channel_frames_lost, 1u);
  const auto closed = p.a.all<node_event::LinkClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::ChannelExhausted);
}

}  // namespace
}  // namespace bravindle::test
