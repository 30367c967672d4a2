// Reading chunk-DAG manifests of every version: flat v1, positioned v2, stream-keyed v4 and the
// paged v3 root, where a flat manifest is needed (v3 refused with its pointer to the root
// reader) and where any version is read; and the refusals of malformed members, by their texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/federation/blob/manifest.hpp"

namespace fenra::federation::blob {
namespace {

// Writes chunk manifests as JSON text and compares what the two readers make of them:
// parse_manifest, which takes every version, and parse_chunk_manifest, which takes only the flat
// ones. hash and hex give one digest in its two forms, so an expected record and its JSON come
// from the same fill byte. Accepted manifests are compared field by field and, when flat, written
// back to their exact bytes. Refused ones go through refusal, which turns either reader's outcome
// into one string to compare.
federation::BlobHash hash(std::uint8_t fill) {
  federation::BlobHash out{};
  out.fill(fill);
  return out;
}

// The 64-digit lowercase form of hash(fill), high half of the byte first: 0xc1 gives "c1" 32
// times.
std::string hex(std::uint8_t fill) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += kDigits[fill >> 4];
    out += kDigits[fill & 0xf];
  }
  return out;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Gives the error text, or "parsed" when nothing is thrown, so an unexpected success shows up as a
// plain string mismatch. Only BlobError is caught; an exception of another type escapes and fails
// the test. The kind is checked with EXPECT, so the text is still returned when the kind is wrong.
std::string refusal(const std::string& json, bool flat) {
  try {
    // The two readers return different types; the casts to void let them share one conditional and
    // drop the result.
    flat ? (void)parse_chunk_manifest(bytes(json)) : (void)parse_manifest(bytes(json));
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
    return error.what();
  }
  return "parsed";
}

// A well-formed root that two tests share: its children cover seq 0 to 1 and 2 to 4 without
// overlap, and their sizes 10 + 15 make the total_size of 25.
const std::string kRoot =
    R"({"children":[{"chunk_count":2,"first_seq":0,"last_seq":1,"sha":")" + hex(0xc1) +
    R"(","size":10},{"chunk_count":3,"first_seq":2,"last_seq":4,"sha":")" + hex(0xc2) +
    R"(","size":15}],"chunk_tier":"invisible_encrypted","stream_id":"s-1","total_size":25,"v":3})";

TEST(ManifestVersions, EveryVersionParsesWithItsFields) {
  // The last two members are the position and the epoch: a v1 chunk has neither, a v2 chunk has
  // only the position.
  federation::ManifestChunk plain{hash(0xa1), 7, std::nullopt, std::nullopt};
  federation::ManifestChunk at0{hash(0xa1), 7, 0, std::nullopt};
  federation::ManifestChunk at1{hash(0xa2), 5, 1, std::nullopt};

  ParsedManifest v1;
  v1.v = 1;
  v1.total_size = 7;
  v1.chunks = {plain};

  ParsedManifest v2;
  v2.v = 2;
  v2.total_size = 12;
  v2.stream_id = "s-1";
  v2.chunk_tier = "invisible_encrypted";
  v2.chunks = {at0, at1};

  // A v4 manifest differs from the v2 one in its version, its chunk_keys and an epoch on each
  // chunk, so the rest is copied.
  ParsedManifest v4 = v2;
  v4.v = 4;
  v4.chunk_keys = "stream_epoch";
  for (federation::ManifestChunk& chunk : v4.chunks) chunk.epoch = 1;

  ParsedManifest v3;
  v3.v = 3;
  v3.total_size = 25;
  v3.stream_id = "s-1";
  v3.chunk_tier = "invisible_encrypted";
  // Each child lists sha, chunk count, first seq, last seq and size, which is not the member order
  // of the JSON. The second covers seq 2 to 4, hence 3 chunks.
  v3.children = {{hash(0xc1), 2, 0, 1, 10}, {hash(0xc2), 3, 2, 4, 15}};

  // Sizes 7 + 5 match the total_size of 12 in both the v2 and the v4 text.
  const std::string v2_chunks = R"("chunks":[{"seq":0,"sha":")" + hex(0xa1) +
                                R"(","size":7},{"seq":1,"sha":")" + hex(0xa2) +
                                R"(","size":5}])";
  const std::string v4_chunks = R"("chunks":[{"epoch":1,"seq":0,"sha":")" + hex(0xa1) +
                                R"(","size":7},{"epoch":1,"seq":1,"sha":")" + hex(0xa2) +
                                R"(","size":5}])";
  struct Case {
    const char* name;
    std::string json;
    ParsedManifest expected;
  };
  // These texts are also the expected output of the writer below, so their members must stay
  // sorted by name and free of whitespace. A reordered text could still parse but would fail the
  // write-back comparison.
  const Case cases[] = {
      {"v1", R"({"chunks":[{"sha":")" + hex(0xa1) + R"(","size":7}],"total_size":7,"v":1})", v1},
      {"v2",
       R"({"chunk_tier":"invisible_encrypted",)" + v2_chunks +
           R"(,"stream_id":"s-1","total_size":12,"v":2})",
       v2},
      {"v4",
       R"({"chunk_keys":"stream_epoch","chunk_tier":"invisible_encrypted",)" + v4_chunks +
           R"(,"stream_id":"s-1","total_size":12,"v":4})",
       v4},
      {"v3", kRoot, v3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedManifest parsed = parse_manifest(bytes(c.json));
    EXPECT_EQ(parsed, c.expected);
    EXPECT_EQ(parsed.is_root(), c.expected.v == 3);
    EXPECT_EQ(parsed.stream_keyed(), c.expected.v == 4);
    // A root has no flat form; the next test covers its refusal by the flat reader.
    if (c.expected.v == 3) continue;
    // Where a flat manifest is needed, the same chunks come back.
    const federation::ChunkManifest flat = parse_chunk_manifest(bytes(c.json));
    EXPECT_EQ(flat, c.expected.flat());
    // The flat record carries every member of its version, so it writes its own bytes back.
    EXPECT_EQ(flat.chunk_keys, c.expected.chunk_keys);
    EXPECT_EQ(manifest_canonical_json(flat), c.json);
  }
}

