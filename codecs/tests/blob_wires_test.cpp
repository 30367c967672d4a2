/*
 * Checks the JSON forms used for blobs: external references, chunk manifests, put-blob
 * attestations and the payload that joins a manifest with its chunk bodies. External references
 * are read from text and from a parsed tree, and written back; the other types are only read here.
 * The manifest and attestation readers work on an open json::Reader, so small helpers wrap them to
 * take a string. Refusals go through failure(), which turns an exception into its message so that
 * tables of inputs can be compared with exact texts.
 */
#include "fenra/codecs/blob_wires.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::ChunkBodyWire;
using records::ChunkManifestWire;
using records::ExternalChunkBody;
using records::ExternalRef;
using records::InlineChunkBody;
using records::PutBlobAttestationWire;
using records::UploadChunkRef;

// Used as the sha of each chunk below, so lists often hold the same one twice. The readers accept
// such repeats.
const std::string kSha(64, 'a');

// The reader's message without its position, or "" when `fn` reads.
template <typename Fn>
std::string failure(Fn&& fn) {
  try {
    fn();
  } catch (const json::ParseError& e) {
    // The text readers' exception carries a position, which message() leaves out.
    return e.message();
  } catch (const ValueReadError& e) {
    // The readers of a parsed tree have no position to report, so what() is already the bare
    // message. This lets one expected text serve both kinds of reader.
    return e.what();
  }
  return "";
}

