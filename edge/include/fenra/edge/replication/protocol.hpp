#pragma once

// Replication frames: the bytes two edges exchange to keep one plane (peer, EnvelopeKind) of
// their directories in step.
//
// A frame is the whole payload of one transport message: the magic "FRPL", a version byte and,
// in version 3, a FLAGS byte (bit 0: REPLY) and a big-endian non-zero ROUND id; then one
// ReplicationMessage as compact JSON running to the end of the payload. The frame carries no
// sender, length or signature: the rows inside a deliver are signed records that admission
// checks. Versions 1 and 2 share one layout; a sender uses 1 for kinds 0 to 9 and 2 for the
// later ones, and a receiver takes every kind in both.
//
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"

namespace fenra::edge::replication {

inline constexpr std::array<std::uint8_t, 4> kFrameMagic = {'F', 'R', 'P', 'L'};
inline constexpr std::uint8_t kFlagReply = 0x01;

using EnvelopeHash = ContentHash;

struct EnvelopeRef {
  EnvelopeHash envelope_hash{};
  std::uint64_t seq = 0;
  bool operator==(const EnvelopeRef&) const = default;
};

struct SummaryMessage {
  EnvelopeKind kind{};
  std::vector<EnvelopeRef> refs;
  bool operator==(const SummaryMessage&) const = default;
};
struct DiffMessage {
  EnvelopeKind kind{};
  std::vector<EnvelopeHash> want;
  bool operator==(const DiffMessage&) const = default;
};
struct FetchMessage {
  EnvelopeKind kind{};
  std::vector<EnvelopeHash> want;
  bool operator==(const FetchMessage&) const = default;
};
struct DeliverMessage {
  EnvelopeKind kind{};
  std::vector<std::vector<std::uint8_t>> envelopes;
  bool operator==(const DeliverMessage&) const = default;
};
struct PullMessage {
  EnvelopeKind kind{};
  std::string subject_key_id;
  bool operator==(const PullMessage&) const = default;
};
struct CursorPullMessage {
  EnvelopeKind kind{};
  std::optional<base::Instant> since;
  bool operator==(const CursorPullMessage&) const = default;
};

// Alternatives in their declared order; the index is the message's position.
using ReplicationMessage = std::variant<SummaryMessage, DiffMessage, FetchMessage, DeliverMessage,
                                        PullMessage, CursorPullMessage>;

EnvelopeKind message_kind(const ReplicationMessage& message) noexcept;
std::string_view message_type_token(const ReplicationMessage& message) noexcept;

// The kind's variant name as logs show it: the upper camel case of its token
// ("IdentityOccurrence").
std::string_view envelope_kind_name(EnvelopeKind kind) noexcept;
// Exact, case-sensitive; otherwise base::Error "unknown EnvelopeKind: \"{token}\" (valid:
// {list})", the token quoted and escaped.
EnvelopeKind parse_envelope_kind(std::string_view token);

// Compact JSON, `type` first, then the body's members in order; `since` left out when absent.
std::string message_to_json(const ReplicationMessage& message);
// One JSON value, only whitespace after it; unknown members ignored, the tag anywhere. Throws
// base::json::ParseError with the reader's text and position.
ReplicationMessage message_from_json(std::string_view text);

// Magic, version (1 or 2), body.
std::vector<std::uint8_t> encode_frame(const ReplicationMessage& message, std::uint8_t version);
// Magic, 3, FLAGS, ROUND big-endian, body. The round id is not checked; callers never pass 0.
std::vector<std::uint8_t> encode_frame_v3(const ReplicationMessage& message, std::uint8_t flags,
                                          std::uint64_t round);
// The version a sender without a round id uses for this kind: 1 for positions 0 to 9, else 2.
std::uint8_t legacy_version_for(EnvelopeKind kind) noexcept;

struct DecodedFrame {
  ReplicationMessage message;
  std::optional<bool> reply;  // none for versions 1 and 2
  std::uint64_t round = 0;    // 0 for versions 1 and 2
};

class FrameError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Decode, UnknownVersion };
  static FrameError decode(std::string text);
  static FrameError unknown_version(std::uint8_t version);
  Kind kind() const noexcept { return kind_; }
  // Decode: the decoder's message, without the display prefix.
  const std::string& detail() const noexcept { return detail_; }
  // UnknownVersion: the frame's version byte.
  std::uint8_t version() const noexcept { return version_; }

 private:
  FrameError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::string detail_;
  std::uint8_t version_ = 0;
};

// None when the payload is no frame (shorter than the magic, or another first four bytes);
// throws FrameError for a frame that does not decode.
std::optional<DecodedFrame> decode_frame(std::span<const std::uint8_t> payload);

std::string hash_hex(const EnvelopeHash& hash);

}  // namespace fenra::edge::replication