// The test above shows that parse_manifest accepts kRoot, so this refusal comes from the choice of
// reader and not from the content.
TEST(ManifestVersions, AFlatReadRefusesARootWithItsPointerToTheRootReader) {
  EXPECT_EQ(refusal(kRoot, /*flat=*/true),
            "backend: chunk_dag manifest v3 is a nested root, not a flat manifest; read it "
            "through ParsedManifest (FenraPersist#954)");
  // Refused on its version alone: a malformed root gets the same answer.
  EXPECT_EQ(refusal(R"({"v":3})", /*flat=*/true),
            "backend: chunk_dag manifest v3 is a nested root, not a flat manifest; read it "
            "through ParsedManifest (FenraPersist#954)");
}

TEST(ManifestVersions, MalformedManifestsAreRefusedWithTheirTexts) {
  // Carries an epoch whatever version it is put in. In the v2 case the expected text still names
  // the chunk_keys member, not the epoch.
  const std::string c0 = R"({"epoch":0,"seq":0,"sha":")" + hex(0xa1) + R"(","size":3})";
  // Here extra is raw JSON placed before the chunks, so it must end with a comma unless it is
  // empty. The total_size is fixed at 3 to match a single chunk of size 3.
  auto flat = [&](const std::string& v, const std::string& extra, const std::string& chunk) {
    return R"({)" + extra + R"("chunks":[)" + chunk + R"(],"stream_id":"s","total_size":3,"v":)" +
           v + "}";
  };
  // Writes the numbers as given without checking them, so that a case can describe an empty or
  // reversed run.
  auto child = [](std::uint8_t fill, int count, int first, int last, int size) {
    return R"({"chunk_count":)" + std::to_string(count) + R"(,"first_seq":)" +
           std::to_string(first) + R"(,"last_seq":)" + std::to_string(last) + R"(,"sha":")" +
           hex(fill) + R"(","size":)" + std::to_string(size) + "}";
  };
  // The stream argument is the whole member with its trailing comma, which lets one case send an
  // empty id and another leave the member out. With the default total of 10, child sizes have to
  // add up to 10 unless the case is about the sum.
  auto root = [](const std::string& children, const std::string& tier = "community_dek",
                 const std::string& stream = R"("stream_id":"s",)", int total = 10) {
    return R"({"children":[)" + children + R"(],"chunk_tier":")" + tier + R"(",)" + stream +
           R"("total_size":)" + std::to_string(total) + R"(,"v":3})";
  };
  struct Case {
    const char* name;
    std::string json;
    std::string text;  // after "backend: chunk_dag manifest "
  };
  // The numbers keep other rules satisfied where they can. The overlapping children have sizes 5 +
  // 5 = 10 and counts that fit their runs, 0 to 1 and 1 to 2, so only the shared seq 1 is wrong.
  // In the short sha case, "abcd" is four digits and so 2 bytes.
  const Case cases[] = {
      {"v4 without chunk_keys", flat("4", "", c0),
       "v4 carries chunk_keys None; only \"stream_epoch\" is defined (FenraPersist#969)"},
      {"v4 other chunk_keys", flat("4", R"("chunk_keys":"content",)", c0),
       "v4 carries chunk_keys Some(\"content\"); only \"stream_epoch\" is defined "
       "(FenraPersist#969)"},
      {"v2 with chunk_keys", flat("2", R"("chunk_keys":"stream_epoch",)", c0),
       "v2 carries a chunk_keys member; only a v4 manifest does"},
      {"v4 chunk without epoch",
       flat("4", R"("chunk_keys":"stream_epoch",)",
            R"({"seq":0,"sha":")" + hex(0xa1) + R"(","size":3})"),
       "v4 chunk " + hex(0xa1) + " lacks an epoch; exactly the v4 chunks carry one "
       "(FenraPersist#969)"},
      {"short chunk sha",
       flat("2", R"("chunk_tier":"community_dek",)", R"({"seq":0,"sha":"abcd","size":3})"),
       "chunk sha is 2 bytes, expected 32"},
      {"unknown version", R"({"chunks":[],"total_size":0,"v":5})",
       "schema version 5 is not a flat manifest (1 = plaintext DAG, 2 = sealed DAG, 4 = "
       "stream-keyed sealed DAG; 3 = a nested root, read through ParsedManifest)"},
      {"no children", root(""), "v3 lists no children"},
      {"empty child", root(child(0xc1, 0, 0, 0, 10)),
       "v3 child [0] is empty or reversed (chunk_count 0, seq 0..=0)"},
      {"reversed child", root(child(0xc1, 2, 5, 4, 10)),
       "v3 child [0] is empty or reversed (chunk_count 2, seq 5..=4)"},
      {"overlapping children", root(child(0xc1, 2, 0, 1, 5) + "," + child(0xc2, 2, 1, 2, 5)),
       "v3 child [1] starts at seq 1 but the previous child ends at 1; children cover strictly "
       "increasing runs"},
      {"sizes short of total", root(child(0xc1, 2, 0, 1, 4)),
       "v3 total_size 10 != sum of child sizes 4"},
      {"plaintext root", root(child(0xc1, 2, 0, 1, 10), "plaintext"),
       "v3 chunk_tier \"plaintext\" is not a sealed tier"},
      {"empty stream id", root(child(0xc1, 2, 0, 1, 10), "community_dek", R"("stream_id":"",)"),
       "v3 carries an empty stream_id"},
      {"missing stream id", root(child(0xc1, 2, 0, 1, 10), "community_dek", ""),
       "v3 JSON parse: missing field `stream_id`"},
  };
  // All cases go through the reader of every version, so the flat versions' rules are shown to
  // hold there too, not just in parse_chunk_manifest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.json, /*flat=*/false), "backend: chunk_dag manifest " + c.text);
  }
  // Members outside the wire form are ignored, in a child as anywhere.
  EXPECT_EQ(refusal(root(R"({"chunk_count":2,"extra":true,"first_seq":0,"last_seq":1,"sha":")" +
                         hex(0xc1) + R"(","size":10})"),
                    false),
            "parsed");
  // A child sha that is not hexadecimal names the child in its text.
  const std::string bad_hex = root(R"({"chunk_count":2,"first_seq":0,"last_seq":1,"sha":")" +
                                   std::string(64, 'z') + R"(","size":10})");
  // Only the start is compared, which leaves the wording after it free to change. The sha has the
  // right length of 64 characters, so its digits are what is refused.
  EXPECT_TRUE(refusal(bad_hex, false).starts_with("backend: chunk_dag manifest v3 child sha hex: "))
      << refusal(bad_hex, false);
}

}  // namespace
}  // namespace fenra::federation::blob
