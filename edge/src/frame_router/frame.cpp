/*
 * Converts replication frames between wire bytes and DecodedFrame values, and reads two fields out
 * of signed attestation rows. A frame is the magic, a version byte, for version 3 also a flags
 * byte and an eight-byte round, then one JSON object up to the end. decode_frame checks the bytes
 * ahead of the body and gives read_message the offset where the JSON starts; the encoders write
 * the same layouts around ready-made JSON text. Bytes without the magic give an empty optional,
 * while a malformed frame throws FrameError. The row peeks let the parser's own error through
 * instead.
 */
#include "fenra/edge/frame_router/frame.hpp"

#include <algorithm>
#include <cstdio>

#include "fenra/base/json/reader.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"

namespace fenra::edge::frame_router {

namespace json = base::json;

namespace {

// Order matters: read_message casts the index of the matching token to MessageType, and
// message_type_token indexes back with the enum value, so "pull" has to be value 4.
constexpr std::array<std::string_view, 6> kMessageTypes = {"summary", "diff", "fetch",
                                                           "deliver", "pull", "cursor_pull"};

// For the word `x` and tokens a and b this gives: unknown variant `x`, expected one of `a`, `b`.
std::string one_of(std::string_view word, auto&& tokens) {
  std::string text = "unknown variant `" + std::string(word) + "`, expected one of ";
  bool first = true;
  for (const std::string_view token : tokens) {
    if (!first) text += ", ";
    first = false;
    text += "`";
    text += token;
    text += "`";
  }
  return text;
}

// Casts each number below kEnvelopeKindCount to a kind, so it relies on the kinds being numbered
// from 0 without gaps.
std::vector<std::string_view> kind_tokens() {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < replication::kEnvelopeKindCount; ++i) {
    tokens.push_back(replication::envelope_kind_token(static_cast<EnvelopeKind>(i)));
  }
  return tokens;
}

// The body from `offset`: one JSON object with `type` and `kind` read as tags, everything kept.
FrameMessage read_message(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // The offset must not exceed the size, or the unsigned subtraction wraps; decode_frame has made
  // sure of at least 5 or 14 bytes before it passes those offsets. The view borrows the caller's
  // bytes.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + offset,
                              bytes.size() - offset);
  try {
    json::Reader reader(text, {.check_utf8 = true});
    reader.begin_object("internally tagged enum ReplicationMessage");
    FrameMessage message;
    json::Object members;
    bool have_type = false;
    bool have_kind = false;
    // The two tags may stand anywhere in the object and in either order, so whether they are
    // present can only be judged after the loop.
    while (const auto key = reader.next_key()) {
      const std::string name(*key);
      if (name == "type" || name == "kind") {
        bool& seen = name == "type" ? have_type : have_kind;
        if (seen) throw reader.error("duplicate field `" + name + "`");
        seen = true;
        const std::string word = reader.read_string();
        if (name == "type") {
          std::size_t i = 0;
          while (i < kMessageTypes.size() && kMessageTypes[i] != word) ++i;
          if (i == kMessageTypes.size()) throw reader.error(one_of(word, kMessageTypes));
          message.type = static_cast<MessageType>(i);
        } else {
          const auto kind = replication::envelope_kind_from_token(word);
          if (!kind) throw reader.error(one_of(word, kind_tokens()));
          message.kind = *kind;
        }
        // The tag is stored among the members too, so message.value holds the whole object and not
        // just what is left after the tags.
        members.set(name, json::Value(word));
      } else {
        members.set(name, reader.read_value());
      }
    }
    if (!have_type) throw reader.error("missing field `type`");
    if (!have_kind) throw reader.error("missing field `kind`");
    reader.finish();
    message.value = json::Value(std::move(members));
    return message;
  } catch (const json::ParseError& e) {
    // The callers in the router catch FrameError only, so a parser error has to be converted here.
    throw FrameError::decode(e.what());
  }
}

}  // namespace

std::string_view message_type_token(MessageType type) noexcept {
  const auto index = static_cast<std::size_t>(type);
  return index < kMessageTypes.size() ? kMessageTypes[index] : std::string_view{};
}

FrameError::FrameError(Kind kind, std::string display, std::string detail, std::uint8_t version)
    : base::Error(std::move(display)), kind_(kind), detail_(std::move(detail)), version_(version) {}

FrameError FrameError::decode(std::string text) {
  // The bare text is kept as the detail, next to the prefixed display string.
  return {Kind::Decode, "replication message decode failed: " + text, text, 0};
}

FrameError FrameError::unknown_version(std::uint8_t version) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%x", version);
  return {Kind::UnknownVersion,
          std::string("unknown replication wire-protocol version: ") + hex,
          {},
          version};
}

bool has_frame_magic(std::span<const std::uint8_t> bytes) noexcept {
  // The size test comes first so that std::equal cannot read past a short input.
  return bytes.size() >= kFrameMagic.size() &&
         std::equal(kFrameMagic.begin(), kFrameMagic.end(), bytes.begin());
}

