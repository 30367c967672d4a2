// The media Source struct rule, one envelope per case: the member each refusal names and its
// reason, the order in which the checks run (the first refusal wins), and the structs that pass.

#include "fenra/federation/rules/media_source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {
namespace {

// Both constants have the form of a sha256 in lowercase hex, so a case that uses them fails on the
// member it is about and not on a malformed digest.
const std::string kDigest(64, 'a');
const std::string kOther(64, 'b');

// An envelope citing the digest (and `refs` more), whose media struct is `media` with the
// required members in front unless `bare`.
std::string envelope(const std::string& media, const std::string& refs = "") {
  // Both arguments are spliced in as raw JSON text. `refs` must bring its own leading comma and
  // quotes, as in the case that appends kOther, and `media` may be something other than an object,
  // such as "[]".
  return R"({"evidence_refs":[")" + kDigest + "\"" + refs + R"(],"media":)" + media + "}";
}
// `more` must be empty or start with a comma, since it is put right before the closing brace.
// Cases that change or drop digest, size or format write their struct out in full, because adding
// the member here would give it twice.
std::string struct_with(const std::string& more) {
  return R"({"digest":")" + kDigest + R"(","size":1,"format":"image/png")" + more + "}";
}

// Builds the base64 text of a sealed description with a 20-byte header and `body` bytes after it.
// An AES-GCM tag takes 16 bytes, so sealed(16), 36 bytes in all, is the shortest that passes, and
// sealed(15) is refused for lacking a tag.
std::string sealed(std::size_t body) {
  std::vector<std::uint8_t> bytes = {'F', 'N', 'B', 'L', 'O', 'B', 0x01, 0x00};
  // resize fills only the added positions, so the eight bytes set above stay at the front and the
  // rest become 7.
  bytes.resize(20 + body, 7);
  return base::base64_encode(bytes);
}

