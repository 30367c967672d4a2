/*
 * Turns a node's identity (key id, Ed25519 public key and two optional hints) into a text code
 * that can be typed or scanned, and back. Encoding lays the fields out as bytes, appends a
 * checksum and writes the result in base32; formatting adds a prefix and dashes. Parsing undoes
 * these steps in reverse and checks each layer before it relies on the next, throwing
 * NodeCodeError at the first fault. The layout offsets are shared knowledge between payload_of and
 * parse_node_code, so the two must change together.
 */
#include "routes/federation/peers/node_code.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <span>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/verify/fedcode.hpp"

namespace fenra::server::routes::federation::peers {

namespace {

// The largest length that fits the single length byte in front of each field.
constexpr std::size_t kFieldLimit = 255;
// Version byte 1, key id digest 32, public key 32, three length bytes and a checksum of 2 bytes
// make 70, with all three fields empty.
constexpr std::size_t kShortestPayload = 70;
// The version byte inside the payload, checked separately from the version in the text prefix.
constexpr std::uint8_t kVersion = 1;
// The position of a character is its five-bit value. base32_bytes computes the same mapping by
// arithmetic, so the order cannot change here alone.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string hex4(std::uint16_t value) {
  char text[5];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
  return text;
}

std::string hex2(std::uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(value));
  return text;
}

// Writes five bits per character, highest first, without '=' padding. The byte 0x01 gives 00000,
// "A", and the remaining 001 is filled up to 00100, "E", so the result is "AE". At most four bits
// wait between bytes; older ones are shifted up and masked away.
std::string base32(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

// The Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Writes one length byte and then the text, so "node" becomes 4 and its four bytes. An absent and
// an empty hint are both a single 0 and come back as absent. An overlong hint is an error and is
// not cut.
void append_field(std::vector<std::uint8_t>& out, const std::optional<std::string>& hint) {
  if (!hint || hint->empty()) {
    out.push_back(0);
    return;
  }
  if (hint->size() > kFieldLimit) {
    throw NodeCodeError::malformed("hint field exceeds " + std::to_string(kFieldLimit) +
                                   "-byte limit (" + std::to_string(hint->size()) + " bytes)");
  }
  out.push_back(static_cast<std::uint8_t>(hint->size()));
  out.insert(out.end(), hint->begin(), hint->end());
}

// Lays out version, SHA-256 of the key id, raw public key, then key id, transport hint and alias
// hint with their length bytes, and the checksum last. Throws if the id is over 255 bytes or the
// key does not decode to exactly 32 bytes, which the fixed offsets in the parser depend on.
std::vector<std::uint8_t> payload_of(const NodeCode& code) {
  if (code.key_id.size() > kFieldLimit) {
    throw NodeCodeError::malformed("key_id exceeds " + std::to_string(kFieldLimit) +
                                   "-byte limit (" + std::to_string(code.key_id.size()) +
                                   " bytes)");
  }
  std::vector<std::uint8_t> key;
  try {
    key = base::base64_decode(code.pubkey_ed25519_base64);
  } catch (const base::EncodingError& e) {
    throw NodeCodeError::malformed(std::string("pubkey_ed25519_base64 is not valid base64: ") +
                                   e.what());
  }
  if (key.size() != 32) {
    throw NodeCodeError::malformed("pubkey_ed25519 must be 32 raw bytes, got " +
                                   std::to_string(key.size()));
  }
  std::vector<std::uint8_t> out;
  out.reserve(kShortestPayload + code.key_id.size() + 64);
  out.push_back(kVersion);
  const auto id_bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(code.key_id.data()), code.key_id.size());
  const auto digest = crypto::sha256(id_bytes);
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(static_cast<std::uint8_t>(code.key_id.size()));
  out.insert(out.end(), id_bytes.begin(), id_bytes.end());
  append_field(out, code.transport_hint);
  append_field(out, code.alias_hint);
  // Covers all bytes written so far and so must be computed before its own two bytes are appended.
  // The high byte goes first: 0x12AB is stored as 0x12, 0xAB.
  const std::uint16_t crc = verify::fedcode_crc16(out);
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return out;
}

std::string unsupported_prefix(std::uint64_t version) {
  return "textual prefix V" + std::to_string(version) + "; this build supports V1";
}