std::optional<DecodedFrame> decode_frame(std::span<const std::uint8_t> bytes) {
  if (!has_frame_magic(bytes)) return std::nullopt;
  // The magic takes bytes 0 to 3, so a length of 4 means nothing follows it; past this test
  // bytes[4] exists.
  if (bytes.size() == 4) {
    throw FrameError::decode(
        "replication frame truncated — magic present but version byte missing");
  }
  DecodedFrame frame;
  frame.version = bytes[4];
  switch (frame.version) {
    case 1:
    case 2:
      // Versions 1 and 2 share one layout with the body at byte 5, and leave flags and round at
      // their DecodedFrame defaults.
      frame.message = read_message(bytes, 5);
      return frame;
    case 3: {
      // 14 is 4 bytes of magic, 1 of version, 1 of flags and 8 of round.
      if (bytes.size() < 14) {
        throw FrameError::decode("v3 replication frame truncated — FLAGS/ROUND preamble missing");
      }
      const std::uint8_t flags = bytes[5];
      // This compares whole values, so adding a flag bit means changing this test as well.
      if (flags > kFlagReply) {
        std::string binary = "0b";
        // Prints all eight bits, highest first: 6 becomes 0b00000110.
        for (int bit = 7; bit >= 0; --bit) binary += ((flags >> bit) & 1) ? '1' : '0';
        throw FrameError::decode("v3 replication frame sets reserved FLAGS bits (" + binary +
                                 ") — refused");
      }
      std::uint64_t round = 0;
      // The round is big-endian: eight bytes ending in 0x01 0x02, with zeros before them, give
      // 258.
      for (std::size_t i = 6; i < 14; ++i) round = (round << 8) | bytes[i];
      // InitiatorHandler stores 0 for "no round in flight", so a zero from the wire must not get
      // as far as the round comparison in deliver_reply.
      if (round == 0) {
        throw FrameError::decode(
            "v3 replication frame carries ROUND = 0 — a round id is never zero");
      }
      frame.flags = flags;
      frame.round = round;
      frame.message = read_message(bytes, 14);
      return frame;
    }
    default:
      throw FrameError::unknown_version(frame.version);
  }
}

// Writes the layout without flags and round that decode_frame expects for versions 1 and 2;
// version 3 needs encode_frame_v3.
std::vector<std::uint8_t> encode_frame(std::uint8_t version, std::string_view body_json) {
  std::vector<std::uint8_t> out(kFrameMagic.begin(), kFrameMagic.end());
  out.reserve(5 + body_json.size());
  out.push_back(version);
  out.insert(out.end(), body_json.begin(), body_json.end());
  return out;
}

// The arguments are written unchecked. decode_frame refuses a zero round and flags above
// kFlagReply, so the caller has to keep within those limits.
std::vector<std::uint8_t> encode_frame_v3(std::uint8_t flags, std::uint64_t round,
                                          std::string_view body_json) {
  std::vector<std::uint8_t> out(kFrameMagic.begin(), kFrameMagic.end());
  out.reserve(14 + body_json.size());
  out.push_back(3);
  out.push_back(flags);
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(round >> shift));
  }
  out.insert(out.end(), body_json.begin(), body_json.end());
  return out;
}

RowPeek read_row_peek(json::Reader& reader) {
  RowPeek peek;
  // The struct may come as an array, where position decides (envelope first, then type), or as an
  // object, where names decide.
  if (reader.peek_value() == json::Token::Array) {
    reader.begin_array();
    if (!reader.next_element())
      throw reader.error("invalid length 0, expected struct RowPeek with 2 elements");
    peek.attestation_envelope = reader.read_value();
    if (!reader.next_element())
      throw reader.error("invalid length 1, expected struct RowPeek with 2 elements");
    peek.attestation_type = reader.read_string();
    reader.end_array();
    return peek;
  }
  reader.begin_object("struct RowPeek");
  bool have_envelope = false;
  bool have_type = false;
  while (const auto key = reader.next_key()) {
    if (*key == "attestation_envelope") {
      if (have_envelope) throw reader.error("duplicate field `attestation_envelope`");
      have_envelope = true;
      peek.attestation_envelope = reader.read_value();
    } else if (*key == "attestation_type") {
      if (have_type) throw reader.error("duplicate field `attestation_type`");
      have_type = true;
      peek.attestation_type = reader.read_string();
    } else {
      // Unknown fields are passed over here, whereas read_message keeps them.
      reader.skip_value();
    }
  }
  if (!have_envelope) throw reader.error("missing field `attestation_envelope`");
  if (!have_type) throw reader.error("missing field `attestation_type`");
  return peek;
}

// The outer struct has the same two forms as the inner one, and both levels share one reader, so
// [[envelope, type]] is read as well as the nested objects.
RowPeek read_signed_attestation_row_peek(std::string_view row_text) {
  json::Reader reader(row_text, {.check_utf8 = true});
  RowPeek peek;
  if (reader.peek_value() == json::Token::Array) {
    reader.begin_array();
    if (!reader.next_element()) {
      throw reader.error("invalid length 0, expected struct SignedAttestation with 1 element");
    }
    peek = read_row_peek(reader);
    reader.end_array();
  } else {
    reader.begin_object("struct SignedAttestation");
    bool have = false;
    while (const auto key = reader.next_key()) {
      if (*key == "attestation") {
        if (have) throw reader.error("duplicate field `attestation`");
        have = true;
        peek = read_row_peek(reader);
      } else {
        reader.skip_value();
      }
    }
    if (!have) throw reader.error("missing field `attestation`");
  }
  reader.finish();
  return peek;
}

}  // namespace fenra::edge::frame_router
