// The channel object: envelope, windows by RTT tier, receive ordering, acknowledgement and
// the retransmission pass.

#include "bravindle/core/channel.hpp"

#include <gtest/gtest.h>

namespace bravindle {
namespace {

// The tests drive a Channel as a plain value and pass the clock and the RTT as arguments, so
// timeouts and pacing are checked without waiting. Sending fills tx_ring, an acknowledgement
// through channel_delivered empties it and adjusts RTT and window, and channel_tick handles what
// stays unacknowledged too long. On the receiving side, channel_receive returns the expected
// message directly and keeps early ones for channel_take_in_order. Many tests write fields such as
// next_tx, tries or window by hand to reach an edge in a few calls.
const std::array<std::uint8_t, 32> kHash{1};

std::vector<std::uint8_t> env(std::uint16_t seq, std::vector<std::uint8_t> payload = {7}) {
  return channel_envelope(3, seq, payload);
}

TEST(Channel, EnvelopeBytesAreWrittenAndReadByTheLayout) {
  // Message type, sequence and payload length, each two bytes big-endian, then the payload.
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    std::uint16_t msgtype, seq;
    Bytes payload, header;
  };
  // The three cases cover distinct bytes in type and sequence, an empty payload, and a length of
  // 257, which needs both length bytes (0x0101).
  for (const Case& c :
       {Case{0xABCD, 0, {0x01, 0x7E}, {0xAB, 0xCD, 0x00, 0x00, 0x00, 0x02}},
        Case{0x0102, 0x0304, {}, {0x01, 0x02, 0x03, 0x04, 0x00, 0x00}},
        Case{0x0000, 0xFFFF, Bytes(257, 0x5A), {0x00, 0x00, 0xFF, 0xFF, 0x01, 0x01}}}) {
    Bytes wire = c.header;
    wire.insert(wire.end(), c.payload.begin(), c.payload.end());
    Channel tx = channel_new(500);
    // The sequence number comes from the channel and not from the caller, so the counter is set to
    // the value the case needs.
    tx.next_tx = c.seq;
    const auto sent = channel_send(tx, c.msgtype, c.payload, 431, 0, 500);
    ASSERT_TRUE(sent.ok()) << c.seq;
    EXPECT_EQ(sent.value(), wire) << c.seq;
    EXPECT_EQ(tx.next_tx, static_cast<std::uint16_t>(c.seq + 1)) << "wraps from 65535 to 0";

    Channel rx = channel_new(500);
    // The receiver must expect this very sequence number, or the result would not be
    // ChannelInOrder.
    rx.next_rx = c.seq;
    const auto got = channel_receive(rx, wire, kHash);
    ASSERT_TRUE(got.ok()) << c.seq;
    const auto& m = std::get<ChannelInOrder>(got.value()).message;
    EXPECT_EQ(m.msgtype, c.msgtype);
    EXPECT_EQ(m.sequence, c.seq);
    EXPECT_EQ(m.data, c.payload);
  }
}

TEST(Channel, RttTiersSetWindowBounds) {
  struct Case {
    std::uint64_t rtt;
    std::uint64_t min, max, start;
  };
  // The RTT values sit on both sides of each tier edge: below 180 ms the window ranges from 16 to
  // 48, below 750 from 2 to 12, below 2000 from 2 to 5, and from 2000 up from 1 to 3. The starting
  // window equals the minimum except in the slowest tier, which starts at 2.
  for (const Case c :
       {Case{1, 16, 48, 16}, Case{179, 16, 48, 16}, Case{180, 2, 12, 2}, Case{500, 2, 12, 2},
        Case{749, 2, 12, 2}, Case{750, 2, 5, 2}, Case{1999, 2, 5, 2}, Case{2000, 1, 3, 2}}) {
    const Channel ch = channel_new(c.rtt);
    EXPECT_EQ(ch.window_min, c.min) << c.rtt;
    EXPECT_EQ(ch.window_max, c.max) << c.rtt;
    EXPECT_EQ(ch.window, c.start) << c.rtt;
    EXPECT_DOUBLE_EQ(ch.srtt, static_cast<double>(c.rtt));
    // With no sample yet, the given RTT serves as the estimate and half of it as the variation.
    EXPECT_DOUBLE_EQ(ch.rttvar, c.rtt / 2.0);
  }
}

// The outcome depends on seq - next_rx modulo 65536. Distance 0 is in order, 1 to 511 is buffered,
// 512 to 32767 is too far ahead, and 32768 or more counts as behind. So 0 after 65535 is one
// ahead, while 9 against 10 is 65535 and already delivered.
TEST(Channel, ReceiveOrdersBySequenceDistance) {
  struct Case {
    std::uint16_t next_rx, seq;
    int outcome;  // variant index, or -1 for RxRingFull
  };
  // 0 InOrder, 1 Buffered, 3 AlreadyDelivered.
  for (const Case c : {Case{0, 0, 0}, Case{65535, 65535, 0}, Case{65535, 0, 1}, Case{0, 511, 1},
                       Case{0, 512, -1}, Case{0, 32767, -1}, Case{0, 32768, 3}, Case{10, 9, 3}}) {
    Channel ch = channel_new(500);
    ch.next_rx = c.next_rx;
    const auto r = channel_receive(ch, env(c.seq), kHash);
    if (c.outcome < 0) {
      ASSERT_FALSE(r.ok()) << c.seq;
      EXPECT_EQ(r.error().kind, ChannelError::Kind::RxRingFull);
      // A refused message leaves no trace in the ring.
      EXPECT_TRUE(ch.rx_ring.empty());
    } else {
      ASSERT_TRUE(r.ok()) << c.seq;
      EXPECT_EQ(static_cast<int>(r.value().index()), c.outcome) << c.next_rx << " " << c.seq;
    }
  }
}

TEST(Channel, MalformedEnvelopesChangeNothing) {
  Channel ch = channel_new(500);
  // An envelope without payload is just the six-byte header, so five bytes are the longest input
  // that is too short.
  std::vector<std::uint8_t> empty = channel_envelope(1, 0, {});
  EXPECT_EQ(empty.size(), 6u);
  // The header still announces three bytes while only two follow.
  std::vector<std::uint8_t> truncated = env(0, {1, 2, 3});
  truncated.pop_back();
  EXPECT_EQ(channel_receive(ch, std::vector<std::uint8_t>(5), kHash).error().kind,
            ChannelError::Kind::EnvelopeTooShort);
  EXPECT_EQ(channel_receive(ch, truncated, kHash).error().kind,
            ChannelError::Kind::EnvelopeTruncated);
  // The refusals leave the expected sequence at 0, which lets the padded envelope below arrive in
  // order.
  EXPECT_EQ(ch.next_rx, 0);
  std::vector<std::uint8_t> padded = env(0, {9});
  padded.push_back(0xEE);
  const auto r = channel_receive(ch, padded, kHash);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<ChannelInOrder>(r.value()).message.data, std::vector<std::uint8_t>{9})
      << "bytes after the payload are ignored";
}