// The payload text after the prefix; throws for a prefix that is not version 1.
std::string_view after_prefix(std::string_view text) {
  // Two spellings are accepted, and the caller has already put the text in capitals. The dashed
  // one needs a dash after its version; the undashed one ends its version at the first character
  // that is not a digit.
  constexpr std::string_view dashed = "FENRA-V";
  constexpr std::string_view undashed = "FENRAV";
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() > 6 && text.starts_with(dashed)) {
    const std::size_t dash = text.find('-', dashed.size());
    if (dash != std::string_view::npos) {
      std::string_view version = text.substr(dashed.size(), dash - dashed.size());
      // from_chars does not take a plus sign, so one is removed to let "+1" read as 1.
      if (version.starts_with('+')) version.remove_prefix(1);
      std::uint32_t number = 0;
      const auto [end, error] =
          std::from_chars(version.data(), version.data() + version.size(), number);
      if (version.empty() || error != std::errc() || end != version.data() + version.size()) {
        throw NodeCodeError::malformed("malformed FENRA-V<version>- prefix");
      }
      if (number != 1) throw NodeCodeError::unsupported_version(unsupported_prefix(number));
      return text.substr(dash + 1);
    }
  }
  // Taking every digit is unambiguous for version 1 although base32 also uses digits: the payload
  // starts with byte 0x01, whose top five bits are zero, so its first character is "A".
  if (text.starts_with(undashed) && text.size() > undashed.size() && digit(text[undashed.size()])) {
    std::size_t end = undashed.size();
    while (end < text.size() && digit(text[end])) ++end;
    const std::string_view version = text.substr(undashed.size(), end - undashed.size());
    std::uint32_t number = 0;
    const auto [stop, error] =
        std::from_chars(version.data(), version.data() + version.size(), number);
    if (error != std::errc() || stop != version.data() + version.size()) {
      throw NodeCodeError::malformed("malformed FENRAV<version> prefix");
    }
    if (number != 1) throw NodeCodeError::unsupported_version(unsupported_prefix(number));
    return text.substr(end);
  }
  throw NodeCodeError::malformed("NodeCode does not start with " + std::string(kNodeCodePrefix) +
                                 " (or its undashed equivalent)");
}

// The inverse of base32: each character adds five bits and a byte leaves as soon as eight are
// there. Up to seven bits left at the end are dropped, which is where the encoder's fill bits sit.
// Lower case is not accepted, so the text must be in capitals already.
std::vector<std::uint8_t> base32_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    std::uint32_t value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= '2' && c <= '7') {
      value = static_cast<std::uint32_t>(c - '2' + 26);
    } else {
      throw NodeCodeError::malformed(std::string("invalid base32 character: '") + c + "'");
    }
    buffer = (buffer << 5) | value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// The UTF-8 fault of `bytes`, or none.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const base::Utf8Char c = base::utf8_char_at(bytes, at);
    if (!c.well_formed) return "invalid UTF-8 sequence at byte " + std::to_string(at);
    at += c.length;
  }
  return std::nullopt;
}

}  // namespace

NodeCodeError NodeCodeError::unsupported_version(std::string_view detail) {
  return {Kind::UnsupportedVersion, "unsupported NodeCode version: " + std::string(detail)};
}

NodeCodeError NodeCodeError::checksum_mismatch(std::uint16_t declared, std::uint16_t computed) {
  return {Kind::ChecksumMismatch, "NodeCode CRC mismatch (declared 0x" + hex4(declared) +
                                      ", computed 0x" + hex4(computed) + ")"};
}

NodeCodeError NodeCodeError::malformed(std::string_view detail) {
  return {Kind::Malformed, "malformed NodeCode: " + std::string(detail)};
}

std::string encode_node_code(const NodeCode& code) { return base32(payload_of(code)); }

// Cuts the body into groups of four; append takes what is left for a shorter last group. A 10-byte
// key id without hints gives 80 bytes, hence 128 characters in 32 groups.
std::string format_node_code(const NodeCode& code) {
  const std::string body = encode_node_code(code);
  std::string out(kNodeCodePrefix);
  for (std::size_t i = 0; i < body.size(); i += 4) {
    if (i > 0) out.push_back('-');
    out.append(body, i, 4);
  }
  return out;
}

