/*
 * Validates the "media" object of an attestation envelope and the size stated by a holds_bytes
 * claim. Every failure goes through refuse, which throws MediaSourceInvalid with the offending
 * member's name, so a normal return means the checks passed. validate_media_source first rejects
 * unknown members, then checks each member alone, and last compares members with one another and
 * with the envelope's evidence references. That order is needed: later steps read members as
 * strings without testing them again, because an earlier step has already refused any other type.
 */
#include "fenra/federation/rules/media_source.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_members.hpp"
#include "rules/plain_number.hpp"

namespace fenra::federation::rules {

namespace {

namespace json = base::json;

// The closed member set, in the order refusals list it.
constexpr std::array<std::string_view, 15> kMembers = {
    "digest",   "size",         "format",         "sealed_descriptor", "codec",
    "width",    "height",       "duration_ms",    "placeholder",       "name",
    "content_digest", "derived_from", "captions", "digital_source_type", "init_segment"};
// These names are also outside the closed member set. They are kept apart so that they get a
// refusal explaining why such a claim is not accepted.
constexpr std::array<std::string_view, 5> kRenderTierBits = {"safe", "renderable", "tier",
                                                             "crypto_tier", "render_tier"};
constexpr std::array<std::string_view, 8> kDigitalSourceTypes = {
    "trainedAlgorithmicMedia", "compositeWithTrainedAlgorithmicMedia", "compositeSynthetic",
    "algorithmicallyEnhanced", "humanEdits",  "digitalCapture", "screenCapture",
    "virtualRecording"};
// The at-rest envelope a sealed descriptor must be: "FNBLOB" 0x01 0x00, a 12-byte nonce, then
// the AES-256-GCM ciphertext with its 16-byte tag.
constexpr std::array<std::uint8_t, 8> kAtRestMagic = {'F', 'N', 'B', 'L', 'O', 'B', 0x01, 0x00};
// 8 magic bytes plus the 12-byte nonce.
constexpr std::size_t kAtRestHeader = 20;
constexpr std::size_t kGcmTag = 16;
// Limits the decoded bytes, not the base64 text. With header and tag taken off, at most 4096 - 20
// - 16 = 4060 bytes of ciphertext fit.
constexpr std::size_t kDescriptorCap = 4096;

[[noreturn]] void refuse(std::string_view member, std::string reason) {
  throw records::FederationError(
      records::federation_error::MediaSourceInvalid{std::string(member), std::move(reason)});
}

// Accepting lowercase only gives each digest a single spelling, which the plain text comparisons
// in cited and against derived_from rely on.
bool lower_hex_sha256(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A member the caller knows is present, as a string.
std::string_view string_member(const json::Value& media, std::string_view member) {
  const auto read = records::string_member(media, member);
  // A member of the wrong JSON type is turned into this file's own refusal, under the member name
  // the reader reported.
  if (const auto* wrong = std::get_if<records::StringMemberError>(&read)) {
    refuse(wrong->member, wrong->message);
  }
  return std::get<std::optional<std::string_view>>(read).value_or(std::string_view());
}

// An absent member passes. Both bounds are inclusive, and range is only the text shown in the
// message, so it must be kept in step with low and high.
void check_integer(const json::Value& media, std::string_view member, std::uint64_t low,
                   std::uint64_t high, std::string_view range) {
  const json::Value* value = media.find(member);
  if (value == nullptr) return;
  if (!value->is_number()) {
    refuse(member, "must be an integer (a JSON number), got " + std::string(json::kind_phrase(*value)));
  }
  const std::optional<std::uint64_t> n = plain_unsigned(value);
  if (!n || *n < low || *n > high) {
    refuse(member, "must be an integer in " + std::string(range) + ", got " +
                       value->as_number().text);
  }
}

void check_digest(const json::Value& media, std::string_view member, std::string_view what) {
  if (media.find(member) == nullptr) return;
  const std::string text(string_member(media, member));
  if (!lower_hex_sha256(text)) {
    refuse(member, "must be " + std::string(what) +
                       ": a sha256 as 64 lowercase hex characters, got `" + text + "`");
  }
}

// One side of type/subtype: 1 to 127 characters, starting with a lowercase letter or digit.
// "svg+xml" passes, while "+xml" fails on its first character.
bool essence_side(std::string_view side) {
  const auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (side.empty() || side.size() > 127 || !first(side.front())) return false;
  return std::all_of(side.begin() + 1, side.end(), [&](char c) {
    return first(c) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
  });
}

bool media_essence(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // Splitting at the first slash is enough: in "a/b/c" the right side is "b/c", and a slash is not
  // an allowed character. Parameters fail the same way on ";" or a space.
  return essence_side(text.substr(0, slash)) && essence_side(text.substr(slash + 1));
}

// Accepts runs of letters and digits separated by single dots. "avc1.42E01E" passes; "avc1..42"
// fails at index 5, where the previous character is also a dot.
bool codec_token(std::string_view text) {
  // Refusing a leading dot here also guarantees that text[i - 1] below never reads before the
  // start.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (text[i - 1] == '.') return false;
    } else if (!alnum) {
      return false;
    }
  }
  return true;
}

// The first control character (U+0000-U+001F, U+007F-U+009F) of UTF-8 text.
std::optional<std::uint32_t> first_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t code = byte;
    std::size_t length = 1;
    // Two-byte sequences must be decoded because U+0080 to U+009F are written that way. For C2 85
    // this gives (2 << 6) | 5 = 0x85, a control character; C3 A9 gives 0xE9, which is not. A lead
    // byte at the very end of the text fails the bound test and is taken as its own value.
    if (byte >= 0xC0 && byte < 0xE0 && i + 1 < text.size()) {
      code = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      length = 2;
    } else if (byte >= 0xE0) {
      // Longer sequences are stepped over whole, so that their continuation bytes, which can fall
      // in 0x80 to 0x9F, are not taken for controls.
      length = byte >= 0xF0 ? 4 : 3;
      code = 0xFFFF;  // beyond the control ranges; its value is not needed
    }
    if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) return code;
    i += length;
  }
  return std::nullopt;
}