TEST(Channel, BufferedMessagesComeOutInOrderWithinTheLimit) {
  Channel ch = channel_new(500);
  const std::array<std::uint8_t, 32> h2{2}, h3{3};
  EXPECT_TRUE(std::holds_alternative<ChannelBuffered>(channel_receive(ch, env(2), h2).value()));
  // A repeat of a message still waiting is reported differently from a first arrival, so it is not
  // stored twice.
  EXPECT_TRUE(
      std::holds_alternative<ChannelBufferedAgain>(channel_receive(ch, env(2), h2).value()));
  EXPECT_TRUE(std::holds_alternative<ChannelBuffered>(channel_receive(ch, env(1), h3).value()));
  EXPECT_TRUE(channel_take_in_order(ch, 10).empty()) << "sequence 0 is still missing";
  // The missing message is handed back by this call and does not come out of channel_take_in_order
  // later.
  EXPECT_TRUE(std::holds_alternative<ChannelInOrder>(channel_receive(ch, env(0), kHash).value()));
  EXPECT_TRUE(channel_take_in_order(ch, 0).empty());
  const auto one = channel_take_in_order(ch, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].message.sequence, 1);
  // Each buffered message keeps the hash of the packet that brought it, even though 2 arrived
  // before 1.
  EXPECT_EQ(one[0].packet_hash, h3);
  const auto rest = channel_take_in_order(ch, UINT64_MAX);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].message.sequence, 2);
  // Taking messages out moves next_rx on, here past 1 and 2.
  EXPECT_EQ(ch.next_rx, 3);
}