// Accepts a code however it was spaced, grouped or cased, and either returns a fully checked
// result or throws. Raising the case cannot alter the key id, because its bytes are hidden in the
// base32 text.
NodeCode parse_node_code(std::string_view raw) {
  // 1. White space out, ASCII letters up.
  std::string text;
  text.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    // Walks by character so that a multi-byte space such as U+00A0 is removed whole. Malformed
    // bytes are copied unchanged and are rejected later by the prefix or base32 check.
    const base::Utf8Char c = base::utf8_char_at(raw, at);
    if (!(c.well_formed && white_space(c.code_point))) {
      for (std::size_t i = 0; i < c.length; ++i) {
        char byte = raw[at + i];
        if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
        text.push_back(byte);
      }
    }
    at += c.length;
  }
  // 2, 3. Prefix, then the payload text without its dashes.
  std::string payload_text;
  for (const char c : after_prefix(text)) {
    if (c != '-') payload_text.push_back(c);
  }
  if (payload_text.empty()) throw NodeCodeError::malformed("NodeCode has no payload after prefix");
  // 4 to 7. Bytes, length, checksum, version.
  const std::vector<std::uint8_t> bytes = base32_bytes(payload_text);
  // Guards the fixed offsets used below: the two checksum bytes, the digest at 1 to 32 and the key
  // at 33 to 64 all exist once this has passed.
  if (bytes.size() < kShortestPayload) {
    throw NodeCodeError::malformed("NodeCode payload too short (" + std::to_string(bytes.size()) +
                                   " bytes; need at least " + std::to_string(kShortestPayload) +
                                   ")");
  }
  const std::size_t body_end = bytes.size() - 2;
  const auto declared = static_cast<std::uint16_t>((bytes[body_end] << 8) | bytes[body_end + 1]);
  const std::uint16_t computed = verify::fedcode_crc16(std::span(bytes.data(), body_end));
  // Compared before the version byte is looked at, so a damaged version byte is reported as a
  // checksum mismatch and not as an unsupported version.
  if (declared != computed) throw NodeCodeError::checksum_mismatch(declared, computed);
  if (bytes[0] != kVersion) {
    throw NodeCodeError::unsupported_version("binary version 0x" + hex2(bytes[0]) +
                                             "; this build supports 0x" + hex2(kVersion));
  }
  // 8. The three fields.
  std::size_t at = 65;
  // Each call reads one length-prefixed field and moves `at` past it, starting at 65, after 1 + 32
  // + 32 bytes. Reads stop at body_end, so a field can never run into the checksum.
  const auto field = [&]() -> std::string {
    if (at >= body_end) throw NodeCodeError::malformed("truncated NodeCode: missing length byte");
    const std::size_t length = bytes[at++];
    // After the length byte `at` is at most body_end, so the subtraction cannot wrap below zero.
    if (length > body_end - at) {
      throw NodeCodeError::malformed("truncated NodeCode: declared field length " +
                                     std::to_string(length) + " exceeds remaining buffer");
    }
    std::string out(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
    if (auto fault = utf8_fault(out)) {
      throw NodeCodeError::malformed("field is not valid UTF-8: " + *fault);
    }
    return out;
  };
  NodeCode code;
  // The calls must keep the order in which payload_of wrote the fields, since nothing in the bytes
  // names them.
  code.key_id = field();
  std::string transport = field();
  std::string alias = field();
  // 9 to 11.
  if (at != body_end) {
    throw NodeCodeError::malformed("NodeCode has trailing garbage after parsed fields (" +
                                   std::to_string(body_end - at) + " extra bytes)");
  }
  if (code.key_id.empty()) {
    throw NodeCodeError::malformed("decoded key_id is empty \u2014 NodeCode is malformed");
  }
  // The digest stored from byte 1 on must be that of the id just read, which ties the two copies
  // of the identity together.
  const auto digest = crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(code.key_id.data()), code.key_id.size()));
  if (!std::equal(digest.begin(), digest.end(), bytes.begin() + 1)) {
    throw NodeCodeError::malformed(
        "decoded key_id hash does not match key_id string \u2014 NodeCode is corrupt");
  }
  // 12.
  code.pubkey_ed25519_base64 = base::base64_encode(std::span(bytes.data() + 33, 32));
  if (!transport.empty()) code.transport_hint = std::move(transport);
  if (!alias.empty()) code.alias_hint = std::move(alias);
  return code;
}

// Offers the code in two forms that parse to the same result: `code` with dashes for people, and
// `qr_payload` with the body in one piece. An absent alias is written as null, and an unencodable
// code throws before any JSON is built.
std::string node_code_response(const NodeCode& code) {
  const std::string text = format_node_code(code);
  const std::string body = encode_node_code(code);
  base::json::Object out;
  out.push_back("alias_hint",
                code.alias_hint ? base::json::Value(*code.alias_hint) : base::json::Value());
  out.push_back("code", base::json::Value(text));
  out.push_back("key_id", base::json::Value(code.key_id));
  out.push_back("qr_payload", base::json::Value(std::string(kNodeCodePrefix) + body));
  return base::json::write_compact(base::json::Value(std::move(out)));
}

// Serves a text prepared beforehand, the same for each request. The handler shares ownership of it
// and dereferences it unchecked, so the pointer must not be null.
http::Router node_code_router(std::shared_ptr<const std::string> document) {
  http::Router router;
  router.get("/v1/federation/node-code",
             [document](const http::Request&) { return http::Response::json(200, *document); });
  return router;
}

}  // namespace fenra::server::routes::federation::peers
