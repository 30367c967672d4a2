/*
 * Runs an ordered, acknowledged message channel over a link, as functions that work on a shared
 * Channel. channel_send stores each message in tx_ring and returns its envelope, channel_delivered
 * removes it when acknowledged, and channel_tick resends what is overdue. channel_receive returns
 * the next message at once and parks later ones in rx_ring, from where channel_take_in_order
 * drains them once the gap is closed. Acknowledgements and timeouts also adjust the window and the
 * pacing that limit channel_send. Time is passed in and retransmissions come back as actions, so
 * the caller does the actual sending and closing.
 */
#include "bravindle/core/channel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "bravindle/core/debug_form.hpp"
#include "fenra/base/log.hpp"

namespace bravindle {
namespace {

namespace log = fenra::base::log;
constexpr std::string_view kTarget = "bravindle_core::link::channel";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests against kMax - b before adding, since the sum itself could wrap.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Whole milliseconds of the smoothed RTT; the channel's R.
std::uint64_t srtt_ms(const Channel& c) { return static_cast<std::uint64_t>(c.srtt); }

// trunc((max(2.5 r, 100) + r / max(w, 1) * position) * 1.5^(tries - 1)).
std::uint64_t timeout_ms(double r, std::uint64_t window, std::uint64_t position,
                         std::uint8_t tries) {
  // With r 200, window 4, position 2 and tries 3, the base is 500 + 50 * 2 = 600, and 600 * 2.25
  // gives 1350 ms.
  const double base =
      std::max(2.5 * r, 100.0) +
      r / static_cast<double>(std::max<std::uint64_t>(window, 1)) * static_cast<double>(position);
  const double t = base * std::pow(1.5, tries > 0 ? tries - 1 : 0);
  // Converting a double beyond the 64-bit range is undefined, so values from 1.8e19, just below
  // 2^64, become kMax.
  return t >= 1.8e19 ? kMax : static_cast<std::uint64_t>(t);
}

// Spreads one window over one round trip: 300 ms and a window of 4 give 75 ms between sends. It
// overwrites any backoff set by channel_tick.
void repace(Channel& c) {
  c.pacing_ms = std::max<std::uint64_t>(1, srtt_ms(c) / std::max<std::uint64_t>(c.window, 1));
}

}  // namespace

std::string ChannelError::debug(bool alternate) const {
  const auto plain = [&]() -> std::string {
    switch (kind) {
      case Kind::InvalidMsgType:
        return "InvalidMsgType";
      case Kind::TooLarge:
        return "TooLarge";
      case Kind::EnvelopeTooShort:
        return "EnvelopeTooShort";
      case Kind::EnvelopeTruncated:
        return "EnvelopeTruncated";
      case Kind::InvalidStreamId:
        return "InvalidStreamId";
      case Kind::Busy:
        return "Busy";
      case Kind::PacingDelay:
        return "PacingDelay { ready_at_ms: " + std::to_string(ready_at_ms) + " }";
      case Kind::RxRingFull:
        return "RxRingFull";
    }
    return "Unknown";
  };
  return debug_form(plain(), alternate);
}

// Writes type, sequence and payload length as big-endian 16-bit values, then the payload. Type
// 0x0102, sequence 3 and two payload bytes start with 01 02 00 03 00 02. The length is cut to 16
// bits, so callers must keep the payload within 65535 bytes, as channel_send does.
std::vector<std::uint8_t> channel_envelope(std::uint16_t msgtype, std::uint16_t sequence,
                                           std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kChannelEnvelopeHeader + payload.size());
  const auto length = static_cast<std::uint16_t>(payload.size());
  for (std::uint16_t v : {msgtype, sequence, length}) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void channel_apply_rtt_tier(Channel& c, std::uint64_t rtt_ms) {
  if (rtt_ms < 180) {
    c.window_min = 16, c.window_max = 48;
  } else if (rtt_ms < 750) {
    c.window_min = 2, c.window_max = 12;
  } else if (rtt_ms < 2000) {
    c.window_min = 2, c.window_max = 5;
  } else {
    c.window_min = 1, c.window_max = 3;
    log::debug(kTarget, "channel: VERY_SLOW tier (RTT >= 2s), window_max=3", {{"rtt_ms", rtt_ms}});
  }
  // Pulls the window into the new limits at once: a window of 20 drops to 12 when the RTT is 500
  // ms.
  c.window = std::clamp(c.window, c.window_min, c.window_max);
}

// Seeds the smoothed RTT with the link's own and the variation with half of it, so timeouts work
// before the first sample.
Channel channel_new(std::uint64_t link_rtt_ms) {
  Channel c;
  channel_apply_rtt_tier(c, link_rtt_ms);
  c.srtt = static_cast<double>(link_rtt_ms);
  c.rttvar = static_cast<double>(link_rtt_ms) / 2.0;
  return c;
}

Result<std::vector<std::uint8_t>, ChannelError> channel_send(Channel& c, std::uint16_t msgtype,
                                                             std::span<const std::uint8_t> payload,
                                                             std::uint64_t link_mdu,
                                                             std::uint64_t now_ms,
                                                             std::uint64_t link_rtt_ms) {
  // The test avoids an unsigned underflow for tiny MDUs, and 65535 is the most the length field
  // can express.
  const std::uint64_t room =
      std::min<std::uint64_t>(link_mdu < kChannelEnvelopeHeader ? 0 : link_mdu - 6, 65535);
  if (payload.size() > room) return Err{ChannelError{ChannelError::Kind::TooLarge}};
  // Uses >= because the window can shrink below the number of messages already in flight.
  if (c.tx_ring.size() >= c.window) {
    c.busy_refusals = sat_add(c.busy_refusals, 1);
    log::debug(kTarget, "channel: busy — send rejected",
               {{"tx_ring", c.tx_ring.size()}, {"window", c.window}, {"window_max", c.window_max}});
    return Err{ChannelError{ChannelError::Kind::Busy}};
  }
  if (now_ms < c.next_send_at_ms) {
    c.pacing_refusals = sat_add(c.pacing_refusals, 1);
    return Err{ChannelError{ChannelError::Kind::PacingDelay, c.next_send_at_ms}};
  }
  // Taken only after all checks have passed, so a refused send leaves no gap for the receiver to
  // wait on. The counter wraps from 65535 to 0.
  const std::uint16_t sequence = c.next_tx++;
  ChannelTxEntry entry;
  entry.payload.assign(payload.begin(), payload.end());
  entry.sent_at_ms = now_ms;
  entry.msgtype = msgtype;
  entry.sequence = sequence;
  entry.tries = 1;
  c.tx_ring.push_back(std::move(entry));
  // Counted after the push, so the first message in flight has position 1. It is not lowered when
  // earlier messages leave, and a higher position means a longer timeout.
  c.tx_ring.back().queue_position = c.tx_ring.size();
  c.next_send_at_ms = sat_add(now_ms, c.pacing_ms);
  const std::uint64_t ring = c.tx_ring.size();
  log::debug(kTarget, "channel: sent",
             {{"seq", sequence},
              {"tx_ring", ring},
              {"window", c.window},
              {"window_max", c.window_max},
              {"timeout_ms", timeout_ms(static_cast<double>(link_rtt_ms), c.window, ring, 1)},
              {"pacing_ms", c.pacing_ms}});
  return channel_envelope(msgtype, sequence, payload);
}

Result<ChannelReceiveOutcome, ChannelError> channel_receive(
    Channel& c, std::span<const std::uint8_t> b, const std::array<std::uint8_t, 32>& packet_hash) {
  if (b.size() < kChannelEnvelopeHeader) {
    return Err{ChannelError{ChannelError::Kind::EnvelopeTooShort}};
  }
  const std::uint16_t msgtype = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  const std::uint16_t sequence = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  const std::size_t length = static_cast<std::size_t>((b[4] << 8) | b[5]);
  // Bytes after the declared length are tolerated and ignored.
  if (b.size() < kChannelEnvelopeHeader + length) {
    return Err{ChannelError{ChannelError::Kind::EnvelopeTruncated}};
  }
  ChannelMessage m{msgtype, sequence, {b.begin() + 6, b.begin() + 6 + length}};
  if (sequence == c.next_rx) {
    ++c.next_rx;
    // Slot i of rx_ring stands for sequence next_rx + i, so moving next_rx forward must also drop
    // the front slot.
    if (!c.rx_ring.empty()) c.rx_ring.pop_front();
    return ChannelReceiveOutcome{ChannelInOrder{std::move(m)}};
  }
  // The 16-bit subtraction handles wrap-around: with next_rx 65534, sequence 1 is 3 ahead. A
  // sequence one behind gives 65535, and the upper half of the range counts as already delivered.
  const std::uint16_t d = static_cast<std::uint16_t>(sequence - c.next_rx);
  if (d >= 32768) {
    log::debug(kTarget, "channel: duplicate/backward sequence, re-proving",
               {{"seq", sequence}, {"next_rx", c.next_rx}});
    return ChannelReceiveOutcome{ChannelAlreadyDelivered{}};
  }
  if (d >= kChannelRxRingCap) return Err{ChannelError{ChannelError::Kind::RxRingFull}};
  // Missing messages get empty slots: a distance of 2 on an empty ring creates three slots, the
  // first two empty.
  if (c.rx_ring.size() < std::size_t{d} + 1) c.rx_ring.resize(std::size_t{d} + 1);
  auto& slot = c.rx_ring[d];
  // Read before the slot is overwritten; a repeated message replaces the stored one, along with
  // its packet hash.
  const bool again = slot.has_value();
  slot = ChannelRxSlot{std::move(m), packet_hash};
  if (again) return ChannelReceiveOutcome{ChannelBufferedAgain{}};
  return ChannelReceiveOutcome{ChannelBuffered{}};
}

// Meant to follow an in-order receive. It stops at the first gap or at max_count, and whatever is
// left stays buffered for the next call.
std::vector<ChannelRxSlot> channel_take_in_order(Channel& c, std::uint64_t max_count) {
  std::vector<ChannelRxSlot> out;
  while (out.size() < max_count && !c.rx_ring.empty()) {
    auto& front = c.rx_ring.front();
    if (!front || front->message.sequence != c.next_rx) break;
    out.push_back(std::move(*front));
    c.rx_ring.pop_front();
    ++c.next_rx;
  }
  return out;
}

bool channel_delivered(Channel& c, std::uint16_t sequence, std::uint64_t now_ms,
                       std::uint64_t link_rtt_ms) {
  const auto it = std::find_if(c.tx_ring.begin(), c.tx_ring.end(),
                               [&](const ChannelTxEntry& e) { return e.sequence == sequence; });
  if (it == c.tx_ring.end()) {
    log::debug(kTarget, "channel: delivered — seq not found (duplicate ACK?)",
               {{"seq", sequence}, {"tx_ring", c.tx_ring.size()}});
    return false;
  }
  // Only messages sent once give a sample, because after a resend the acknowledgement could belong
  // to either sending. The time test also keeps the unsigned difference from wrapping.
  if (it->tries == 1 && now_ms > it->sent_at_ms) {
    const double x = static_cast<double>(now_ms - it->sent_at_ms);
    // Must run before srtt changes, as it measures the distance to the old average. With srtt 100,
    // rttvar 50 and a sample of 180, rttvar becomes 57.5 and srtt then 110.
    c.rttvar = 0.75 * c.rttvar + 0.25 * std::fabs(c.srtt - x);
    c.srtt = 0.875 * c.srtt + 0.125 * x;
    log::debug(kTarget, "channel: srtt updated",
               {{"sample_ms", now_ms - it->sent_at_ms},
                {"srtt", fixed3(c.srtt)},
                {"rttvar", fixed3(c.rttvar)}});
    const std::uint64_t sample = now_ms - it->sent_at_ms;
    c.min_rtt_ms = c.min_rtt_ms ? std::min(*c.min_rtt_ms, sample) : sample;
  }
  c.acked_bytes = sat_add(c.acked_bytes, it->payload.size() + kChannelEnvelopeHeader);
  c.tx_ring.erase(it);
  // The tier is refreshed before the window grows, so the extra slot respects the limits for the
  // current link RTT.
  channel_apply_rtt_tier(c, link_rtt_ms);
  if (c.window < c.window_max) ++c.window;
  repace(c);
  log::debug(kTarget, "channel: delivered",
             {{"seq", sequence},
              {"tx_ring", c.tx_ring.size()},
              {"window", c.window},
              {"srtt", fixed3(c.srtt)}});
  return true;
}

std::vector<ChannelAction> channel_tick(Channel& c, std::uint64_t now_ms,
                                        std::uint64_t link_rtt_ms) {
  const double r = static_cast<double>(srtt_ms(c));
  // Overdue entries are collected first and handled afterwards. The indices stay valid because
  // nothing is erased from tx_ring in this function.
  struct Due {
    std::size_t index;
    std::uint8_t tries;
  };
  std::vector<Due> due;
  for (std::size_t i = 0; i < c.tx_ring.size(); ++i) {
    const auto& e = c.tx_ring[i];
    // An entry that has already caused a teardown is skipped, so it does not ask for another.
    if (e.failed) continue;
    if (now_ms >= sat_add(e.sent_at_ms, timeout_ms(r, c.window, e.queue_position, e.tries))) {
      due.push_back({i, e.tries});
    }
  }
  std::vector<ChannelAction> out;
  if (due.empty()) return out;
  std::size_t handled = 0;
  std::uint64_t late = 0;  // retransmissions that are the third sending or later
  for (const Due& d : due) {
    ++handled;
    auto& e = c.tx_ring[d.index];
    // The count includes the first sending, so a message goes out at most max_tries times before
    // its next timeout ends the link.
    if (d.tries >= c.max_tries) {
      log::debug(kTarget, "channel: max retries exceeded — tearing down link",
                 {{"seq", e.sequence}, {"tries", d.tries}, {"max_tries", c.max_tries}});
      e.failed = true;
      out.emplace_back(ChannelTearDown{});
      // Later overdue entries are not resent, since the link is to be torn down.
      break;
    }
    e.tries = static_cast<std::uint8_t>(d.tries + 1);
    e.sent_at_ms = now_ms;
    if (d.tries >= 2) ++late;
    out.emplace_back(
        ChannelRetransmit{channel_envelope(e.msgtype, e.sequence, e.payload), e.sequence, e.tries});
    log::debug(kTarget, "channel: retransmit",
               {{"seq", e.sequence},
                {"tries", e.tries},
                {"tx_ring", c.tx_ring.size()},
                {"timeout_ms",
                 timeout_ms(static_cast<double>(link_rtt_ms), c.window, c.tx_ring.size(), e.tries)},
                {"pacing_ms", c.pacing_ms}});
  }
  // Shrinks the window by one for each handled timeout, the failed entry included, but not below
  // the tier's minimum.
  for (std::size_t i = 0; i < handled; ++i) {
    channel_apply_rtt_tier(c, link_rtt_ms);
    if (c.window > c.window_min) --c.window;
  }
  repace(c);
  // Has to follow repace(), which would undo it. Each late resend doubles the interval, up to ten
  // doublings and at most one smoothed RTT: with 50 ms pacing and an RTT of 300 ms, two give 200
  // ms, and three give 300 instead of 400.
  if (late > 0 && c.pacing_ms != 0) {
    const std::uint64_t k = std::min<std::uint64_t>(late, 10);
    const std::uint64_t factor = std::uint64_t{1} << k;
    const std::uint64_t doubled = c.pacing_ms > kMax / factor ? kMax : c.pacing_ms * factor;
    c.pacing_ms = std::min(std::max<std::uint64_t>(srtt_ms(c), 1), doubled);
    log::debug(kTarget, "channel: pacing backoff",
               {{"pacing_ms", c.pacing_ms}, {"doublings", k}, {"eff_rtt", srtt_ms(c)}});
  }
  return out;
}

}  // namespace bravindle
