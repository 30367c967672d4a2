// The manifest's write side: canonical text, the build from stream rows, the inline-cap plan,
// the child and total checks, byte ranges over a root and the order of a stream-keyed DAG.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob/manifest.hpp"

namespace fenra::federation::blob {
namespace {

// Fills the digest with one repeated byte and hashes nothing. Different fills give different
// digests, and the hex form is easy to recognise in a failure.
BlobHash hash(std::uint8_t fill) {
  BlobHash out{};
  out.fill(fill);
  return out;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Runs fn and returns the class token, a space and the message, so one comparison covers both.
// Only BlobError is turned into text; another exception escapes and fails the test.
template <typename F>
std::string refusal(F&& fn) {
  try {
    fn();
  } catch (const BlobError& error) {
    return std::string(error.class_token()) + " " + error.what();
  }
  return "none";
}

// Builds a manifest that is consistent in itself: total_size grows with each chunk, and v 4 alone
// gets chunk_keys and epochs. Tests then damage one property at a time.
ChunkManifest sealed_manifest(std::uint64_t v, std::size_t chunks, std::string stream = "s-1") {
  ChunkManifest manifest;
  manifest.v = v;
  manifest.stream_id = std::move(stream);
  manifest.chunk_tier = CryptoTier::InvisibleEncrypted;
  if (v == 4) manifest.chunk_keys = "stream_epoch";
  for (std::size_t i = 0; i < chunks; ++i) {
    // Positions are 0, 2, 4 and so on. The rule is strictly increasing, not consecutive, so the
    // gaps keep the tests from relying on seq being equal to the index.
    ManifestChunk chunk{hash(static_cast<std::uint8_t>(i + 1)), 100, i * 2, std::nullopt};
    // Three chunks share an epoch: indexes 0 to 2 are in epoch 0, 3 to 5 in epoch 1.
    if (v == 4) chunk.epoch = i / 3;
    manifest.chunks.push_back(chunk);
    manifest.total_size += 100;
  }
  return manifest;
}

TEST(ManifestText, IsCanonicalAndReadsBackAsWritten) {
  ChunkManifest v4 = sealed_manifest(4, 2, "s\"\\\x01\n");
  const std::string text = manifest_canonical_json(v4);
  EXPECT_EQ(text, "{\"chunk_keys\":\"stream_epoch\",\"chunk_tier\":\"invisible_encrypted\","
                  "\"chunks\":[{\"epoch\":0,\"seq\":0,\"sha\":\"" + base::hex_encode(hash(1)) +
                      "\",\"size\":100},{\"epoch\":0,\"seq\":2,\"sha\":\"" +
                      base::hex_encode(hash(2)) +
                      "\",\"size\":100}],\"stream_id\":\"s\\\"\\\\\\u0001\\n\","
                      "\"total_size\":200,\"v\":4}");
  // Parsing and rewriting with the general canonical writer must change nothing, which holds the
  // manifest's own writer to the same member order and escaping.
  EXPECT_EQ(base::json::jcs_canonical_bytes(base::json::parse(text)), text);
  EXPECT_EQ(parse_chunk_manifest(bytes(text)), v4);

  ChunkManifest v1;
  // A plaintext chunk has neither seq nor epoch. Absent values are left out of the text, not
  // written as null, and the same goes for the tier and stream id.
  v1.chunks = {{hash(7), 3, std::nullopt, std::nullopt}};
  v1.total_size = 3;
  EXPECT_EQ(manifest_canonical_json(v1),
            "{\"chunks\":[{\"sha\":\"" + base::hex_encode(hash(7)) +
                "\",\"size\":3}],\"total_size\":3,\"v\":1}");

  // A root child is given as digest, chunk count, first seq, last seq and byte size, here two
  // chunks at 0 to 1 holding 10 bytes. The root's total must equal the children's sizes.
  ManifestRoot root{{{hash(0xc1), 2, 0, 1, 10}}, "s-1", 10, CryptoTier::CommunityDek};
  const std::string root_text = root_canonical_json(root);
  EXPECT_EQ(base::json::jcs_canonical_bytes(base::json::parse(root_text)), root_text);
  EXPECT_EQ(parse_manifest_root(bytes(root_text)), root);
  // This reader accepts either kind of manifest, and is_root tells the caller which one it got.
  EXPECT_TRUE(parse_chunk_dag_manifest(bytes(root_text)).is_root());

  // Upper-case digits are read and written back lower; the content-hash reader refuses them.
  const std::string lower_hex = base::hex_encode(hash(0xab));
  v1.chunks[0].sha256 = hash(0xab);
  const std::string written = manifest_canonical_json(v1);
  // Cuts the 64 lower-case digits out of the written text and puts the same digest in upper case
  // in their place, leaving every other byte as it was.
  const std::string shouted = written.substr(0, written.find(lower_hex)) + "ABABABABABABABABABABABABABABABABABABABAB"
            "ABABABABABABABABABABABAB" + written.substr(written.find(lower_hex) + 64);
  EXPECT_EQ(manifest_canonical_json(parse_chunk_manifest(bytes(shouted))), written);
  EXPECT_EQ(parse_canonical_sha256_hex(lower_hex), hash(0xab));
  std::string upper_hex = lower_hex;
  // One digit with the same value but another spelling is enough for a refusal, since this reader
  // accepts a single text per digest.
  upper_hex[0] = 'A';
  EXPECT_FALSE(parse_canonical_sha256_hex(upper_hex));
  EXPECT_FALSE(parse_canonical_sha256_hex(lower_hex.substr(1)));
}

TEST(ManifestText, FlatRulesRefuseInTheirOrder) {
  const std::string sha = base::hex_encode(hash(1));
  // The members argument must end in a comma because the chunks member follows directly. The text
  // is assembled raw so that invalid combinations can be written at all.
  const auto doc = [&](const std::string& members, const std::string& chunk) {
    return "{" + members + "\"chunks\":[" + chunk + "],\"total_size\":1}";
  };
  // Three chunk shapes, one per version: with seq for v2, with epoch and seq for v4, and with
  // neither for v1. The cases below pair a version with the wrong shape.
  const std::string positioned = "{\"seq\":0,\"sha\":\"" + sha + "\",\"size\":1}";
  const std::string keyed = "{\"epoch\":0,\"seq\":0,\"sha\":\"" + sha + "\",\"size\":1}";
  const std::string bare = "{\"sha\":\"" + sha + "\",\"size\":1}";
  struct Case {
    const char* name;
    std::string json;
    std::string text;  // after "blob_backend backend: chunk_dag manifest "
  };
  // The stream id and tier refusals say v2 even when the document is v4, and an unknown version
  // such as 5 is held to the v1 rules and named v1. Order matters as well: the v2 row whose chunk
  // has an epoch also lacks chunk_tier, yet the epoch is reported, so chunks are checked before
  // the absent tier.
  const Case cases[] = {
      {"v4 without stream id names v2",
       doc("\"v\":4,\"chunk_keys\":\"stream_epoch\",\"chunk_tier\":\"community_dek\",", keyed),
       "v2 carries no stream_id: sealed before #838 (v44.0.0) \u2014 re-seal the stream "
       "(BLOB_ENCRYPTION_AT_REST.md \u00a712.10)"},
      {"v4 unknown tier names v2",
       doc("\"v\":4,\"chunk_keys\":\"stream_epoch\",\"chunk_tier\":\"loud\",\"stream_id\":\"s\",",
           keyed),
       "v2 unknown chunk_tier \"loud\""},
      {"v2 without tier", doc("\"v\":2,\"stream_id\":\"s\",", positioned),
       "v2 carries no chunk_tier field"},
      {"v2 chunk with epoch", doc("\"v\":2,\"stream_id\":\"s\",", keyed),
       "v2 chunk " + sha + " carries an epoch; exactly the v4 chunks carry one (FenraPersist#969)"},
      {"v2 chunk without seq", doc("\"v\":2,\"stream_id\":\"s\",", bare),
       "v2 chunk carries no seq (\u00a712.10)"},
      {"v2 seq not increasing", doc("\"v\":2,\"stream_id\":\"s\",", positioned + "," + positioned),
       "v2 chunk seq 0 is not above the previous chunk's; positions must be strictly increasing "
       "(\u00a712.10)"},
      {"v1 with seq", doc("\"v\":1,", positioned), "v1 chunk carries a seq field"},
      {"v1 with tier", doc("\"v\":1,\"chunk_tier\":\"plaintext\",", bare),
       "v1 carries a chunk_tier field"},
      {"v5 with stream id meets the v1 rules", doc("\"v\":5,\"stream_id\":\"s\",", bare),
       "v1 carries a stream_id field"},
      {"odd sha", doc("\"v\":1,", "{\"sha\":\"abc\",\"size\":1}"),
       "chunk sha hex: Odd number of digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The common prefix is added here, so the table keeps only the part that differs.
    EXPECT_EQ(refusal([&] { parse_chunk_manifest(bytes(c.json)); }),
              "blob_backend backend: chunk_dag manifest " + c.text);
  }
}

TEST(ManifestRoot, TextRulesRefuseInTheirOrder) {
  const std::string sha = base::hex_encode(hash(1));
  // The version goes in unquoted and so stays a JSON number. With children set to false the total
  // becomes 0 as well, so an empty list is the only thing wrong with that root.
  const auto root = [&](const std::string& v, const std::string& tier, const std::string& stream,
                        const std::string& child_sha, bool children = true) {
    const std::string child = "{\"chunk_count\":1,\"first_seq\":0,\"last_seq\":0,\"sha\":\"" +
                              child_sha + "\",\"size\":1}";
    return "{\"children\":[" + (children ? child : "") + "],\"chunk_tier\":\"" + tier +
           "\",\"stream_id\":\"" + stream + "\",\"total_size\":" + (children ? "1" : "0") +
           ",\"v\":" + v + "}";
  };
  struct Case {
    const char* name;
    std::string json;
    std::string text;  // after "blob_backend backend: chunk_dag manifest "
  };
  // The three digest rows separate the reasons for refusal. 63 digits is an odd count, 62 is even
  // but too short, and "0x" plus 62 digits has the right length of 64, so the x at position 1 is
  // what fails. The empty stream row also has a bad child digest, which shows that the stream id
  // is checked first.
  const Case cases[] = {
      {"v2", root("2", "community_dek", "s", sha), "v2 parsed as a v3 root"},
      {"v4", root("4", "community_dek", "s", sha), "v4 parsed as a v3 root"},
      {"public tier", root("3", "public", "s", sha),
       "v3 chunk_tier \"public\" is not a sealed tier"},
      {"empty stream before a bad child", root("3", "community_dek", "", "zz"),
       "v3 carries an empty stream_id"},
      {"63 digits", root("3", "community_dek", "s", sha.substr(1)),
       "v3 child sha hex: Odd number of digits"},
      {"62 digits", root("3", "community_dek", "s", sha.substr(2)),
       "v3 child sha hex: Invalid string length"},
      {"0x prefix", root("3", "community_dek", "s", "0x" + sha.substr(2)),
       "v3 child sha hex: Invalid character 'x' at position 1"},
      {"no children", root("3", "invisible_encrypted", "s", sha, false), "v3 lists no children"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { parse_manifest_root(bytes(c.json)); }),
              "blob_backend backend: chunk_dag manifest " + c.text);
  }
  // Upper- and lower-case digests are one digest; a member given twice is a JSON error.
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(parse_manifest_root(bytes(root("3", "community_dek", "s", upper))),
            parse_manifest_root(bytes(root("3", "community_dek", "s", sha))));
  std::string twice = root("3", "community_dek", "s", sha);
  // Position 1 is just after the opening brace, so the object gets a second stream_id ahead of the
  // real one.
  twice.insert(1, "\"stream_id\":\"other\",");
  // Only the start is compared, because what follows is the JSON reader's own wording.
  EXPECT_TRUE(refusal([&] { parse_manifest_root(bytes(twice)); })
                  .starts_with("blob_backend backend: chunk_dag manifest v3 JSON parse: "));
}

TEST(ManifestBuild, VersionFollowsTierAndKeysAndSizesMustFit) {
  // In each row the first field is the position, the third comes out as the epoch and the last is
  // the plaintext size. The first size is the largest that fits 32 bits, and adding 5 gives
  // 4294967300, so the total has to be kept in 64 bits.
  std::vector<StreamChunk> rows = {{0, hash(1), 3, 0, 4294967295ULL},
                                   {1, hash(2), 4, 0, 5}};
  // The tier and the last argument choose the version. Plaintext gives v1 and drops stream id and
  // positions, a sealed tier gives v2, and a sealed tier with true gives v4 with epochs.
  const ChunkManifest plain = build_stream_manifest("s", rows, CryptoTier::Plaintext, false);
  EXPECT_EQ(plain.v, 1U);
  EXPECT_FALSE(plain.stream_id);
  EXPECT_FALSE(plain.chunks[0].seq);
  EXPECT_EQ(plain.total_size, 4294967300ULL);
  const ChunkManifest sealed = build_stream_manifest("s", rows, CryptoTier::CommunityDek, false);
  EXPECT_EQ(sealed.v, 2U);
  EXPECT_EQ(sealed.chunks[1].seq, 1U);
  EXPECT_FALSE(sealed.chunks[1].epoch);
  const ChunkManifest keyed = build_stream_manifest("s", rows, CryptoTier::InvisibleEncrypted, true);
  EXPECT_EQ(keyed.v, 4U);
  EXPECT_EQ(keyed.chunks[1].epoch, 4U);
  EXPECT_EQ(parse_chunk_manifest(bytes(manifest_canonical_json(keyed))), keyed);

  // 4294967296 is 2^32, one more than 32 bits hold. It must be refused, since a narrowing cast
  // would turn it into 0.
  rows[1].plaintext_size = 4294967296ULL;
  EXPECT_EQ(refusal([&] { build_stream_manifest("s", rows, CryptoTier::Plaintext, false); }),
            "blob_invalid_argument invalid argument: seal_stream_scoped: chunk seq 1 plaintext "
            "size 4294967296 does not fit u32");
}

TEST(ManifestPlan, AnEntryIsMeasuredAsTheWriterEmitsIt) {
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  // Worked lengths: the braces, member names, commas and 64 quoted digits take 89 characters, and
  // an epoch member adds 9 plus its digits. So seq 0 and size 0 give 89 + 1 + 1 = 91; epoch 0, seq
  // 1 and size 4096 give 98 + 1 + 1 + 4 = 104; and the largest values give 98 + 20 + 20 + 10 =
  // 148.
  const struct {
    std::optional<std::uint64_t> seq, epoch;
    std::uint32_t size;
    std::size_t length;
  } cases[] = {
      {0, std::nullopt, 0, 91},
      {1, 0, 4096, 104},
      {kU64, kU64, std::numeric_limits<std::uint32_t>::max(), 148},
      {std::nullopt, std::nullopt, 0, 91},  // counted as seq 0
      {std::nullopt, 7, 12, 102},
  };
  for (const auto& c : cases) {
    for (const std::uint8_t fill : {0x00, 0xff}) {  // the digest's bytes never count
      const ManifestChunk chunk{hash(fill), c.size, c.seq, c.epoch};
      EXPECT_EQ(chunk_entry_json_len(chunk), c.length) << c.length;
      // The writer leaves an absent seq out while the estimate counts it as 0, so the two lengths
      // would not agree for these entries.
      if (!c.seq) continue;
      // The manifest writer's own bytes: one entry more, no comma with a single entry.
      ChunkManifest one = sealed_manifest(4, 0);
      const std::size_t empty = manifest_canonical_json(one).size();
      // total_size is deliberately left at 0. Updating it could add digits outside the entry, and
      // the difference in length would no longer be the entry alone.
      one.chunks.push_back(chunk);
      EXPECT_EQ(manifest_canonical_json(one).size() - empty, c.length);
    }
  }
}

TEST(ManifestPlan, SplitsExactlyPastTheBudgetAndEveryChildFits) {
  const ChunkManifest manifest = sealed_manifest(2, 10);
  // The flat text of a sealed manifest with seq on every chunk is its estimate, with the
  // longest total_size.
  ChunkManifest longest = manifest;
  // The largest 64-bit value has 20 digits. Using it makes the estimate independent of the real
  // total, so a child's total can never push its text over the budget.
  longest.total_size = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t estimate = manifest_canonical_json(longest).size();
  // The planner compares the text with the cap less 36 bytes. Here that budget equals the estimate
  // exactly, which still fits, so no split is planned. One byte less, on the next line, forces the
  // split.
  EXPECT_FALSE(plan_manifest_children(manifest, estimate + 36));
  const auto children = plan_manifest_children(manifest, estimate + 35);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 2U);

  // A small cap: many children, each fitting, together the manifest's chunks in order.
  const std::uint64_t cap = 36 + 400;
  const auto many = plan_manifest_children(manifest, cap);
  ASSERT_TRUE(many);
  std::vector<ManifestChunk> joined;
  for (const ChunkManifest& child : *many) {
    EXPECT_LE(manifest_canonical_json(child).size(), cap - 36);
    EXPECT_EQ(child.v, 2U);
    EXPECT_EQ(child.stream_id, manifest.stream_id);
    // Each child's total must be the sum of its own chunks, not a copy of the whole manifest's.
    EXPECT_NO_THROW(check_manifest_total(child));
    joined.insert(joined.end(), child.chunks.begin(), child.chunks.end());
  }
  // The budget is 400 bytes and an entry of size 100 takes at least 93 characters, so five cannot
  // fit in one child. Ten chunks therefore need at least three children.
  EXPECT_GT(many->size(), 2U);
  // Equality with the original list proves that no chunk was lost, repeated or reordered by the
  // split.
  EXPECT_EQ(joined, manifest.chunks);

  // A plaintext manifest is never split; a cap below the envelope overhead holds nothing.
  ChunkManifest plain = manifest;
  plain.v = 1;
  plain.chunk_tier.reset();
  // A cap of 10 would be refused for a sealed manifest, so an absent plan here shows that
  // plaintext is recognised before the cap is looked at.
  EXPECT_FALSE(plan_manifest_children(plain, 10));
  EXPECT_EQ(refusal([&] { plan_manifest_children(manifest, 35); }),
            "blob_invalid_argument invalid argument: seal_stream_scoped: the inline cap (35 "
            "bytes) cannot hold a manifest child of even one chunk (FenraPersist#954)");
  // No chunks: nothing to plan when the skeleton fits, an empty plan when it does not.
  const ChunkManifest empty = sealed_manifest(2, 0);
  EXPECT_FALSE(plan_manifest_children(empty, 1024));
  // A cap of 40 leaves 4 bytes, too few even for the skeleton, so a plan is made although there is
  // nothing to put in it.
  const auto none = plan_manifest_children(empty, 40);
  // Tests the optional and not the list: no plan means the manifest stays whole, while an empty
  // plan means it had to be split but has no chunks.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ManifestRoot, ChildChecksAndRangesFollowTheRoot) {
  // The child sizes 10, 0 and 5 place the children at bytes 0 to 9, nowhere, and 10 to 14. The
  // zero-size child has a position in the list but covers no byte, so it must not appear in a
  // range answer.
  const ManifestRoot root{{{hash(1), 2, 0, 1, 10}, {hash(2), 1, 2, 2, 0}, {hash(3), 2, 3, 4, 5}},
                          "s-1",
                          15,
                          CryptoTier::InvisibleEncrypted};
  EXPECT_NO_THROW(check_manifest_root(root));
  using R = std::vector<ChildRange>;
  // A result is the child's index with the first and last byte inside that child, both inclusive.
  // For 9 to 11, child 0 gives its byte 9 and child 2 gives bytes 0 to 1. An end past the content
  // is cut to the last byte, so 12 to 100 becomes bytes 2 to 4 of child 2.
  EXPECT_EQ(children_covering_range(root, 0, 14), (R{{0, 0, 9}, {2, 0, 4}}));
  EXPECT_EQ(children_covering_range(root, 3, 4), (R{{0, 3, 4}}));
  EXPECT_EQ(children_covering_range(root, 9, 11), (R{{0, 9, 9}, {2, 0, 1}}));
  EXPECT_EQ(children_covering_range(root, 12, 100), (R{{2, 2, 4}}));
  // A range whose end lies before its start is answered with an empty list, not a refusal.
  EXPECT_EQ(children_covering_range(root, 5, 4), R{});

  // The helper's positions 0 and 2 and sizes of 100 are overwritten to match the root's first
  // entry: two chunks, seq 0 to 1, and 4 + 6 = 10 bytes.
  ChunkManifest child = sealed_manifest(2, 2);
  child.chunks[0].seq = 0;
  child.chunks[1].seq = 1;
  child.chunks[0].size = 4;
  child.chunks[1].size = 6;
  child.total_size = 10;
  EXPECT_NO_THROW(check_manifest_child(root, 0, child));
  const std::string prefix = "blob_backend backend: chunk_dag manifest v3 child [0] ";
  struct Case {
    const char* name;
    std::function<void(ChunkManifest&)> damage;
    std::string text;
  };
  // Several rows break more than one rule and so fix the order. Removing a chunk also changes the
  // last seq and the sum of sizes, but the count is reported. A total of 11 differs from both the
  // root and the chunk sum, and the root comparison comes first. The last row keeps the total at
  // 10 while the chunks add up to 4 + 5 = 9, so it passes the root checks and fails on the sum,
  // with another error class.
  const Case cases[] = {
      {"v1 child", [](ChunkManifest& m) { m.v = 1; }, prefix + "is v1, not a v2 / v4 manifest (depth is 2)"},
      {"other stream", [](ChunkManifest& m) { m.stream_id = "s-2"; },
       prefix + "names another stream or tier than its root"},
      {"other tier", [](ChunkManifest& m) { m.chunk_tier = CryptoTier::CommunityDek; },
       prefix + "names another stream or tier than its root"},
      {"short", [](ChunkManifest& m) { m.chunks.pop_back(); },
       prefix + "lists 1 chunks but the root says 2"},
      {"moved run", [](ChunkManifest& m) { m.chunks[1].seq = 7; },
       prefix + "covers seq Some(0)..=Some(7) but the root says 0..=1"},
      {"other total", [](ChunkManifest& m) { m.total_size = 11; },
       prefix + "totals 11 but the root says 10"},
      {"chunk sizes short", [](ChunkManifest& m) { m.chunks[1].size = 5; },
       "blob_invalid_argument invalid argument: chunk_dag manifest total_size 10 != sum of "
       "chunk sizes 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case damages a fresh copy, so one row's change cannot reach the next.
    ChunkManifest damaged = child;
    c.damage(damaged);
    EXPECT_EQ(refusal([&] { check_manifest_child(root, 0, damaged); }), c.text);
  }
  // Valid indexes are 0 to 2, so 3 is the first one outside.
  EXPECT_EQ(refusal([&] { check_manifest_child(root, 3, child); }),
            "blob_invalid_argument invalid argument: child index 3 is outside the root's 3 "
            "children");
}

TEST(ManifestOrder, StreamKeyedChunksRunWithoutGapsToEachEpochsLast) {
  const std::string dag = base::hex_encode(hash(9));
  struct Case {
    const char* name;
    // A chunk is given as seq, epoch, counter within the epoch, and whether it is the epoch's
    // last.
    std::vector<OrderedChunk> chunks;
    std::string text;  // empty: passes
  };
  // seq runs on through the whole stream while the counter restarts at 0 in each epoch, so seq 2
  // has counter 0 in epoch 1. An epoch must be closed by a last chunk even when a later one
  // follows: the final row closes epoch 1 but is refused because epoch 0 never ended.
  const Case cases[] = {
      {"empty", {}, ""},
      {"two closed epochs", {{0, 0, 0, false}, {1, 0, 1, true}, {2, 1, 0, true}}, ""},
      {"first counter 1",
       {{0, 0, 1, true}},
       "chunk_dag " + dag +
           " chunk seq 0 (epoch 0): carries counter 1 where its epoch's next is 0 \u2014 a chunk "
           "was dropped, duplicated or moved (VR 5.3.3.1; FenraPersist#969)"},
      {"after last",
       {{0, 0, 0, true}, {1, 0, 1, false}},
       "chunk_dag " + dag +
           " chunk seq 1 (epoch 0): follows its epoch's last chunk \u2014 nothing may be "
           "appended after it (VR 5.3.3.1; FenraPersist#969)"},
      {"lower epoch truncated",
       {{0, 0, 0, false}, {1, 1, 0, true}},
       "chunk_dag " + dag +
           " epoch 0 carries no last chunk: the DAG is truncated (VR 5.3.3.1; FenraPersist#969)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = refusal([&] { check_chunk_dag_order(hash(9), c.chunks); });
    EXPECT_EQ(got, c.text.empty() ? "none" : "blob_backend backend: " + c.text);
  }
}

TEST(ManifestSeal, ChildrenOpenOnlyInTheirPlaceAndMatchTheirRoot) {
  const ChunkManifest manifest = sealed_manifest(4, 12, "s-7");
  // Leaves a budget of 500 bytes for each child's text. Twelve entries of over 90 characters
  // cannot fit in that, so the manifest is split.
  const auto plan = plan_manifest_children(manifest, 36 + 500);
  ASSERT_TRUE(plan);
  const std::vector<std::uint8_t> caller = {1, 2, 3};
  // The caller's bytes become part of the associated data of each child, so whoever opens a child
  // must supply the same ones.
  const SealedManifestChildren sealed =
      seal_manifest_children(*plan, "s-7", CryptoTier::InvisibleEncrypted, caller);
  ASSERT_EQ(sealed.children.size(), plan->size());
  const ManifestRoot root = parse_manifest_root(bytes(sealed.root_text));
  EXPECT_EQ(root.total_size, manifest.total_size);
  for (std::size_t i = 0; i < sealed.children.size(); ++i) {
    SCOPED_TRACE(i);
    const SealedManifestChild& child = sealed.children[i];
    EXPECT_EQ(child.index, i);
    // The digest covers the sealed envelope and not the plain text, so a stored child can be
    // matched to its root entry without a key.
    EXPECT_EQ(child.sha256, crypto::sha256(child.envelope));
    EXPECT_EQ(root.children[i].sha256, child.sha256);
    EXPECT_EQ(sealed.keys[i].sha256, child.sha256);
    const at_rest::AtRestEnvelope envelope = at_rest::parse_at_rest_envelope(child.envelope);
    // The associated data is not taken from the sealed result. It is rebuilt from the caller's
    // bytes, the stream id and the index, and must come out identical or the open fails.
    const BlobBytes aad = at_rest::manifest_child_aad(at_rest::ByteView(caller), "s-7", i);
    const BlobBytes text = at_rest::aes_gcm_open(sealed.keys[i].key, at_rest::ByteView(aad),
                                                 envelope);
    const ChunkManifest opened = parse_chunk_manifest(text);
    EXPECT_EQ(opened, (*plan)[i]);
    // Ties the steps together: the opened child must agree with the root entry at the same index
    // on stream, tier, chunk count, positions and total.
    EXPECT_NO_THROW(check_manifest_child(root, i, opened));
    // Bound to its index: presented as another child it does not open.
    const BlobBytes elsewhere =
        at_rest::manifest_child_aad(at_rest::ByteView(caller), "s-7", i + 1);
    // Key and envelope are the same as in the successful open and only the index differs. AES-GCM
    // authenticates its associated data, so a child moved to another place is rejected.
    EXPECT_THROW(at_rest::aes_gcm_open(sealed.keys[i].key, at_rest::ByteView(elsewhere), envelope),
                 at_rest::AtRestCryptoError);
  }
  // An empty plan (a skeleton above the budget) ends at the root check.
  EXPECT_EQ(refusal([] {
              seal_manifest_children({}, "s-7", CryptoTier::CommunityDek, std::nullopt);
            }),
            "blob_backend backend: chunk_dag manifest v3 lists no children");
  ChunkManifest unpositioned = sealed_manifest(2, 1);
  // A root entry states the first and last seq of its child. With no chunk that has a position
  // there is nothing to fill them from, so sealing refuses.
  unpositioned.chunks[0].seq.reset();
  EXPECT_EQ(refusal([&] {
              seal_manifest_children({unpositioned}, "s-7", CryptoTier::CommunityDek,
                                     std::nullopt);
            }),
            "blob_backend backend: seal_stream_scoped: a planned child lists no positioned "
            "chunk");
}

}  // namespace
}  // namespace fenra::federation::blob
