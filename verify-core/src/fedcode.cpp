/*
 * Turns a federation identity into a short shareable text and back. Encoding checks the fields,
 * lays them out as bytes with length prefixes for the texts, appends a CRC-16 and writes the
 * result in base32 behind a version prefix, with or without dash groups. Parsing runs the other
 * way: it normalizes the text, strips prefix and dashes, decodes, compares the checksum and then
 * walks the fields with a bounds-checked PayloadReader. Both directions must agree on field order
 * and limits, so a layout change has to be made in both.
 */
#include "fenra/verify/fedcode.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::verify {

namespace {

// Text lengths travel in one byte, so 255 is the largest that can be written; the casts of sizes
// to uint8_t further down rely on checks against this limit.
constexpr std::size_t kMaxText = 255;
constexpr std::size_t kMaxOwnedNodes = 16;
constexpr std::size_t kPayloadBudget = 1024;
constexpr std::size_t kMinDecoded = 68;  // the shortest version-1 payload plus its checksum
// Encoding picks index 0 for version 3 and index 1 for version 2, so reordering the list would
// change the prefix written. The version 1 entry serves parsing alone.
constexpr std::string_view kPrefixes[] = {"FENRA-V3-", "FENRA-V2-", "FENRA-V1-"};
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Being noreturn lets a value-returning caller such as decode_pqc_commitment end in a catch block
// without a return.
[[noreturn]] void malformed(std::string message) {
  throw FedcodeError::malformed(std::move(message));
}

std::string hex2(std::uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

// The wire value is the enumerator plus one; parse_fedcode checks for 1 to 5 and subtracts the one
// again. Reordering FedcodeKind would therefore change the meaning of existing codes.
std::uint8_t kind_byte(FedcodeKind kind) { return static_cast<std::uint8_t>(kind) + 1; }

// The caller supplies both message openings, so owner and node keys report under their own names.
// The payload has fixed 32-byte slots for keys, which is why a key of another length is refused
// here.
std::vector<std::uint8_t> decode_key(std::string_view text, const std::string& what_base64,
                                     const std::string& what_length) {
  std::vector<std::uint8_t> key;
  try {
    key = base::base64_decode(text);
  } catch (const base::EncodingError& e) {
    malformed(what_base64 + e.what());
  }
  if (key.size() != 32) malformed(what_length + std::to_string(key.size()));
  return key;
}

// An absent and an empty text are both written as one zero byte, so an empty hint comes back as
// nullopt. Otherwise a length byte precedes the raw bytes: "abc" becomes 03 61 62 63.
void put_optional_text(std::vector<std::uint8_t>& out, const std::optional<std::string>& text) {
  if (!text || text->empty()) {
    out.push_back(0);
    return;
  }
  if (text->size() > kMaxText) {
    malformed("hint exceeds 255 bytes (" + std::to_string(text->size()) + ")");
  }
  out.push_back(static_cast<std::uint8_t>(text->size()));
  out.insert(out.end(), text->begin(), text->end());
}

// Padding carries no data. Two bytes encode to four symbols and four '='; the four symbols hold 20
// bits, from which the decoder recovers both bytes and drops the 4 spare bits.
std::string base32_unpadded(std::span<const std::uint8_t> bytes) {
  std::string text = base::base32_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// ---- decoding helpers ----

// The length of the UTF-8 sequence that starts at `i`, or 0 when none does; `incomplete` tells
// a sequence cut short by the end of the text from an invalid one.
std::size_t utf8_sequence(std::string_view text, std::size_t i, bool& incomplete) {
  incomplete = false;
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  char32_t cp;
  // The lead ranges leave out 0xC0 and 0xC1, which could start nothing but overlong forms of
  // ASCII, and 0xF5 upwards, which would pass U+10FFFF. A continuation byte in lead position also
  // ends in the final branch and returns 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Running out of text is told apart from a bad continuation byte: E2 82 at the end of the text
    // is incomplete, while E2 41 is invalid.
    if (i + k >= text.size()) {
      incomplete = true;
      return 0;
    }
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
    // Refuse overlong forms, surrogates and values beyond U+10FFFF as soon as they show.
    if (k == 1) {
      if ((len == 3 && b0 == 0xE0 && b < 0xA0) || (len == 3 && b0 == 0xED && b > 0x9F) ||
          (len == 4 && b0 == 0xF0 && b < 0x90) || (len == 4 && b0 == 0xF4 && b > 0x8F)) {
        return 0;
      }
    }
  }
  return len;
}

// Empty when `text` is valid UTF-8, else the decoder's description of the first fault.
std::optional<std::string> utf8_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    bool incomplete = false;
    const std::size_t len = utf8_sequence(text, i, incomplete);
    if (len == 0) {
      if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Drops every Unicode white-space character and upper-cases ASCII letters. Bytes that are not
// valid UTF-8 are kept as they are (the base32 step refuses them).
std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool incomplete = false;
    const std::size_t len = utf8_sequence(text, i, incomplete);
    if (len == 0) {
      out.push_back(text[i++]);
      continue;
    }
    char32_t cp = static_cast<unsigned char>(text[i]);
    if (len > 1) {
      // The mask strips the length marker from the lead byte: for len 2, 0xFF >> 3 is 0x1F. The
      // bytes C2 A0 thus give 2, then (2 << 6) | 0x20 = 0xA0, a no-break space, which is dropped.
      cp &= (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    }
    if (!is_unicode_space(cp)) {
      if (len == 1 && cp >= 'a' && cp <= 'z') {
        out.push_back(static_cast<char>(cp - 'a' + 'A'));
      } else {
        out.append(text.substr(i, len));
      }
    }
    i += len;
  }
  return out;
}

// A symbol adds 5 bits, and a byte leaves as soon as 8 are held. "MY" gives 12 and 24, so the
// buffer is 408 with 10 bits; 408 >> 2 is 0x66 and two zero bits remain. Dashes must be removed
// beforehand, since they are refused like other foreign characters.
std::vector<std::uint8_t> base32_decode_lenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= '2' && c <= '7') {
      value = c - '2' + 26;
    } else {
      bool incomplete = false;
      // A multi-byte character is quoted whole in the message; an invalid byte counts as length 1
      // so that the quoted part is not empty.
      const std::size_t len = std::max<std::size_t>(1, utf8_sequence(text, i, incomplete));
      malformed("invalid base32 char: '" + std::string(text.substr(i, len)) + "'");
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Clears the bits already written. At most 7 remain, so the buffer holds no more than 12
      // after the next symbol and cannot overflow.
      buffer &= (1u << bits) - 1;
    }
    ++i;
  }
  // Leftover bits that do not fill a byte are dropped.
  return out;
}

