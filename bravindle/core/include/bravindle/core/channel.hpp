#pragma once

// The reliable, ordered message service inside one established link.
//
//   envelope  message type (2, BE) | sequence (2, BE, wrapping) | length (2, BE) | payload
//
// The sender keeps every unacknowledged message in its transmit ring until the proof of the
// link packet that carried it comes back (`channel_delivered`), and retransmits it on its
// timeout (`channel_tick`); the receiver restores the order through a ring of at most 512
// slots. The channel reads no clock and does no I/O: times come in as node milliseconds and
// packets leave as results. Owned by its Link, used only under the node core's lock.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bravindle/core/result.hpp"

namespace bravindle {

inline constexpr std::size_t kChannelEnvelopeHeader = 6;
inline constexpr std::size_t kChannelRxRingCap = 512;
inline constexpr std::uint8_t kChannelMaxTries = 8;

struct ChannelError {
  enum class Kind : std::uint8_t {
    InvalidMsgType = 0,
    TooLarge = 1,
    EnvelopeTooShort = 2,
    EnvelopeTruncated = 3,
    InvalidStreamId = 4,
    Busy = 5,
    PacingDelay = 6,
    RxRingFull = 7,
  };
  Kind kind = Kind::TooLarge;
  std::uint64_t ready_at_ms = 0;  // PacingDelay only
  // The variant name, with `{ ready_at_ms: N }` for PacingDelay.
  std::string debug(bool alternate = false) const;
  bool operator==(const ChannelError&) const = default;
};

struct ChannelMessage {
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> data;
};

struct ChannelTxEntry {
  std::vector<std::uint8_t> payload;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t queue_position = 0;
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  std::uint8_t tries = 1;
  bool failed = false;
};

struct ChannelRxSlot {
  ChannelMessage message;
  std::array<std::uint8_t, 32> packet_hash{};
};

struct ChannelInOrder {
  ChannelMessage message;
};
struct ChannelBuffered {};
struct ChannelBufferedAgain {};
struct ChannelAlreadyDelivered {};
using ChannelReceiveOutcome =
    std::variant<ChannelInOrder, ChannelBuffered, ChannelBufferedAgain, ChannelAlreadyDelivered>;

struct ChannelRetransmit {
  std::vector<std::uint8_t> envelope;
  std::uint16_t sequence = 0;
  std::uint8_t tries = 0;
};
struct ChannelTearDown {};
using ChannelAction = std::variant<ChannelRetransmit, ChannelTearDown>;

struct Channel {
  std::deque<ChannelTxEntry> tx_ring;
  std::deque<std::optional<ChannelRxSlot>> rx_ring;  // slot i stands for next_rx + i
  std::uint64_t window = 2;
  std::uint64_t window_min = 2;
  std::uint64_t window_max = 5;
  std::uint64_t pacing_ms = 0;
  std::uint64_t next_send_at_ms = 0;
  double srtt = 0;
  double rttvar = 0;
  std::uint16_t next_tx = 0;
  std::uint16_t next_rx = 0;
  std::uint8_t max_tries = kChannelMaxTries;
  std::optional<std::uint64_t> min_rtt_ms;
  std::uint64_t acked_bytes = 0;
  std::uint64_t busy_refusals = 0;
  std::uint64_t pacing_refusals = 0;
};

Channel channel_new(std::uint64_t link_rtt_ms);
void channel_apply_rtt_tier(Channel& channel, std::uint64_t rtt_ms);
// The envelope of the message now in flight.
Result<std::vector<std::uint8_t>, ChannelError> channel_send(
    Channel& channel, std::uint16_t msgtype, std::span<const std::uint8_t> payload,
    std::uint64_t link_mdu, std::uint64_t now_ms, std::uint64_t link_rtt_ms);
Result<ChannelReceiveOutcome, ChannelError> channel_receive(
    Channel& channel, std::span<const std::uint8_t> envelope,
    const std::array<std::uint8_t, 32>& packet_hash);
// At most `max_count` messages that are now in sequence order, with the hash of the packet
// that carried each.
std::vector<ChannelRxSlot> channel_take_in_order(Channel& channel, std::uint64_t max_count);
bool channel_delivered(Channel& channel, std::uint16_t sequence, std::uint64_t now_ms,
                       std::uint64_t link_rtt_ms);
std::vector<ChannelAction> channel_tick(Channel& channel, std::uint64_t now_ms,
                                        std::uint64_t link_rtt_ms);

std::vector<std::uint8_t> channel_envelope(std::uint16_t msgtype, std::uint16_t sequence,
                                           std::span<const std::uint8_t> payload);

}  // namespace bravindle