TEST(ExternalRefCodec, ReadsBothFormsAndWritesSortedWithoutAbsentMediaType) {
  const ExternalRef bare{"s3://bucket/k", 0, std::nullopt};
  const ExternalRef typed{"s3://bucket/k", 12, "text/plain"};
  // In the array form the order is uri, size_bytes, media_type. The last may be null or missing,
  // and both read the same as an object without it.
  struct Case {
    const char* text;
    ExternalRef want;
  } cases[] = {
      {R"({"uri":"s3://bucket/k","size_bytes":0})", bare},
      {R"({"size_bytes":0,"media_type":null,"uri":"s3://bucket/k","note":[1]})", bare},
      {R"(["s3://bucket/k",0])", bare},
      {R"(["s3://bucket/k",0,null])", bare},
      {R"(["s3://bucket/k",12,"text/plain"])", typed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_external_ref_text(c.text), c.want);
    EXPECT_EQ(read_external_ref(json::parse(c.text)), c.want);
  }
  // Written members are sorted by key, which is the reverse of the array order, and an unset media
  // type is left out rather than written as null.
  EXPECT_EQ(write_external_ref(bare), R"({"size_bytes":0,"uri":"s3://bucket/k"})");
  EXPECT_EQ(write_external_ref(typed),
            R"({"media_type":"text/plain","size_bytes":12,"uri":"s3://bucket/k"})");
  EXPECT_EQ(read_external_ref(external_ref_value(typed)), typed);
  // Not a URI at all: carried as given.
  EXPECT_EQ(read_external_ref_text(R"({"uri":" not a uri ","size_bytes":1})").uri, " not a uri ");
}

TEST(ExternalRefCodec, Refusals) {
  struct Case {
    const char* text;
    const char* text_error;
  } cases[] = {
      {R"({"size_bytes":1})", "missing field `uri`"},
      {R"({"uri":"u"})", "missing field `size_bytes`"},
      {R"({"uri":"u","size_bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"uri":"u","size_bytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"uri":7,"size_bytes":1})", "invalid type: integer `7`, expected a string"},
      {R"(["u"])", "invalid length 1, expected struct ExternalRef with 3 elements"},
      {R"("u")", "invalid type: string \"u\", expected struct ExternalRef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure([&] { read_external_ref_text(c.text); }), c.text_error);
    // The parsed tree must be refused with the same words as the text. Inputs where the two differ
    // are kept out of the table and follow below.
    EXPECT_EQ(failure([&] { read_external_ref(json::parse(c.text)); }), c.text_error);
  }
  // A repeated member is seen by the text reader only: a parsed tree keeps one of the two.
  EXPECT_EQ(failure([] { read_external_ref_text(R"({"uri":"u","uri":"v","size_bytes":1})"); }),
            "duplicate field `uri`");
  // A surplus element: the text reader finds trailing characters, the value reader the count.
  EXPECT_EQ(failure([&] { read_external_ref(json::parse(R"(["u",1,null,4])")); }),
            "invalid length 4, expected fewer elements in array");
}

// Reads one manifest from an open reader. finish() comes last, once the manifest has been taken
// from the text.
ChunkManifestWire manifest_of(const std::string& text) {
  json::Reader reader(text);
  auto manifest = read_chunk_manifest_wire(reader);
  reader.finish();
  return manifest;
}

TEST(ChunkManifestWireCodec, ObjectAndArrayFormsReadAlike) {
  // The first two inputs also mix the forms inside one list, with one chunk as an object and the
  // other as an array.
  const ChunkManifestWire want{1, 8, {{kSha, 5}, {kSha, 3}}};
  const std::string sha = "\"" + kSha + "\"";
  for (const std::string& text : {
           R"({"v":1,"total_size":8,"chunks":[{"sha":)" + sha + R"(,"size":5,"note":1},[)" +
               sha + ",3]]}",
           R"({"chunks":[[)" + sha + R"(,5],{"size":3,"sha":)" + sha + R"(}],"total_size":8,"v":1})",
           "[1,8,[[" + sha + ",5],[" + sha + ",3]]]",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(manifest_of(text), want);
  }
  // The version is carried, not judged: 2 reads just like 1.
  EXPECT_EQ(manifest_of(R"({"v":2,"total_size":0,"chunks":[]})"), (ChunkManifestWire{2, 0, {}}));
  // The largest 64-bit value fits. It stands beside an empty chunk list, so the reader does not
  // compare total_size with the sum of the chunk sizes.
  EXPECT_EQ(manifest_of(R"({"v":1,"total_size":18446744073709551615,"chunks":[]})").total_size,
            18446744073709551615ULL);
}

TEST(ChunkManifestWireCodec, Refusals) {
  const std::string sha = "\"" + kSha + "\"";
  struct Case {
    std::string text;
    // 4294967296 is 2 to the power 32, one more than a u32 can hold. No manifest field is
    // optional, so for short arrays the reported length is simply the number of elements given.
    const char* error;
  } cases[] = {
      {R"({"v":4294967296,"total_size":0,"chunks":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":1,"total_size":"8","chunks":[]})", "invalid type: string \"8\", expected u64"},
      {R"({"v":1,"total_size":8})", "missing field `chunks`"},
      {"[]", "invalid length 0, expected struct ChunkManifestWire with 3 elements"},
      {"[1]", "invalid length 1, expected struct ChunkManifestWire with 3 elements"},
      {"[1,8]", "invalid length 2, expected struct ChunkManifestWire with 3 elements"},
      // The chunk length is 32-bit.
      {R"({"v":1,"total_size":0,"chunks":[{"sha":)" + sha + R"(,"size":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":1,"total_size":0,"chunks":[{"size":1}]})", "missing field `sha`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure([&] { manifest_of(c.text); }), c.error);
  }
}

// Same pattern as manifest_of(): one value is read, then finish() is called.
PutBlobAttestationWire attestation_of(const std::string& text) {
  json::Reader reader(text);
  auto attestation = read_put_blob_attestation_wire(reader);
  reader.finish();
  return attestation;
}

TEST(PutBlobAttestationWireCodec, OptionalSignatureAndAssertionInstant) {
  // Has no braces, so cases can append members. It leaves out scrub_signature_pqc and asserted_at,
  // the two optional ones.
  const std::string base =
      R"("attesting_key_id":"node-a","attestation_id":"0b6f1f1e-7d3a-4c1e-9a55-2f0c7e0e1a10",)"
      R"("size":5,"original_content_hash_hex":"ab","scrub_signature_classical":"c2ln",)"
      R"("scrub_key_id":"node-a","scrub_timestamp":"2026-05-01T12:00:00Z")";
  const PutBlobAttestationWire plain = attestation_of("{" + base + "}");
  EXPECT_EQ(plain.size, 5u);
  EXPECT_EQ(plain.scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(plain.asserted_at, std::nullopt);
  EXPECT_EQ(plain.scrub_timestamp, base::parse_rfc3339("2026-05-01T12:00:00Z"));
  // An explicit null equals an absent signature, and the unknown member is skipped along with its
  // nested object.
  EXPECT_EQ(attestation_of("{" + base + R"(,"scrub_signature_pqc":null,"extra":{"k":1}})"), plain);

  const PutBlobAttestationWire full = attestation_of(
      "{" + base + R"(,"scrub_signature_pqc":"cHE=","asserted_at":"2026-05-01T12:00:03Z"})");
  EXPECT_EQ(full.scrub_signature_pqc, "cHE=");
  EXPECT_EQ(full.asserted_at, base::parse_rfc3339("2026-05-01T12:00:03Z"));

  // The sequence form: elements 6 and 9 optional.
  const std::string head =
      R"(["node-a","0b6f1f1e-7d3a-4c1e-9a55-2f0c7e0e1a10",5,"ab","c2ln")";
  // Eight elements are enough, because the ninth, asserted_at, may be missing. The sixth must
  // still be given as null to keep the later ones in place.
  EXPECT_EQ(attestation_of(head + R"(,null,"node-a","2026-05-01T12:00:00Z"])"), plain);
  // Five elements report length 6: the optional signature at index 5 is passed over, and
  // scrub_key_id at index 6 is the first required one missing. Seven elements report 7, the index
  // of scrub_timestamp.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {head + "]", "invalid length 6, expected struct PutBlobAttestationWire with 9 elements"},
      {head + R"(,null,"node-a"])",
       "invalid length 7, expected struct PutBlobAttestationWire with 9 elements"},
      {R"({"attesting_key_id":"a","attestation_id":"i","original_content_hash_hex":"ab",)"
       R"("scrub_signature_classical":"c","scrub_key_id":"a","scrub_timestamp":"2026-05-01T12:00:00Z"})",
       "missing field `size`"},
      {"{" + base + R"(,"attestation_id":"again"})", "duplicate field `attestation_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure([&] { attestation_of(c.text); }), c.error);
  }
  // A signing instant that is not RFC 3339 fails with the instant reader's text.
  const std::string bad_time = failure([&] {
    attestation_of(R"(["a","i",5,"ab","c",null,"a","yesterday"])");
  });
  // The expected text is taken from the instant parser itself, so this test does not depend on its
  // wording.
  std::string instant_text;
  try {
    base::parse_rfc3339("yesterday");
  } catch (const base::InstantParseError& e) {
    instant_text = e.what();
  }
  // Without this check the comparison below would also hold if both readers accepted the word,
  // since both strings would then be empty.
  EXPECT_NE(instant_text, "");
  EXPECT_EQ(bad_time, instant_text);
}

TEST(PutBlobChunksPayload, ReadsManifestAndBodiesSkippingOtherMembers) {
  const std::string sha = "\"" + kSha + "\"";
  // Both lists mix object and array elements, and the body is an object whose single key names its
  // kind. author_key_id is not part of the payload and is skipped.
  const std::string text = R"({"author_key_id":"node-a","manifest":{"v":1,"total_size":7,)"
                           R"("chunks":[{"sha":)" + sha + R"(,"size":2},[)" + sha + R"(,5]]},)"
                           R"("chunks":[{"sha":)" + sha + R"(,"body":{"inline":"aGk="}},[)" +
                           sha + R"(,{"external":{"uri":"https://x/y","size_bytes":5}}]]})";
  const auto payload = read_put_blob_chunks_json(text);
  EXPECT_EQ(payload.manifest, (ChunkManifestWire{1, 7, {{kSha, 2}, {kSha, 5}}}));
  // Stops the test here if the count is wrong, since the lines below index into the vector.
  ASSERT_EQ(payload.chunks.size(), 2u);
  // The inline body stays base64 text; reading does not decode it.
  EXPECT_EQ(payload.chunks[0], (ChunkBodyWire{kSha, InlineChunkBody{"aGk="}}));
  EXPECT_EQ(payload.chunks[1],
            (ChunkBodyWire{kSha, ExternalChunkBody{ExternalRef{"https://x/y", 5, std::nullopt}}}));
}

TEST(PutBlobChunksPayload, Refusals) {
  const std::string sha = "\"" + kSha + "\"";
  const std::string manifest = R"("manifest":{"v":1,"total_size":0,"chunks":[]})";
  // Puts one body into an otherwise valid payload, so the failure can come only from that body.
  auto with_body = [&](const std::string& body) {
    return "{" + manifest + R"(,"chunks":[{"sha":)" + sha + R"(,"body":)" + body + "}]}";
  };
  struct Case {
    std::string text;
    // A body needs exactly one key, so none and two are both refused by their count. The bare
    // string "inline" names a known kind but lacks its content, which gives a different message
    // from an unknown kind such as blob. An error inside the external reference comes out
    // unchanged, with nothing added about the chunk around it.
    const char* error;
  } cases[] = {
      {with_body(R"("inline")"), "invalid type: unit variant, expected newtype variant"},
      {with_body(R"({"blob":"x"})"), "unknown variant `blob`, expected `inline` or `external`"},
      {with_body("{}"), "invalid length 0, expected map with a single key"},
      {with_body(R"({"inline":"aGk=","external":{"uri":"u","size_bytes":1}})"),
       "invalid length 2, expected map with a single key"},
      {with_body(R"({"external":{"uri":"u"}})"), "missing field `size_bytes`"},
      {"{" + manifest + "}", "missing field `chunks`"},
      {R"({"chunks":[]})", "missing field `manifest`"},
      {"[" + std::string(R"({"v":1,"total_size":0,"chunks":[]})") + "]",
       "invalid length 1, expected struct PutBlobChunksJsonWire with 2 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure([&] { read_put_blob_chunks_json(c.text); }), c.error);
  }
}

}  // namespace
}  // namespace fenra::codecs