TEST(Channel, SendRefusesTooLargeBusyThenPacing) {
  Channel ch = channel_new(500);  // window 2
  // The limit of 431 includes the six-byte header, so 425 bytes of payload fit and 426 do not.
  const std::vector<std::uint8_t> fits(425), over(426);
  EXPECT_EQ(channel_send(ch, 0, over, 431, 0, 500).error().kind, ChannelError::Kind::TooLarge);
  Channel tiny = channel_new(500);
  EXPECT_TRUE(channel_send(tiny, 0, {}, 5, 0, 500).ok()) << "an empty payload fits any MDU";
  ASSERT_TRUE(channel_send(ch, 0, fits, 431, 0, 500).ok());
  ASSERT_TRUE(channel_send(ch, 0, fits, 431, 0, 500).ok()) << "no pacing before an acknowledgement";
  EXPECT_EQ(ch.tx_ring.size(), 2u);
  // Two unacknowledged messages fill the window of 2, so a third is refused and counted.
  EXPECT_EQ(channel_send(ch, 0, fits, 431, 0, 500).error().kind, ChannelError::Kind::Busy);
  EXPECT_EQ(ch.busy_refusals, 1u);
  ASSERT_TRUE(channel_delivered(ch, 0, 100, 500));
  // After an acknowledgement pacing is R / window.
  EXPECT_EQ(ch.pacing_ms, static_cast<std::uint64_t>(ch.srtt) / ch.window);
  ASSERT_TRUE(channel_send(ch, 0, fits, 431, 100, 500).ok());
  // This acknowledgement leaves one message outstanding, so the window has room and only pacing
  // can refuse the next send.
  ASSERT_TRUE(channel_delivered(ch, 1, 150, 500));
  const auto paced = channel_send(ch, 0, fits, 431, 101, 500);
  ASSERT_FALSE(paced.ok());
  EXPECT_EQ(paced.error().kind, ChannelError::Kind::PacingDelay);
  EXPECT_EQ(paced.error().ready_at_ms, ch.next_send_at_ms);
  // Three sends succeeded; the refused ones used up no sequence number.
  EXPECT_EQ(ch.next_tx, 3);
}

TEST(Channel, AcknowledgementSamplesOnlyFirstTransmissions) {
  Channel ch = channel_new(500);
  ASSERT_TRUE(channel_send(ch, 0, std::vector<std::uint8_t>{1}, 431, 1000, 500).ok());
  ASSERT_TRUE(channel_send(ch, 0, std::vector<std::uint8_t>{2}, 431, 1000, 500).ok());
  ASSERT_TRUE(channel_delivered(ch, 0, 1100, 500));
  // One eighth of the new sample enters the average: 437.5 + 12.5 = 450.
  EXPECT_DOUBLE_EQ(ch.srtt, 0.875 * 500 + 0.125 * 100);
  // The deviation is taken from the average before its update, |500 - 100| = 400, so the result is
  // 187.5 + 100 = 287.5.
  EXPECT_DOUBLE_EQ(ch.rttvar, 0.75 * 250 + 0.25 * 400);
  EXPECT_EQ(ch.min_rtt_ms, 100u);
  EXPECT_EQ(ch.window, 3u);
  // The header counts too: six bytes plus one of payload.
  EXPECT_EQ(ch.acked_bytes, 7u);
  const double srtt = ch.srtt;
  // The first entry has left the ring, so the front is now sequence 1. After a second sending
  // nobody can tell which one was acknowledged.
  ch.tx_ring.front().tries = 2;
  ASSERT_TRUE(channel_delivered(ch, 1, 1500, 500));
  EXPECT_DOUBLE_EQ(ch.srtt, srtt) << "a retransmitted message gives no sample";
  EXPECT_FALSE(channel_delivered(ch, 1, 1500, 500)) << "a duplicate acknowledgement";
}

TEST(Channel, RetransmitsOnTimeoutAndTearsDownAfterEightSendings) {
  Channel ch = channel_new(500);
  const auto first = channel_send(ch, 9, std::vector<std::uint8_t>{4, 5}, 431, 0, 500).value();
  // Timeout of the first sending: max(2.5 * 500, 100) + 500 / 2 * 1 = 1500 ms.
  EXPECT_TRUE(channel_tick(ch, 1499, 500).empty());
  auto actions = channel_tick(ch, 1500, 500);
  ASSERT_EQ(actions.size(), 1u);
  const auto& r = std::get<ChannelRetransmit>(actions[0]);
  EXPECT_EQ(r.envelope, first) << "the same bytes go out again";
  EXPECT_EQ(r.tries, 2);
  EXPECT_EQ(ch.window, 2u) << "the window never falls below its tier's minimum";
  std::uint64_t now = 1500;
  int retransmits = 1;
  // Time advances in one-second steps and empty passes are skipped, so the exact length of the
  // later timeouts does not matter. Only a tear-down ends the loop.
  for (;;) {
    now += 1000;
    actions = channel_tick(ch, now, 500);
    if (actions.empty()) continue;
    if (std::holds_alternative<ChannelTearDown>(actions.back())) break;
    ++retransmits;
  }
  EXPECT_EQ(retransmits, 7) << "eight sendings in all";
  // The entry stays in the ring, marked as failed, and that mark keeps later passes from acting on
  // it.
  EXPECT_TRUE(ch.tx_ring.front().failed);
  EXPECT_TRUE(channel_tick(ch, now + 1'000'000, 500).empty()) << "a failed entry stays quiet";
}

