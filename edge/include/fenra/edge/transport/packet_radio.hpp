#pragma once

// The packet-radio transport: one envelope a radio frame over a LoRa-class radio link, with no
// links, paths, acknowledgements, retries or fragmentation. A frame is addressed to the first 16
// bytes of the SHA-256 of the recipient's packet-radio public key and numbered per address by
// the sender; the receiver keeps a 1024-number sliding window per address and drops replayed,
// duplicate and too-old frames. A CRC-32 trailer (IEEE 802.3, as zlib computes it) guards each
// frame; a damaged or foreign frame is dropped with a debug event and listening goes on.
//
// Frame layout (integers big-endian): "FNRP", address (16), seq (u64), length N (u32, at most
// 262,144), the payload, CRC-32 of everything before it (u32). N + 36 bytes in all.
//
// Threads: sends run concurrently with each other and with the one `listen` loop. The send
// counters and the receive windows each sit behind their own mutex, held only to read and
// advance one entry, never across the radio.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/edge/transport.hpp"

namespace fenra::edge::transport {

inline constexpr std::string_view kPacketRadioLogTarget = "fenra_edge::transport::packet_radio";
inline constexpr std::size_t kRadioMaxPayload = 262'144;
inline constexpr std::size_t kRadioFrameOverhead = 36;
inline constexpr std::uint64_t kReplayWindowBits = 1024;

using RadioAddress = std::array<std::uint8_t, 16>;

// The failure of a radio link operation.
class PacketRadioError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Hardware, FrameTooLarge, ConcurrentRecv, RxOverflow };

  // "packet-radio driver hardware error: {text}"
  static PacketRadioError hardware(std::string text);
  // "frame exceeds medium MTU: got {actual} bytes, limit {limit}"
  static PacketRadioError frame_too_large(std::uint64_t actual, std::uint64_t limit);
  // "concurrent recv_frame: only one listener may consume the receive half"
  static PacketRadioError concurrent_recv();
  // "rx queue overflow: dropped {dropped} frames"
  static PacketRadioError rx_overflow(std::uint64_t dropped);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }  // Hardware
  std::uint64_t actual() const noexcept { return a_; }        // FrameTooLarge
  std::uint64_t limit() const noexcept { return b_; }         // FrameTooLarge
  std::uint64_t dropped() const noexcept { return a_; }       // RxOverflow

 private:
  PacketRadioError(Kind kind, std::string display, std::string text, std::uint64_t a,
                   std::uint64_t b)
      : base::Error(std::move(display)), kind_(kind), text_(std::move(text)), a_(a), b_(b) {}
  Kind kind_;
  std::string text_;
  std::uint64_t a_;
  std::uint64_t b_;
};

// The radio driver. `send_frame` and `recv_frame` block and throw PacketRadioError. A link
// admits one pending `recv_frame` (ConcurrentRecv otherwise) and answers RxOverflow once after
// its receive queue lost frames, then the frames that follow.
class RadioLink {
 public:
  virtual ~RadioLink() = default;
  virtual std::string link_name() const = 0;
  virtual void send_frame(std::span<const std::uint8_t> frame) = 0;
  virtual std::vector<std::uint8_t> recv_frame() = 0;
};

// Resolves a key id to its packet-radio public key; none when the key id has none.
class RadioKeyDirectory {
 public:
  virtual ~RadioKeyDirectory() = default;
  virtual std::optional<std::vector<std::uint8_t>> radio_public_key(
      std::string_view key_id) const = 0;
};

RadioAddress radio_address(std::span<const std::uint8_t> public_key);

// The failure of encoding or decoding a frame; the display text is the decode event's `error`.
class RadioFrameError : public base::Error {
 public:
  enum class Kind : std::uint8_t { TooShort, BadMagic, PayloadTooLarge, LengthMismatch, CrcMismatch };
  Kind kind() const noexcept { return kind_; }
  RadioFrameError(Kind kind, std::string display) : base::Error(std::move(display)), kind_(kind) {}

 private:
  Kind kind_;
};

struct DecodedRadioFrame {
  RadioAddress address{};
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> payload;
};

// Throws RadioFrameError (PayloadTooLarge) above kRadioMaxPayload.
std::vector<std::uint8_t> encode_radio_frame(const RadioAddress& address, std::uint64_t seq,
                                             std::span<const std::uint8_t> payload);
// Checks size, magic, declared length, exact size and CRC, in that order; throws RadioFrameError.
DecodedRadioFrame decode_radio_frame(std::span<const std::uint8_t> bytes);

struct ReplayWindow {
  bool initialized = false;
  std::uint64_t highest = 0;
  // Bit i (word i / 64, bit i % 64 from the least significant) is number highest - i, accepted.
  std::vector<std::uint64_t> bitmap = std::vector<std::uint64_t>(kReplayWindowBits / 64, 0);
  std::uint64_t window = kReplayWindowBits;
};

enum class ReplayVerdict : std::uint8_t { Fresh, Stale, Duplicate };
ReplayVerdict replay_check(ReplayWindow& window, std::uint64_t seq);

class PacketRadioTransport final : public EdgeTransport {
 public:
  PacketRadioTransport(std::shared_ptr<RadioLink> link,
                       std::shared_ptr<const RadioKeyDirectory> directory, std::string transport_id);

  std::string transport_id() const override { return transport_id_; }
  // Runs until the inbound channel closes (return), `stop` is requested between frames
  // (return), or the radio fails for good (throws TransportError).
  void listen(InboundSender sender, std::stop_token stop) override;
  SendOutcome send(std::string_view destination_key_id,
                   std::span<const std::uint8_t> envelope_bytes) override;

 private:
  std::shared_ptr<RadioLink> link_;
  std::shared_ptr<const RadioKeyDirectory> directory_;
  std::mutex send_counters_mutex_;
  std::map<RadioAddress, std::uint64_t> send_counters_;
  std::mutex replay_windows_mutex_;
  std::map<RadioAddress, ReplayWindow> replay_windows_;
  const std::string transport_id_;
};

}  // namespace fenra::edge::transport