// Checks only the outer form of the seal: encoding, size, magic and room for a tag. Nothing is
// decrypted.
void check_sealed_descriptor(const json::Value& media) {
  const std::string text(string_member(media, "sealed_descriptor"));
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::base64_decode(text);
  } catch (const base::EncodingError& error) {
    refuse("sealed_descriptor", std::string("must be standard base64: ") + error.what());
  }
  if (bytes.size() > kDescriptorCap) {
    refuse("sealed_descriptor",
           "decodes to " + std::to_string(bytes.size()) +
               " bytes, over the 4096-byte descriptor cap (a seal over `{name, format, codec?}`, "
               "not a payload)");
  }
  // Must precede the two tests below: the magic comparison reads 8 bytes, and the unsigned
  // subtraction after it would wrap on a shorter body.
  if (bytes.size() < kAtRestHeader) {
    refuse("sealed_descriptor", "is not an at-rest envelope: body is " +
                                    std::to_string(bytes.size()) +
                                    " bytes, shorter than the 20-byte envelope header");
  }
  if (!std::equal(kAtRestMagic.begin(), kAtRestMagic.end(), bytes.begin())) {
    refuse("sealed_descriptor",
           "is not an at-rest envelope: body does not carry the at-rest envelope magic prefix");
  }
  // A seal over empty content is 20 + 16 = 36 bytes and passes; 35 bytes is refused.
  if (bytes.size() - kAtRestHeader < kGcmTag) {
    refuse("sealed_descriptor", "envelope body is shorter than an AES-GCM tag: nothing was sealed");
  }
}

// Enforces that a blob is described either by a seal or by a clear format, never by both and never
// by neither.
void check_description(const json::Value& media) {
  if (media.find("sealed_descriptor") != nullptr) {
    check_sealed_descriptor(media);
    for (const std::string_view clear : {"format", "codec"}) {
      const json::Value* value = media.find(clear);
      if (value != nullptr) {
        // The message quotes the clear value when it is a string, and otherwise falls back to the
        // member's name.
        const std::string shown = value->is_string() ? value->as_string() : std::string(clear);
        refuse("sealed_descriptor",
               "one description: `" + shown +
                   "` in clear beside a seal (VR 3.3.13 two-hash case — the description lives "
                   "inside the seal, or in clear, never both)");
      }
    }
    if (media.find("name") != nullptr) {
      refuse("name",
             "the name lives inside the seal (VR 3.3.13 two-hash case): a sealed description "
             "carries no clear `name`");
    }
    return;
  }
  if (media.find("format") == nullptr) {
    refuse("format",
           "required: the RFC 6838 media essence, lowercase `type/subtype` with no parameters (or "
           "a `sealed_descriptor` carrying it inside the seal, v51.0.0)");
  }
  const std::string format(string_member(media, "format"));
  if (!media_essence(format)) {
    refuse("format",
           "must be an RFC 6838 essence — lowercase `type/subtype`, each side "
           "`[a-z0-9][a-z0-9!#$&^_.+-]{0,126}`, no parameters, no whitespace — got `" +
               format + "`");
  }
}