TEST(Channel, LateRetransmissionsBackThePacingOffUpToTheRtt) {
  Channel ch = channel_new(100);  // window 16, R = 100
  // Twelve messages fit the window of 16, and without an acknowledgement no pacing holds them
  // back, so all go out at time 0.
  for (std::uint8_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(channel_send(ch, 0, std::vector<std::uint8_t>{i}, 431, 0, 100).ok());
  }
  // Far past every timeout, so one pass retransmits all twelve.
  std::uint64_t now = 100'000;
  ASSERT_EQ(channel_tick(ch, now, 100).size(), 12u);
  // Second sendings: the window stays at its floor of 16, pacing R / 16 = 6, no backoff.
  EXPECT_EQ(ch.pacing_ms, 6u);
  now += 100'000;
  ASSERT_EQ(channel_tick(ch, now, 100).size(), 12u);
  // The cap is reached early: 6, 12, 24, 48, 96, and the next doubling to 192 already exceeds 100.
  EXPECT_EQ(ch.pacing_ms, 100u) << "third sendings: 6 doubled 10 times, capped at R";
}

TEST(Channel, TearDownStopsThePassAndTheWindowShrinksPerHandledEntry) {
  Channel ch = channel_new(500);  // bounds 2 and 12
  // Raised by hand above the minimum of 2, so that each reduction shows.
  ch.window = 10;
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(channel_send(ch, 0, std::vector<std::uint8_t>{i}, 431, 0, 500).ok());
  }
  ch.tx_ring[0].tries = 2;
  // Eight sendings are the limit, so this entry causes the tear-down, placed between two that
  // could still be retransmitted.
  ch.tx_ring[1].tries = 8;
  ch.tx_ring[2].tries = 2;
  const auto actions = channel_tick(ch, 1'000'000, 500);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(std::get<ChannelRetransmit>(actions[0]).sequence, 0);
  EXPECT_TRUE(std::holds_alternative<ChannelTearDown>(actions[1]));
  EXPECT_TRUE(ch.tx_ring[1].failed);
  EXPECT_EQ(ch.tx_ring[2].tries, 2) << "due entries after the tear-down are left alone";
  EXPECT_EQ(ch.tx_ring[2].sent_at_ms, 0u);
  // The window goes from 10 to 9 to 8; the third entry, never reached, takes nothing off.
  EXPECT_EQ(ch.window, 8u) << "once for the retransmit, once for the tear-down";
}

TEST(Channel, BusyComesBeforePacingAndASameMillisecondAckGivesNoSample) {
  Channel ch = channel_new(500);
  ASSERT_TRUE(channel_send(ch, 0, std::vector<std::uint8_t>{1}, 431, 1000, 500).ok());
  ASSERT_TRUE(channel_send(ch, 0, std::vector<std::uint8_t>{2}, 431, 1000, 500).ok());
  // Both reasons to refuse now apply at once: the window of 2 is full and the next permitted send
  // lies in the future.
  ch.next_send_at_ms = 5000;
  EXPECT_EQ(channel_send(ch, 0, std::vector<std::uint8_t>{3}, 431, 1001, 500).error().kind,
            ChannelError::Kind::Busy);
  // The pacing count stays at zero, since the busy test ends the call first.
  EXPECT_EQ(ch.pacing_refusals, 0u);
  // Acknowledged in the millisecond it was sent, the message would measure an RTT of 0, so the
  // estimates and the minimum stay as they were.
  ASSERT_TRUE(channel_delivered(ch, 0, 1000, 500));
  EXPECT_DOUBLE_EQ(ch.srtt, 500.0);
  EXPECT_DOUBLE_EQ(ch.rttvar, 250.0);
  EXPECT_FALSE(ch.min_rtt_ms.has_value());
  EXPECT_EQ(ch.window, 3u) << "the window still grows";
}

}  // namespace
}  // namespace bravindle
