#pragma once

// The FRPL replication frame between edges, and the partial reads of its body that routing
// decisions rest on.
//
//   offset 0   4 bytes  "FRPL"
//   offset 4   1 byte   version: 1, 2 or 3
//   offset 5   1 byte   FLAGS (version 3 only): bit 0 set = a reply to a round the receiver
//                       drives; bits 1 to 7 reserved and refused when set
//   offset 6   8 bytes  ROUND (version 3 only): round id, big-endian, never 0
//   offset 5 (v1, v2) or 14 (v3): the body, the JSON text of one replication message
//
// Versions 1 and 2 carry no flags and no round: they decode as round 0 with the flags value 2
// ("none present"), whose reply bit is clear, so such a frame is always a request. The header is
// judged before the body is read, so a bad header is refused whatever follows it.
//
// The body is read here only as far as routing needs it: the member `type` (one of the six
// message types) and the member `kind` (a replication kind token), each present once; every
// other member is kept, unread, in the message's JSON value for the replication session, which
// owns the full message codec.
//
// Stateless; every function may run on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::base::json {
class Reader;
}

namespace fenra::edge::replication {
enum class EnvelopeKind : std::uint8_t;
}

namespace fenra::edge::frame_router {

using replication::EnvelopeKind;

inline constexpr std::array<std::uint8_t, 4> kFrameMagic = {'F', 'R', 'P', 'L'};
inline constexpr std::uint8_t kFlagReply = 0x01;
// The flags a version 1 or 2 frame decodes with: no flags were present.
inline constexpr std::uint8_t kFlagsAbsent = 0x02;

// The six message types, in the order the replication codec declares them.
enum class MessageType : std::uint8_t { summary, diff, fetch, deliver, pull, cursor_pull };
std::string_view message_type_token(MessageType type) noexcept;

// A message as routing sees it: its type and kind, and the whole JSON object as read (members
// in their received order, numbers in their exact text).
struct FrameMessage {
  MessageType type = MessageType::summary;
  EnvelopeKind kind{};
  base::json::Value value;
};

struct DecodedFrame {
  std::uint8_t version = 0;
  FrameMessage message;
  std::uint64_t round = 0;            // 0 for versions 1 and 2
  std::uint8_t flags = kFlagsAbsent;  // kFlagsAbsent for versions 1 and 2
  bool is_reply() const noexcept { return (flags & kFlagReply) != 0; }
};

// "unknown replication wire-protocol version: 0x{version in hex}" and
// "replication message decode failed: {text}".
class FrameError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Decode, UnknownVersion };
  static FrameError decode(std::string text);
  static FrameError unknown_version(std::uint8_t version);

  Kind kind() const noexcept { return kind_; }
  // Decode: the text after the prefix; UnknownVersion: empty.
  const std::string& detail() const noexcept { return detail_; }
  std::uint8_t version() const noexcept { return version_; }

 private:
  FrameError(Kind kind, std::string display, std::string detail, std::uint8_t version);
  Kind kind_;
  std::string detail_;
  std::uint8_t version_ = 0;
};

// At least 4 bytes, the first four the magic.
bool has_frame_magic(std::span<const std::uint8_t> bytes) noexcept;

// None when the bytes are no FRPL frame (shorter than 4 bytes or another magic); otherwise the
// decoded frame. Throws FrameError. The body must be one JSON value with nothing but
// whitespace after it; its reading errors end with " at line L column C".
std::optional<DecodedFrame> decode_frame(std::span<const std::uint8_t> bytes);

// Version 1 or 2: magic, version byte, body. Version 3: magic, 3, flags, round big-endian,
// body. Neither checks the body or the round; senders never pass round 0.
std::vector<std::uint8_t> encode_frame(std::uint8_t version, std::string_view body_json);
std::vector<std::uint8_t> encode_frame_v3(std::uint8_t flags, std::uint64_t round,
                                          std::string_view body_json);

// The two members of an attestation row an owner-binding check reads; every other member of
// the row is skipped. Read from an object (the two members in any order, each exactly once)
// or from a two-element array (envelope, then type). Throws json::ParseError.
struct RowPeek {
  base::json::Value attestation_envelope;
  std::string attestation_type;
};
RowPeek read_row_peek(base::json::Reader& reader);

// The RowPeek of one pushed row: the signed-attestation wrapper, an object whose member
// `attestation` holds the row (other members skipped) or a one-element array, with nothing
// but whitespace after it. Throws json::ParseError.
RowPeek read_signed_attestation_row_peek(std::string_view row_text);

}  // namespace fenra::edge::frame_router