// Some cases break two rules to fix which refusal wins. With "foo" written before "safe", the
// refusal names "safe", so the render bit is looked for before unknown members. With "zz" before
// "foo", it names "foo", so unknown members are not reported in the order of the text. A seal
// beside a codec is charged to `sealed_descriptor`, but a seal beside a name is charged to `name`.
TEST(MediaSource, RefusesTheFirstBrokenMemberWithItsReason) {
  // The passing cases hold the limits: an absent or null media is no error, size may reach 2^64-1,
  // width may reach 2^32-1 and duration_ms may be 0, while a size or width of 0 is refused. A size
  // written 1.0 is refused although its value is whole, and the message repeats that spelling. A
  // sealed struct needs no clear format.
  const struct {
    const char* name;
    std::string envelope;
    const char* member;  // null: passes
    // The part of the message after "refused: ". It stays empty in passing cases, where it is not
    // compared.
    std::string reason;
  } cases[] = {
      {"no media", R"({"dimension":"x"})", nullptr, ""},
      {"null media", R"({"media":null})", nullptr, ""},
      {"minimal", envelope(struct_with("")), nullptr, ""},
      {"video/webm needs no codec", envelope(R"({"digest":")" + kDigest + R"(","size":1,"format":"video/webm"})"), nullptr, ""},
      {"mp4 with codec and extras", envelope(R"({"digest":")" + kDigest + R"(","size":18446744073709551615,"format":"video/mp4","codec":"avc1.42E01E","width":4294967295,"height":1,"duration_ms":0,"name":"clip.mp4","captions":")" + kOther + R"(","digital_source_type":"digitalCapture","derived_from":")" + kOther + R"("})", ",\"" + kOther + "\""), nullptr, ""},
      {"sealed description", envelope(R"({"digest":")" + kDigest + R"(","size":3,"sealed_descriptor":")" + sealed(16) + R"("})"), nullptr, ""},
      {"an array", envelope("[]"), "media", "must be a JSON object (the VR 3.3.13 Source struct), got an array"},
      {"render bit before unknown member", envelope(struct_with(R"(,"foo":1,"safe":true)")), "safe", "a Source struct MUST NOT carry a safe / renderable / tier bit (VR 3.3.13): the render tier is receiver policy, computed from verified, sniffed bytes and never from a claim in the descriptor (VR 5.3.2.6)"},
      {"unknown member", envelope(struct_with(R"(,"zz":1,"foo":1)")), "foo", "is not a member of the Source struct (VR 3.3.13); the struct is closed to: digest, size, format, sealed_descriptor, codec, width, height, duration_ms, placeholder, name, content_digest, derived_from, captions, digital_source_type, init_segment"},
      {"no digest", envelope(R"({"size":1,"format":"image/png"})"), "digest", "required: the sha256 of the blob's bytes as 64 lowercase hex characters, and an entry of `evidence_refs[]`"},
      {"upper-case digest", envelope(R"({"digest":")" + std::string(64, 'A') + R"(","size":1,"format":"image/png"})"), "digest", "must be a sha256 as 64 lowercase hex characters, got `" + std::string(64, 'A') + "`"},
      {"zero size", envelope(R"({"digest":")" + kDigest + R"(","size":0,"format":"image/png"})"), "size", "must be > 0: a blob has bytes, got 0"},
      {"fractional size", envelope(R"({"digest":")" + kDigest + R"(","size":1.0,"format":"image/png"})"), "size", "must be a positive integer (no sign, no fraction, ≤ 2^64-1), got 1.0"},
      {"size as text", envelope(R"({"digest":")" + kDigest + R"(","size":"1","format":"image/png"})"), "size", "must be a positive integer (a JSON number), got a string"},
      {"upper-case format", envelope(R"({"digest":")" + kDigest + R"(","size":1,"format":"Video/MP4"})"), "format", "must be an RFC 6838 essence — lowercase `type/subtype`, each side `[a-z0-9][a-z0-9!#$&^_.+-]{0,126}`, no parameters, no whitespace — got `Video/MP4`"},
      {"format with parameters", envelope(R"({"digest":")" + kDigest + R"(","size":1,"format":"video/mp4; codecs=avc1"})"), "format", "must be an RFC 6838 essence — lowercase `type/subtype`, each side `[a-z0-9][a-z0-9!#$&^_.+-]{0,126}`, no parameters, no whitespace — got `video/mp4; codecs=avc1`"},
      {"mp4 without codec", envelope(R"({"digest":")" + kDigest + R"(","size":1,"format":"video/mp4"})"), "codec", "required when format is `video/mp4`: the container does not say what is inside it"},
      {"double-dot codec", envelope(struct_with(R"(,"codec":"avc1..42")")), "codec", "must be an RFC 6381-family token `[a-zA-Z0-9]+(.[a-zA-Z0-9]+)*` (avc1.42E01E, mp4a.40.2, av01.0.05M.08, opus), got `avc1..42`"},
      {"seal beside a codec", envelope(R"({"digest":")" + kDigest + R"(","size":3,"codec":"opus","sealed_descriptor":")" + sealed(16) + R"("})"), "sealed_descriptor", "one description: `opus` in clear beside a seal (VR 3.3.13 two-hash case — the description lives inside the seal, or in clear, never both)"},
      {"seal beside a name", envelope(R"({"digest":")" + kDigest + R"(","size":3,"name":"a","sealed_descriptor":")" + sealed(16) + R"("})"), "name", "the name lives inside the seal (VR 3.3.13 two-hash case): a sealed description carries no clear `name`"},
      {"seal without a tag", envelope(R"({"digest":")" + kDigest + R"(","size":3,"sealed_descriptor":")" + sealed(15) + R"("})"), "sealed_descriptor", "envelope body is shorter than an AES-GCM tag: nothing was sealed"},
      {"seal too short", envelope(R"({"digest":")" + kDigest + R"(","size":3,"sealed_descriptor":"AAAA"})"), "sealed_descriptor", "is not an at-rest envelope: body is 3 bytes, shorter than the 20-byte envelope header"},
      {"zero width", envelope(struct_with(R"(,"width":0)")), "width", "must be an integer in 1..=4294967295, got 0"},
      {"null height", envelope(struct_with(R"(,"height":null)")), "height", "must be an integer (a JSON number), got null"},
      {"empty placeholder", envelope(struct_with(R"(,"placeholder":"")")), "placeholder", "must not be empty when present (a placeholder has bytes)"},
      {"leading periods", envelope(struct_with(R"(,"name":"..x")")), "name", "must not begin with `.` (RFC 6266 §4.3: `..` and a leading period are not a display name)"},
      {"slash in name", envelope(struct_with(R"(,"name":"a/b")")), "name", "must not contain the path separator `/` (RFC 6266 §4.3: display only, never a path)"},
      {"control in name", envelope(struct_with(R"(,"name":"a\u0085b")")), "name", "must not contain a control character (found U+0085)"},
      {"bad source type", envelope(struct_with(R"(,"digital_source_type":"ai")")), "digital_source_type", "must be one of the IPTC Digital Source Type vocabulary (trainedAlgorithmicMedia | compositeWithTrainedAlgorithmicMedia | compositeSynthetic | algorithmicallyEnhanced | humanEdits | digitalCapture | screenCapture | virtualRecording), got `ai`"},
      {"own rendition", envelope(struct_with(R"(,"derived_from":")" + kDigest + "\"")), "derived_from", "must differ from `digest`: a blob is not its own rendition (VR 3.3.13)"},
      {"digest not cited", R"({"media":)" + struct_with("") + "}", "digest", "`" + kDigest + "` is not an entry of `evidence_refs[]`: the struct describes what the row cites, and a blob the row does not cite is a blob no puller would fetch (VR 3.3.13: `evidence_refs[]` stays bare sha256)"},
      {"captions not cited", envelope(struct_with(R"(,"captions":")" + kOther + "\"")), "captions", "`" + kOther + "` is not an entry of `evidence_refs[]`: the captions blob is a separate blob the row must cite (VR 3.3.13)"},
  };
  for (const auto& c : cases) {
    // The cases share the same assertion lines, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    // Parsed outside the try block, so a mistake in a case's own JSON cannot be taken for a
    // refusal by the rule.
    const base::json::Value value = base::json::parse(c.envelope);
    try {
      validate_media_source(value);
      // Reached only when the rule accepted the envelope, which is right just for cases without a
      // member.
      EXPECT_EQ(c.member, nullptr) << "passed";
    } catch (const records::FederationError& error) {
      // Fatal, because the null pointer would otherwise be made into a std::string below. It also
      // ends the test, so later cases do not run after an unexpected refusal.
      ASSERT_NE(c.member, nullptr) << error.what();
      EXPECT_EQ(error.kind_token(), "federation_media_source_invalid");
      // Comparing the full text pins the member and the reason at once, so rewording a refusal in
      // the rule means changing its case here.
      EXPECT_EQ(std::string(error.what()),
                "media source member `" + std::string(c.member) + "` refused: " + c.reason);
    }
  }
}

}  // namespace
}  // namespace fenra::federation::rules