// Must run after check_description, which has already refused a codec beside a seal and a missing
// or malformed clear format.
void check_codec(const json::Value& media) {
  if (media.find("codec") != nullptr) {
    const std::string codec(string_member(media, "codec"));
    if (!codec_token(codec)) {
      refuse("codec",
             "must be an RFC 6381-family token `[a-zA-Z0-9]+(.[a-zA-Z0-9]+)*` (avc1.42E01E, "
             "mp4a.40.2, av01.0.05M.08, opus), got `" +
                 codec + "`");
    }
    return;
  }
  // A sealed description has no clear format to judge by, so a missing codec cannot be refused
  // here.
  if (media.find("sealed_descriptor") != nullptr) return;
  // Dereferenced without a test because check_description refuses an unsealed struct whose format
  // is absent or not a string.
  const std::string& format = media.find("format")->as_string();
  // Only these two formats make the codec mandatory; "video/webm" without one passes.
  if (format == "video/mp4" || format == "audio/mp4") {
    refuse("codec", "required when format is `" + format +
                        "`: the container does not say what is inside it");
  }
}

void check_placeholder(const json::Value& media) {
  if (media.find("placeholder") == nullptr) return;
  const std::string text(string_member(media, "placeholder"));
  if (text.empty()) refuse("placeholder", "must not be empty when present (a placeholder has bytes)");
  // 64 bytes need 22 groups of 4 characters, hence 88. Testing the text first bounds the work of
  // decoding.
  if (text.size() > 88) {
    refuse("placeholder", "must decode to at most 64 bytes (88 base64 characters), got " +
                              std::to_string(text.size()) + " characters");
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::base64_decode(text);
  } catch (const base::EncodingError& error) {
    refuse("placeholder", std::string("must be standard base64 (RFC 4648 §4): ") + error.what());
  }
  // Still needed after the length test: 88 characters without padding decode to 66 bytes.
  if (bytes.size() > 64) {
    refuse("placeholder", "must decode to at most 64 bytes, got " + std::to_string(bytes.size()));
  }
}

// Only a clear name gets this far, since check_description refuses one beside a seal.
void check_name(const json::Value& media) {
  if (media.find("name") == nullptr) return;
  const std::string name(string_member(media, "name"));
  if (name.empty()) {
    refuse("name", "must not be empty when present (a display name displays something)");
  }
  // The limit counts UTF-8 bytes, so a name in a non-Latin script reaches it with fewer
  // characters.
  if (name.size() > 255) refuse("name", "must be at most 255 bytes, got " + std::to_string(name.size()));
  if (name.front() == '.') {
    refuse("name",
           "must not begin with `.` (RFC 6266 §4.3: `..` and a leading period are not a display "
           "name)");
  }
  const std::size_t separator = name.find_first_of("/\\");
  if (separator != std::string::npos) {
    refuse("name", std::string("must not contain the path separator `") + name[separator] +
                       "` (RFC 6266 §4.3: display only, never a path)");
  }
  if (const std::optional<std::uint32_t> control = first_control(name)) {
    char code[16];
    // At least four hex digits, so a line feed is reported as U+000A.
    std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(*control));
    refuse("name", std::string("must not contain a control character (found U+") + code + ")");
  }
}

// Looks for an exact text match among the envelope's evidence references.
bool cited(const json::Value& envelope, std::string_view digest) {
  const std::vector<std::string> refs = records::evidence_refs_of(envelope);
  return std::find(refs.begin(), refs.end(), digest) != refs.end();
}

// A blob's byte length: a JSON number written as a plain run of digits, above zero and within
// 64 bits; `absent_reason` is the refusal when the member is missing.
void check_blob_size(const json::Value* size, std::string_view absent_reason) {
  // refuse does not return, so size is non-null from here on.
  if (size == nullptr) refuse("size", std::string(absent_reason));
  if (!size->is_number()) {
    refuse("size", "must be a positive integer (a JSON number), got " + std::string(json::kind_phrase(*size)));
  }
  const std::optional<std::uint64_t> bytes = plain_unsigned(size);
  if (!bytes) {
    refuse("size", "must be a positive integer (no sign, no fraction, \u2264 2^64-1), got " +
                       size->as_number().text);
  }
  if (*bytes == 0) refuse("size", "must be > 0: a blob has bytes, got 0");
}

}  // namespace