// A cursor over the payload that throws a malformed error instead of reading past the end. The
// span does not own its bytes, so the decoded vector must outlive the reader.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ >= bytes_.size(); }

  std::uint8_t byte() {
    if (at_end()) malformed("truncated fedcode payload");
    return bytes_[pos_++];
  }

  std::span<const std::uint8_t> take(std::size_t n) {
    // seek accepts any position, so the cursor is clamped before the subtraction; otherwise a
    // position beyond the end would wrap to a huge unsigned remainder and the test would pass.
    if (bytes_.size() - std::min(pos_, bytes_.size()) < n) malformed("truncated fedcode payload");
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // Reads a length byte and that many bytes, moving the cursor once the bounds and UTF-8 checks
  // pass. With 72 payload bytes and the cursor at 66, a length of 5 fits exactly (66 + 1 + 5 = 72)
  // and 6 is refused. A zero length gives an empty string.
  std::string text_field() {
    if (at_end()) malformed("truncated fedcode payload");
    const std::size_t length = bytes_[pos_];
    if (pos_ + 1 + length > bytes_.size()) {
      malformed("declared field length " + std::to_string(length) + " exceeds buffer");
    }
    std::string text(reinterpret_cast<const char*>(bytes_.data() + pos_ + 1), length);
    if (const auto fault = utf8_fault(text)) malformed("field not UTF-8: " + *fault);
    pos_ += 1 + length;
    return text;
  }

  // Here a zero length means absent, whereas text_field returns an empty string for it. A non-zero
  // length byte is peeked at but not consumed, because text_field reads it again.
  std::optional<std::string> optional_text() {
    if (at_end()) malformed("truncated fedcode payload");
    if (bytes_[pos_] == 0) {
      ++pos_;
      return std::nullopt;
    }
    return text_field();
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view fedcode_kind_name(FedcodeKind kind) noexcept {
  switch (kind) {
    case FedcodeKind::User:
      return "user";
    case FedcodeKind::Agent:
      return "agent";
    case FedcodeKind::Node:
      return "node";
    case FedcodeKind::Family:
      return "family";
    case FedcodeKind::Community:
      return "community";
  }
  // Reached by a value outside the five enumerators, which a cast can produce; without it control
  // would run off the end of the function.
  return "user";
}

FedcodeError::FedcodeError(Kind kind, std::string detail, std::string display)
    : base::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

FedcodeError FedcodeError::unsupported_version(std::string message) {
  std::string display = "unsupported fedcode version: " + message;
  return FedcodeError(Kind::UnsupportedVersion, std::move(message), std::move(display));
}

FedcodeError FedcodeError::malformed(std::string message) {
  std::string display = "malformed fedcode: " + message;
  return FedcodeError(Kind::Malformed, std::move(message), std::move(display));
}

// The detail stays empty and the two checksums are kept as numbers. The finished text is 59
// characters long, so the 80-byte buffer does not cut it.
FedcodeError FedcodeError::checksum_mismatch(std::uint16_t declared, std::uint16_t computed) {
  char display[80];
  std::snprintf(display, sizeof display,
                "fedcode checksum mismatch: declared 0x%04x, computed 0x%04x", declared, computed);
  FedcodeError error(Kind::ChecksumMismatch, {}, display);
  error.declared_ = declared;
  error.computed_ = computed;
  return error;
}

// A bitwise CRC-16 with polynomial 0x1021, high bit first, starting from 0xFFFF, which is also the
// result for empty input. For the single byte 0xFF the XOR leaves 0x00FF, whose top bit tests
// clear in all eight rounds, giving 0xFF00. Changing the start value or bit order would make
// existing codes fail to parse.
std::uint16_t fedcode_crc16(std::span<const std::uint8_t> bytes) noexcept {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint16_t>(b) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Yields the 32 raw bytes behind 64 hex digits. Upper-case digits are refused, so one digest has
// one accepted spelling.
std::vector<std::uint8_t> decode_pqc_commitment(std::string_view text) {
  const bool shaped = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
  if (!shaped) {
    malformed("ml_dsa_65_pubkey_sha256 must be 64 lowercase hex chars, got " + std::string(text));
  }
  try {
    return base::hex_decode(text);
  } catch (const base::EncodingError& e) {
    malformed(std::string("ml_dsa_65_pubkey_sha256 is not hex: ") + e.what());
  }
}

// Validates and serializes in one pass; a check that throws midway discards the partly filled
// payload. The order is version, kind, SHA-256 of key_id, owner key, key_id, three optional texts,
// and for version 3 the nodes and the commitment. The checksum comes last because it covers
// everything before it.
EncodedFedcodePayload encode_fedcode_payload(const Fedcode& fedcode) {
  if (fedcode.key_id.size() > kMaxText) {
    malformed("key_id exceeds 255 bytes (" + std::to_string(fedcode.key_id.size()) + ")");
  }
  const std::vector<std::uint8_t> pubkey = decode_key(
      fedcode.pubkey, "pubkey is not valid base64: ", "pubkey must be 32 raw bytes, got ");
  if (!fedcode.owned_nodes.empty() && fedcode.kind != FedcodeKind::User) {
    malformed("only a `user` code may embed owned nodes, got `" +
              std::string(fedcode_kind_name(fedcode.kind)) + "`");
  }
  // Nodes and the commitment live in a tail that version 2 does not have, so either one raises the
  // version; a code with neither stays at 2.
  const std::uint8_t version =
      (!fedcode.owned_nodes.empty() || fedcode.ml_dsa_65_pubkey_sha256) ? 3 : 2;

  std::vector<std::uint8_t> payload;
  payload.reserve(128);
  payload.push_back(version);
  payload.push_back(kind_byte(fedcode.kind));
  const auto key_id_hash = crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(fedcode.key_id.data()), fedcode.key_id.size()});
  payload.insert(payload.end(), key_id_hash.begin(), key_id_hash.end());
  payload.insert(payload.end(), pubkey.begin(), pubkey.end());
  payload.push_back(static_cast<std::uint8_t>(fedcode.key_id.size()));
  payload.insert(payload.end(), fedcode.key_id.begin(), fedcode.key_id.end());
  put_optional_text(payload, fedcode.hint);
  put_optional_text(payload, fedcode.label);
  put_optional_text(payload, fedcode.extra_hint);

  if (version == 3) {
    if (fedcode.owned_nodes.size() > kMaxOwnedNodes) {
      malformed("at most 16 owned nodes, got " + std::to_string(fedcode.owned_nodes.size()));
    }
    payload.push_back(static_cast<std::uint8_t>(fedcode.owned_nodes.size()));
    for (const OwnedNode& node : fedcode.owned_nodes) {
      // Stricter than for the owner's key_id, which is checked for its upper limit alone: a node
      // must have a non-empty id.
      if (node.key_id.empty() || node.key_id.size() > kMaxText) {
        malformed("node key_id must be 1..=255 bytes, got " + std::to_string(node.key_id.size()));
      }
      const std::string named = "node `" + node.key_id + "` transport pubkey ";
      const std::vector<std::uint8_t> transport =
          decode_key(node.transport_pubkey,
                     named + "is not valid base64: ", named + "must be 32 raw bytes, got ");
      if (transport == pubkey) {
        malformed(named +
                  "equals the OWNER's federation key \u2014 a destination derived from it is "
                  "unannounceable and unreachable (FenraServer#335); embed the node's TRANSPORT "
                  "key");
      }
      payload.push_back(static_cast<std::uint8_t>(node.key_id.size()));
      payload.insert(payload.end(), node.key_id.begin(), node.key_id.end());
      payload.insert(payload.end(), transport.begin(), transport.end());
    }
    if (!fedcode.ml_dsa_65_pubkey_sha256) {
      // The tag is written even without a commitment: 00 stands alone, while 01 is followed by 32
      // bytes.
      payload.push_back(0x00);
    } else {
      const std::vector<std::uint8_t> commitment =
          decode_pqc_commitment(*fedcode.ml_dsa_65_pubkey_sha256);
      payload.push_back(0x01);
      payload.insert(payload.end(), commitment.begin(), commitment.end());
    }
  }

  // The node limit does not bound the size by itself: 16 nodes with 255-byte ids take 16 * 288 =
  // 4608 bytes. The checksum is not counted, so a payload of exactly 1024 bytes passes and 1026
  // bytes go into base32.
  if (payload.size() > kPayloadBudget) {
    malformed("encoded payload is " + std::to_string(payload.size()) +
              " bytes, over the 1024-byte budget \u2014 the code would not render as a scannable "
              "QR");
  }
  const std::uint16_t crc = fedcode_crc16(payload);
  payload.push_back(static_cast<std::uint8_t>(crc >> 8));
  payload.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return EncodedFedcodePayload{base32_unpadded(payload), version};
}

std::string encode_fedcode(const Fedcode& fedcode) {
  const EncodedFedcodePayload encoded = encode_fedcode_payload(fedcode);
  std::string out(kPrefixes[encoded.version == 3 ? 0 : 1]);
  // Dashes go between groups of four, so ten symbols come out as 4-4-2 with no dash at the end;
  // append stops at the end of the string for a short last group.
  for (std::size_t i = 0; i < encoded.base32.size(); i += 4) {
    if (i > 0) out.push_back('-');
    out.append(encoded.base32, i, 4);
  }
  return out;
}

// parse_fedcode removes the dashes, so this form and the grouped one decode to the same bytes.
std::string encode_fedcode_compact(const Fedcode& fedcode) {
  const EncodedFedcodePayload encoded = encode_fedcode_payload(fedcode);
  return std::string(kPrefixes[encoded.version == 3 ? 0 : 1]) + encoded.base32;
}

// Field parsing starts after the checksum matches, so a single mistyped symbol is reported as a
// mismatch and not as a misleading field error. Lower case, white space and missing group dashes
// are accepted.
Fedcode parse_fedcode(std::string_view input) {
  const std::string text = normalize(input);
  std::string_view rest;
  bool matched = false;
  for (std::string_view prefix : kPrefixes) {
    std::string bare(prefix);
    std::erase(bare, '-');
    // The prefix counts with both of its dashes or with neither: FENRA-V3-X and FENRAV3X match,
    // while FENRA-V3X does not.
    if (text.starts_with(prefix)) {
      rest = std::string_view(text).substr(prefix.size());
    } else if (text.starts_with(bare)) {
      rest = std::string_view(text).substr(bare.size());
    } else {
      continue;
    }
    matched = true;
    break;
  }
  if (!matched) malformed("not a FENRA fedcode (expected FENRA-V3-, FENRA-V2- or FENRA-V1-)");
  std::string symbols(rest);
  std::erase(symbols, '-');
  if (symbols.empty()) malformed("no payload after prefix");

  const std::vector<std::uint8_t> decoded = base32_decode_lenient(symbols);
  if (decoded.size() < kMinDecoded) {
    malformed("payload too short (" + std::to_string(decoded.size()) + " bytes)");
  }
  // The last two bytes are the checksum, high byte first. The length test above keeps this
  // subtraction from wrapping.
  const std::span<const std::uint8_t> payload(decoded.data(), decoded.size() - 2);
  const auto declared =
      static_cast<std::uint16_t>((decoded[decoded.size() - 2] << 8) | decoded[decoded.size() - 1]);
  const std::uint16_t computed = fedcode_crc16(payload);
  if (declared != computed) throw FedcodeError::checksum_mismatch(declared, computed);

  Fedcode code;
  // The payload's first byte, not the text prefix, selects the layout. Versions 2 and 3 put the
  // key at 1 + 1 + 32 = 34 and the key_id at 34 + 32 = 66. Version 1 has no kind byte, so both
  // offsets are one lower and the kind is fixed to Node.
  const std::uint8_t version = payload[0];
  std::size_t key_at;
  std::size_t key_id_at;
  if (version == 0x02 || version == 0x03) {
    const std::uint8_t kind = payload[1];
    if (kind < 1 || kind > 5) malformed("unknown kind byte " + std::to_string(kind));
    code.kind = static_cast<FedcodeKind>(kind - 1);
    key_at = 34;
    key_id_at = 66;
  } else if (version == 0x01) {
    code.kind = FedcodeKind::Node;
    key_at = 33;
    key_id_at = 65;
  } else {
    throw FedcodeError::unsupported_version("binary version 0x" + hex2(version) +
                                            "; supported: 0x01 (node), 0x02, 0x03");
  }
  if (payload.size() <= key_id_at) malformed("truncated fedcode payload");
  const std::span<const std::uint8_t> pubkey = payload.subspan(key_at, 32);

  PayloadReader reader(payload);
  reader.seek(key_id_at);
  code.key_id = reader.text_field();
  code.hint = reader.optional_text();
  code.label = reader.optional_text();
  // Version 1 has no third text, and a version 2 payload may end after the label. In version 3 the
  // node count follows, so a payload that ends here fails at the next read.
  if (version != 0x01 && !reader.at_end()) code.extra_hint = reader.optional_text();

  if (version == 0x03) {
    const std::size_t count = reader.byte();
    if (count >= 1 && code.kind != FedcodeKind::User) {
      malformed("v3 code carries owned nodes but kind is `" +
                std::string(fedcode_kind_name(code.kind)) +
                "`; only a `user` code may embed nodes");
    }
    if (count > kMaxOwnedNodes) malformed("at most 16 owned nodes, got " + std::to_string(count));
    for (std::size_t i = 0; i < count; ++i) {
      OwnedNode node;
      node.key_id = reader.text_field();
      const std::span<const std::uint8_t> transport = reader.take(32);
      if (std::equal(transport.begin(), transport.end(), pubkey.begin())) {
        malformed("node `" + node.key_id +
                  "` transport pubkey equals the owner's federation key \u2014 a destination "
                  "derived from it is unannounceable and unreachable (FenraServer#335)");
      }
      node.transport_pubkey = base::base64_encode(transport);
      code.owned_nodes.push_back(std::move(node));
    }
    // A payload that ends after the nodes is accepted and reads like tag 00, that is, without a
    // commitment.
    if (!reader.at_end()) {
      const std::uint8_t tag = reader.byte();
      if (tag == 0x01) {
        code.ml_dsa_65_pubkey_sha256 = base::hex_encode(reader.take(32));
      } else if (tag != 0x00) {
        malformed("v3 PQC-commitment tag must be 0x00 or 0x01, got 0x" + hex2(tag));
      }
    }
  }
  code.pubkey = base::base64_encode(pubkey);
  return code;
}

// Returning normally means that the pulled key hashes to the code's commitment. A code without one
// throws too, because there would be nothing to compare the key with.
void admit_pulled_pqc_key(const Fedcode& fedcode, std::span<const std::uint8_t> pulled_key) {
  if (!fedcode.ml_dsa_65_pubkey_sha256) {
    malformed(
        "code carries no ml_dsa_65_pubkey_sha256; a pulled PQC key cannot be bound to it, so the "
        "pair MUST NOT be admitted (FenraVerify#272)");
  }
  const std::vector<std::uint8_t> commitment =
      decode_pqc_commitment(*fedcode.ml_dsa_65_pubkey_sha256);
  const auto digest = crypto::sha256(pulled_key);
  if (!std::equal(digest.begin(), digest.end(), commitment.begin(), commitment.end())) {
    malformed(
        "pulled ML-DSA-65 public key does not match the code's commitment \u2014 the Key Pull was "
        "substituted or the code is for a different identity");
  }
}

}  // namespace fenra::verify
