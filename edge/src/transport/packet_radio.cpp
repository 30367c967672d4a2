/*
 * Carries opaque envelopes over a packet radio link as checksummed, numbered binary frames. On the
 * way out, a destination key id is resolved to a public key, hashed to a short address, given the
 * next sequence number for that address, encoded and passed to the link. On the way in, a loop
 * decodes each frame, runs it through a sliding replay window kept per address, and hands only
 * fresh payloads to the inbound sender. The send counters and the replay windows persist across
 * calls, each behind its own mutex. Link errors are translated to transport errors at this
 * boundary, while malformed and repeated frames are logged and skipped.
 */
#include "fenra/edge/transport/packet_radio.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/error.hpp"

namespace fenra::edge::transport {

namespace {

namespace log = base::log;

constexpr std::array<std::uint8_t, 4> kMagic{'F', 'N', 'R', 'P'};

// Builds the byte-wise lookup table at compile time: each entry is the result of pushing one byte
// value through eight shift steps, low bit first, to match the reflected CRC.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

// CRC-32 of IEEE 802.3 (reflected, initial and final value all ones).
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // Empty input gives 0, because the all-ones start value is cancelled by the final inversion.
  std::uint32_t c = 0xFFFFFFFFu;
  for (const std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Writes the low bytes of value, most significant first, filling from the end backwards. For
// example, 0x0102 over 4 bytes becomes 00 00 01 02. Higher bits that don't fit are silently lost,
// so callers must choose a wide enough field.
void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value);
}

std::uint64_t get_be(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string crc_text(std::uint32_t v) {
  // Exactly fits "0x", eight hex digits and the terminating NUL.
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

TransportError to_transport_error(const PacketRadioError& e) {
  switch (e.kind()) {
    case PacketRadioError::Kind::ConcurrentRecv:
      return TransportError::config(
          "packet-radio: concurrent recv_frame \xE2\x80\x94 only one listen() loop is supported");
    case PacketRadioError::Kind::FrameTooLarge:
      return TransportError::body_too_large(e.actual(), e.limit());
    case PacketRadioError::Kind::RxOverflow:
      return TransportError::io("packet-radio rx overflow (" + std::to_string(e.dropped()) +
                                " dropped)");
    // Hardware leaves the switch and shares the generic I/O error below, which also serves as the
    // return for a value outside the enum.
    case PacketRadioError::Kind::Hardware:
      break;
  }
  return TransportError::io("packet-radio: " + e.text());
}

}  // namespace

PacketRadioError PacketRadioError::hardware(std::string text) {
  // The display string must be built before text is moved from in the return statement.
  std::string display = "packet-radio driver hardware error: " + text;
  return {Kind::Hardware, std::move(display), std::move(text), 0, 0};
}

PacketRadioError PacketRadioError::frame_too_large(std::uint64_t actual, std::uint64_t limit) {
  return {Kind::FrameTooLarge,
          "frame exceeds medium MTU: got " + std::to_string(actual) + " bytes, limit " +
              std::to_string(limit),
          {}, actual, limit};
}

PacketRadioError PacketRadioError::concurrent_recv() {
  return {Kind::ConcurrentRecv,
          "concurrent recv_frame: only one listener may consume the receive half", {}, 0, 0};
}

// The drop count travels in the same constructor slot that frame_too_large uses for the actual
// size.
PacketRadioError PacketRadioError::rx_overflow(std::uint64_t dropped) {
  return {Kind::RxOverflow, "rx queue overflow: dropped " + std::to_string(dropped) + " frames",
          {}, dropped, 0};
}

// The address is a truncated SHA-256 digest of the key. The frame layout gives it bytes 4 to 19,
// so RadioAddress has to stay 16 bytes long.
RadioAddress radio_address(std::span<const std::uint8_t> public_key) {
  const auto digest = crypto::sha256(public_key);
  RadioAddress out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::vector<std::uint8_t> encode_radio_frame(const RadioAddress& address, std::uint64_t seq,
                                             std::span<const std::uint8_t> payload) {
  if (payload.size() > kRadioMaxPayload)
    throw RadioFrameError(RadioFrameError::Kind::PayloadTooLarge,
                          "payload length " + std::to_string(payload.size()) +
                              " exceeds maximum " + std::to_string(kRadioMaxPayload));
  // Layout: magic at 0, address at 4, sequence at 20, payload length at 28, payload at 32, then a
  // 4-byte CRC. The fixed parts add up to 36 bytes, which kRadioFrameOverhead must match; a
  // 10-byte payload gives a 46-byte frame. Integers are big-endian, and decode_radio_frame repeats
  // these offsets.
  std::vector<std::uint8_t> out(payload.size() + kRadioFrameOverhead);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  std::copy(address.begin(), address.end(), out.begin() + 4);
  put_be(out.data() + 20, seq, 8);
  put_be(out.data() + 28, payload.size(), 4);
  std::copy(payload.begin(), payload.end(), out.begin() + 32);
  // The CRC covers everything before it, header included, so a damaged address or sequence number
  // is caught as well as a damaged payload.
  put_be(out.data() + 32 + payload.size(),
         crc32(std::span<const std::uint8_t>(out).first(32 + payload.size())), 4);
  return out;
}

DecodedRadioFrame decode_radio_frame(std::span<const std::uint8_t> bytes) {
  using K = RadioFrameError::Kind;
  // The order of checks matters: this one makes the fixed header offsets readable, and the exact
  // length match further down makes the payload and CRC offsets valid before they are used.
  if (bytes.size() < kRadioFrameOverhead)
    throw RadioFrameError(K::TooShort, "frame too short: got " + std::to_string(bytes.size()) +
                                           " bytes, need at least " +
                                           std::to_string(kRadioFrameOverhead));
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
    throw RadioFrameError(K::BadMagic, "magic mismatch: got " + byte_list(bytes.first(4)) +
                                           ", expected " + byte_list(kMagic));
  const std::uint64_t n = get_be(bytes.data() + 28, 4);
  if (n > kRadioMaxPayload)
    throw RadioFrameError(K::PayloadTooLarge, "payload length " + std::to_string(n) +
                                                  " exceeds maximum " +
                                                  std::to_string(kRadioMaxPayload));
  if (bytes.size() != n + kRadioFrameOverhead)
    throw RadioFrameError(K::LengthMismatch,
                          "payload length " + std::to_string(n) +
                              " doesn't match frame size (frame has " +
                              std::to_string(bytes.size() - kRadioFrameOverhead) +
                              " payload bytes)");
  const auto got = static_cast<std::uint32_t>(get_be(bytes.data() + 32 + n, 4));
  const std::uint32_t computed = crc32(bytes.first(32 + n));
  if (got != computed)
    throw RadioFrameError(K::CrcMismatch,
                          "crc mismatch: got " + crc_text(got) + ", computed " + crc_text(computed));
  DecodedRadioFrame out;
  std::copy_n(bytes.begin() + 4, out.address.size(), out.address.begin());
  out.seq = get_be(bytes.data() + 20, 8);
  out.payload.assign(bytes.begin() + 32, bytes.begin() + 32 + n);
  return out;
}

// Bit k of the bitmap records whether the sequence number highest - k has been seen. The bitmap
// needs at least window bits, since ages below window index it directly. The function updates the
// window as it judges, so call it once per received frame, with the window's lock held.
ReplayVerdict replay_check(ReplayWindow& w, std::uint64_t seq) {
  const std::size_t words = w.bitmap.size();
  // The first frame sets the baseline whatever its number, so a receiver can join a stream midway.
  if (!w.initialized) {
    w.highest = seq;
    std::fill(w.bitmap.begin(), w.bitmap.end(), 0);
    w.bitmap[0] = 1;
    w.initialized = true;
    return ReplayVerdict::Fresh;
  }
  if (seq > w.highest) {
    const std::uint64_t d = seq - w.highest;
    // A jump this large pushes every recorded number out of the window, so nothing is worth
    // shifting.
    if (d >= w.window) {
      std::fill(w.bitmap.begin(), w.bitmap.end(), 0);
    } else {
      // Shift toward higher bit numbers by d: whole words first, then the bits within them.
      const std::size_t word_shift = d / 64;
      const unsigned bit_shift = d % 64;
      // Going from the top word down lets the shift work in place, as each word reads only itself
      // or lower words not yet overwritten. With d = 70, word_shift is 1 and bit_shift is 6, so
      // old bit 0 lands in word 1, bit 6.
      for (std::size_t i = words; i-- > 0;) {
        std::uint64_t v = 0;
        if (i >= word_shift) {
          v = w.bitmap[i - word_shift] << bit_shift;
          // Brings in the bits that cross over from the next lower word. The bit_shift test is
          // required because shifting a 64-bit value by 64 is undefined.
          if (bit_shift && i >= word_shift + 1) v |= w.bitmap[i - word_shift - 1] >> (64 - bit_shift);
        }
        w.bitmap[i] = v;
      }
    }
    w.highest = seq;
    w.bitmap[0] |= 1;
    return ReplayVerdict::Fresh;
  }
  // Late frames are accepted once while inside the window. With highest 100, sequence 97 has age 3
  // and tests word 0, bit 3.
  const std::uint64_t age = w.highest - seq;
  if (age >= w.window) return ReplayVerdict::Stale;
  std::uint64_t& word = w.bitmap[age / 64];
  const std::uint64_t bit = std::uint64_t{1} << (age % 64);
  if (word & bit) return ReplayVerdict::Duplicate;
  word |= bit;
  return ReplayVerdict::Fresh;
}

PacketRadioTransport::PacketRadioTransport(std::shared_ptr<RadioLink> link,
                                           std::shared_ptr<const RadioKeyDirectory> directory,
                                           std::string transport_id)
    : link_(std::move(link)),
      directory_(std::move(directory)),
      transport_id_(std::move(transport_id)) {}

SendOutcome PacketRadioTransport::send(std::string_view destination_key_id,
                                       std::span<const std::uint8_t> envelope_bytes) {
  const auto key = directory_->radio_public_key(destination_key_id);
  if (!key)
    throw TransportError::unreachable("no packet-radio pubkey for key_id=" +
                                      std::string(destination_key_id));
  const RadioAddress address = radio_address(*key);
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(send_counters_mutex_);
    // A new address starts at sequence 0. The number is used up before encoding and sending, so a
    // failure later leaves a gap, which replay_check tolerates.
    std::uint64_t& next = send_counters_[address];
    seq = next;
    if (next != UINT64_MAX) ++next;
  }
  std::vector<std::uint8_t> frame;
  try {
    frame = encode_radio_frame(address, seq, envelope_bytes);
  } catch (const RadioFrameError&) {
    // An oversized payload is the only error encode_radio_frame raises, so this mapping loses
    // nothing.
    throw TransportError::body_too_large(envelope_bytes.size(), kRadioMaxPayload);
  }
  try {
    link_->send_frame(frame);
  } catch (const PacketRadioError& e) {
    throw to_transport_error(e);
  }
  return SendOutcome{};
}

// Runs until stop is requested, the sender refuses a frame, or the link fails with anything but an
// overflow, which is thrown to the caller. Stop is checked only between frames, so a recv_frame
// call in progress has to return first.
void PacketRadioTransport::listen(InboundSender sender, std::stop_token stop) {
  const std::string transport_field = "TransportId(\"" + transport_id_ + "\")";
  while (!stop.stop_requested()) {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = link_->recv_frame();
    } catch (const PacketRadioError& e) {
      if (e.kind() == PacketRadioError::Kind::RxOverflow) {
        log::warn(kPacketRadioLogTarget, "packet-radio rx queue overflow",
                  {{"transport", transport_field}, {"dropped", e.dropped()}});
        // An overflow means frames were lost, not that the link is unusable, so reception carries
        // on.
        continue;
      }
      throw to_transport_error(e);
    }
    DecodedRadioFrame frame;
    try {
      frame = decode_radio_frame(bytes);
    } catch (const RadioFrameError& e) {
      log::debug(kPacketRadioLogTarget, "packet-radio frame decode rejected",
                 {{"transport", transport_field}, {"error", e.message()}});
      continue;
    }
    ReplayVerdict verdict;
    {
      std::lock_guard lock(replay_windows_mutex_);
      // Only frames that passed the CRC get here, so a corrupted sequence number caught by
      // decoding can't move the window. The first frame for an address creates its entry, and the
      // lock is released before logging or delivery.
      verdict = replay_check(replay_windows_[frame.address], frame.seq);
    }
    if (verdict == ReplayVerdict::Duplicate) {
      log::debug(kPacketRadioLogTarget, "packet-radio dropped duplicate frame",
                 {{"transport", transport_field}, {"seq", frame.seq}});
      continue;
    }
    if (verdict == ReplayVerdict::Stale) {
      log::debug(kPacketRadioLogTarget, "packet-radio dropped stale-below-window frame",
                 {{"transport", transport_field}, {"seq", frame.seq}});
      continue;
    }
    InboundFrame inbound;
    inbound.envelope_bytes = std::move(frame.payload);
    inbound.transport_id = transport_id_;
    // A false return ends the loop normally, without an error.
    if (!sender.send(std::move(inbound))) return;
  }
}

}  // namespace fenra::edge::transport