// An envelope that is not an object, or whose media is absent or null, has nothing to check and
// passes.
void validate_media_source(const json::Value& envelope) {
  if (!envelope.is_object()) return;
  const json::Value* found = envelope.find("media");
  if (found == nullptr || found->is_null()) return;
  const json::Value& media = *found;
  if (!media.is_object()) {
    refuse("media", "must be a JSON object (the VR 3.3.13 Source struct), got " +
                        std::string(json::kind_phrase(media)));
  }
  for (const std::string_view bit : kRenderTierBits) {
    if (media.find(bit) != nullptr) {
      refuse(bit,
             "a Source struct MUST NOT carry a safe / renderable / tier bit (VR 3.3.13): the "
             "render tier is receiver policy, computed from verified, sniffed bytes and never "
             "from a claim in the descriptor (VR 5.3.2.6)");
    }
  }
  // Sorting makes the refusal independent of member order: with unknown members "zeta" and
  // "alpha", "alpha" is always the one reported. The views borrow from media, which outlives them.
  std::vector<std::string_view> names;
  for (const auto& [name, value] : media.as_object()) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  for (const std::string_view name : names) {
    if (std::find(kMembers.begin(), kMembers.end(), name) == kMembers.end()) {
      refuse(name,
             "is not a member of the Source struct (VR 3.3.13); the struct is closed to: digest, "
             "size, format, sealed_descriptor, codec, width, height, duration_ms, placeholder, "
             "name, content_digest, derived_from, captions, digital_source_type, init_segment");
    }
  }

  if (media.find("digest") == nullptr) {
    refuse("digest",
           "required: the sha256 of the blob's bytes as 64 lowercase hex characters, and an "
           "entry of `evidence_refs[]`");
  }
  const std::string digest(string_member(media, "digest"));
  if (!lower_hex_sha256(digest)) {
    refuse("digest", "must be a sha256 as 64 lowercase hex characters, got `" + digest + "`");
  }

  check_blob_size(media.find("size"),
                  "required (VR 3.3.13 / 5.3.2.5): the blob's byte length as a positive integer "
                  "— the cheaper check that runs before the digest");

  // check_codec relies on the format having been checked, so these two calls must stay in this
  // order.
  check_description(media);
  check_codec(media);
  check_integer(media, "width", 1, 4'294'967'295u, "1..=4294967295");
  check_integer(media, "height", 1, 4'294'967'295u, "1..=4294967295");
  // Unlike width and height, a duration of 0 is accepted.
  check_integer(media, "duration_ms", 0, UINT64_MAX, "0..=18446744073709551615");
  check_placeholder(media);
  check_name(media);
  check_digest(media, "content_digest", "the plaintext hash");
  check_digest(media, "derived_from", "the original blob's digest");
  check_digest(media, "captions", "the `text/vtt` blob's digest");
  if (media.find("digital_source_type") != nullptr) {
    const std::string type(string_member(media, "digital_source_type"));
    if (std::find(kDigitalSourceTypes.begin(), kDigitalSourceTypes.end(), type) ==
        kDigitalSourceTypes.end()) {
      std::string vocabulary;
      for (const std::string_view term : kDigitalSourceTypes) {
        if (!vocabulary.empty()) vocabulary += " | ";
        vocabulary += term;
      }
      refuse("digital_source_type", "must be one of the IPTC Digital Source Type vocabulary (" +
                                        vocabulary + "), got `" + type + "`");
    }
  }
  check_digest(media, "init_segment", "the fMP4 init segment's digest");
  // Read after check_digest has run on derived_from, so a value that is present is known to be a
  // string.
  const json::Value* derived_from = media.find("derived_from");
  if (derived_from != nullptr && derived_from->as_string() == digest) {
    refuse("derived_from", "must differ from `digest`: a blob is not its own rendition (VR 3.3.13)");
  }

  // Comes after the digest's form is settled, so a malformed digest is reported as such and not as
  // uncited.
  if (!cited(envelope, digest)) {
    refuse("digest", "`" + digest +
                         "` is not an entry of `evidence_refs[]`: the struct describes what the "
                         "row cites, and a blob the row does not cite is a blob no puller would "
                         "fetch (VR 3.3.13: `evidence_refs[]` stays bare sha256)");
  }
  // Among the optional digests only captions must be cited as well; derived_from, content_digest
  // and init_segment are checked for form alone.
  const json::Value* captions = media.find("captions");
  if (captions != nullptr && !cited(envelope, captions->as_string())) {
    refuse("captions", "`" + captions->as_string() +
                           "` is not an entry of `evidence_refs[]`: the captions blob is a "
                           "separate blob the row must cite (VR 3.3.13)");
  }
}

// Other attestation types are ignored, and the text after the prefix is not examined here. Nothing
// is returned; the function only checks the size.
void parse_holds_bytes_claim(const base::json::Value& envelope, std::string_view attestation_type) {
  if (!attestation_type.starts_with("holds_bytes:sha256:")) return;
  // A non-object envelope is passed on as a missing size, so it gets the same "required" refusal.
  check_blob_size(envelope.is_object() ? envelope.find("size") : nullptr,
                  "required on a `holds_bytes` claim (VR 3.3.13 / 5.3.2.5): the byte length the "
                  "holder stores, the number a puller caps its read at before hashing");
}

}  // namespace fenra::federation::rules
