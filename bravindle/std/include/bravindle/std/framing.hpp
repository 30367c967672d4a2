#pragma once

// HDLC and KISS framing of frames on byte streams.
//
// HDLC: the octet-stuffed transparency of RFC 1662 without address, control or check fields:
// 7E, payload with 7E/7D sent as 7D followed by the byte XOR 20, 7E. KISS: C0, one raw command
// byte, payload with C0/DB sent as DB DC / DB DD, C0.
//
// Encoders clear and refill a caller-owned buffer so that a task reuses one buffer for every
// frame. Each decoder belongs to one task; state carries across feed() calls, so a frame or an
// escape pair may be split at any byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bravindle::interfaces {

inline constexpr std::uint8_t HDLC_FLAG = 0x7E;
inline constexpr std::uint8_t HDLC_ESC = 0x7D;
inline constexpr std::uint8_t HDLC_ESC_MASK = 0x20;
inline constexpr std::uint8_t FEND = 0xC0;
inline constexpr std::uint8_t FESC = 0xDB;
inline constexpr std::uint8_t TFEND = 0xDC;
inline constexpr std::uint8_t TFESC = 0xDD;

// Beyond this capacity the HDLC decoder gives its buffer back after dropping an oversize frame.
inline constexpr std::size_t kHdlcShrinkCapacity = 600;

void hdlc_encode(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
// The same bytes stored at `out`, which has room for the worst case (2 * size + 2 bytes);
// returns how many were written. For a writer that gathers frames in a buffer of its own.
std::size_t hdlc_encode_to(std::span<const std::uint8_t> payload, std::uint8_t* out);
void kiss_encode(std::uint8_t command, std::span<const std::uint8_t> payload,
                 std::vector<std::uint8_t>& out);

struct HdlcItem {
  enum class Kind : std::uint8_t { Frame, Oversize };
  Kind kind = Kind::Frame;
  std::vector<std::uint8_t> frame;  // never empty for Frame, empty for Oversize

  bool operator==(const HdlcItem&) const = default;
};

class HdlcDecoder {
 public:
  // limit: the largest frame delivered (the owner's HW_MTU).
  HdlcDecoder(std::size_t initial_capacity, std::size_t limit);

  std::vector<HdlcItem> feed(std::span<const std::uint8_t> chunk);
  // The same, appending to a caller's vector (a task reuses one for every read).
  void feed(std::span<const std::uint8_t> chunk, std::vector<HdlcItem>& items);

  // Abandons a partial frame (the owner's silence rule); the next flag opens a frame.
  void reset();
  std::size_t capacity() const { return buffer_.capacity(); }
  // Inside a frame: a flag opened one and no closing flag has come yet.
  bool in_frame() const { return in_frame_; }

 private:
  void grow();

  // Sized to its whole capacity; the frame being received is its first length_ bytes.
  std::vector<std::uint8_t> buffer_;
  std::size_t length_ = 0;
  std::size_t limit_;
  bool in_frame_ = false;
  bool escape_ = false;
};

struct KissFrame {
  std::uint8_t command = 0;
  std::vector<std::uint8_t> payload;  // may be empty

  bool operator==(const KissFrame&) const = default;
};

class KissDecoder {
 public:
  // A frame longer than limit is delivered cut to its first limit bytes.
  explicit KissDecoder(std::size_t limit);

  std::vector<KissFrame> feed(std::span<const std::uint8_t> chunk);

  void reset();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t limit_;
  bool have_command_ = false;
  std::uint8_t command_ = 0;
  bool in_frame_ = false;
  bool escape_ = false;
};

}  // namespace bravindle::interfaces
