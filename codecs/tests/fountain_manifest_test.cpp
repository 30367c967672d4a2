/*
 * Checks the codecs for the manifest and for the list of symbols. The manifest tests share one
 * sample value and one text with sorted keys: reading must lead to the sample from object and
 * array forms, and writing must lead back to that exact text. Refusal cases are made by editing
 * one member of the text. The signing bytes are tested apart from the written text, because they
 * leave members out and write large numbers differently.
 */
#include "fenra/codecs/fountain_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::FountainManifestV1;
using records::FountainSymbolV1;
using test_support::parse_message_of;

// Members in key order, as the writer gives them.
const std::string kWritten =
    R"({"content_id":"c1","corpus_kind":"docs","envelope":{"a":[{"y":1,"z":2}],"pubkey_ed25519":)"
    R"("K"},"k_repair":2,"manifest_version":1,"min_viable_symbols":4,"n_source":4,)"
    R"("original_content_length":18446744073709551615,"pqc_key_id":"pub-abc","signature":"S",)"
    R"("signature_ml_dsa_65":"","symbol_hashes":["h0","h1"],"symbol_size":4294967295})";

// The envelope's keys are deliberately out of order here, both at the top and inside the nested
// object, so equality with a value read from the sorted text holds only if comparison ignores key
// order. The two widest members carry the u32 and u64 maximum to show that neither is narrowed or
// passed through a double.
FountainManifestV1 sample() {
  FountainManifestV1 m;
  m.content_id = "c1";
  m.corpus_kind = "docs";
  m.manifest_version = 1;
  m.n_source = 4;
  m.k_repair = 2;
  m.symbol_size = 4294967295u;
  m.original_content_length = 18446744073709551615u;
  m.min_viable_symbols = 4;
  m.symbol_hashes = {"h0", "h1"};
  m.envelope = base::json::parse(R"({"pubkey_ed25519":"K","a":[{"z":2,"y":1}]})");
  m.signature = "S";
  m.signature_ml_dsa_65 = "";
  m.pqc_key_id = "pub-abc";
  return m;
}

TEST(FountainManifestCodec, ReadsBothFormsAndWritesKeysInOrder) {
  // Reverse declaration order, an unknown member, the envelope's keys unordered.
  const std::string reversed =
      R"({"pqc_key_id":"pub-abc","signature_ml_dsa_65":"","signature":"S","note":{"x":[1]},)"
      R"("envelope":{"pubkey_ed25519":"K","a":[{"z":2,"y":1}]},"symbol_hashes":["h0","h1"],)"
      R"("min_viable_symbols":4,"original_content_length":18446744073709551615,)"
      R"("symbol_size":4294967295,"k_repair":2,"n_source":4,"manifest_version":1,)"
      R"("corpus_kind":"docs","content_id":"c1"})";
  const FountainManifestV1 read = read_fountain_manifest(reversed);
  EXPECT_EQ(read, sample());
  EXPECT_EQ(write_fountain_manifest(read), kWritten);
  EXPECT_EQ(read_fountain_manifest(kWritten), sample());
  // The value tree has its keys in order already: the plain compact writer, not the sorting one,
  // gives the same text.
  EXPECT_EQ(base::json::write_compact(fountain_manifest_value(read)), kWritten);

  // Array elements follow the declaration order of the record, not the key order of the written
  // text, so moving a field would change what each place means.
  const std::string array = R"(["c1","docs",1,4,2,4294967295,18446744073709551615,4,["h0","h1"],)"
                            R"({"pubkey_ed25519":"K","a":[{"z":2,"y":1}]},"S","","pub-abc"])";
  EXPECT_EQ(read_fountain_manifest(array), sample());
  // An empty hash list is a value, not an absence.
  FountainManifestV1 empty = sample();
  empty.symbol_hashes.clear();
  EXPECT_EQ(read_fountain_manifest(write_fountain_manifest(empty)), empty);
}

TEST(FountainManifestCodec, Refusals) {
  // Only the first match is replaced, and the searched text must occur in the sample: otherwise
  // find gives npos and replace throws out_of_range, which ends the test before any case runs.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = kWritten;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string input;
    std::string message;
  };
  // Numbers are refused just past their range, as 65536 for a u16, and a fraction is a wrong type,
  // not a wrong value. Array length fails in two ways: twelve values give a length error, but a
  // fourteenth is reported as trailing characters, since the reader stops after thirteen.
  const Case cases[] = {
      {with(R"("manifest_version":1)", R"("manifest_version":65536)"),
       "invalid value: integer `65536`, expected u16"},
      {with(R"("n_source":4)", R"("n_source":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("k_repair":2)", R"("k_repair":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"("min_viable_symbols":4)", R"("min_viable_symbols":1.5)"),
       "invalid type: floating point `1.5`, expected u32"},
      {with(R"(["h0","h1"])", R"(["h0",7])"), "invalid type: integer `7`, expected a string"},
      {with(R"("pqc_key_id":"pub-abc",)", ""), "missing field `pqc_key_id`"},
      {with(R"("signature":"S",)", R"("signature":"S","signature":"T",)"),
       "duplicate field `signature`"},
      {R"(["c1","docs",1,4,2,4,6,4,[],{},"S",""])",
       "invalid length 12, expected struct FountainManifestV1 with 13 elements"},
      {R"(["c1","docs",1,4,2,4,6,4,[],{},"S","","pub","extra"])", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_message_of([&] { read_fountain_manifest(c.input); }), c.message);
  }
}

TEST(FountainManifestCodec, SigningValueLeavesOutSignaturesAndKeyId) {
  FountainManifestV1 m = sample();
  // RFC 8785 writes every number as the double it reads as: a length above 2^53 is rounded.
  const std::string bytes = fountain_manifest_signing_bytes(m);
  EXPECT_EQ(bytes,
            R"({"content_id":"c1","corpus_kind":"docs","envelope":{"a":[{"y":1,"z":2}],)"
            R"("pubkey_ed25519":"K"},"k_repair":2,"manifest_version":1,"min_viable_symbols":4,)"
            R"("n_source":4,"original_content_length":18446744073709552000,)"
            R"("symbol_hashes":["h0","h1"],"symbol_size":4294967295})");
  // These three members are absent from the signing bytes, so they can be filled in or replaced
  // after the bytes are made without changing them.
  m.signature = "other";
  m.signature_ml_dsa_65 = "other";
  m.pqc_key_id = "other";
  EXPECT_EQ(fountain_manifest_signing_bytes(m), bytes);
}

// One list may mix object and array elements. Symbol bytes are written as a list of numbers, so
// each is range-checked as a u8: 255 passes and 256 is refused, as it is for the retention
// priority. An empty byte list is accepted.
TEST(FountainSymbolCodec, ListRoundTripsAndBoundsItsBytes) {
  const std::string text = R"([{"content_id":"c1","symbol_id":4294967295,"retention_priority":255,)"
                           R"("symbol_bytes":[0,1,255]},["c1",0,0,[]]])";
  const std::vector<FountainSymbolV1> symbols = read_fountain_symbols(text);
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(symbols[0], (FountainSymbolV1{"c1", 4294967295u, 255, {0, 1, 255}}));
  EXPECT_EQ(symbols[1], (FountainSymbolV1{"c1", 0, 0, {}}));
  EXPECT_EQ(read_fountain_symbols(write_fountain_symbols(symbols)), symbols);

  EXPECT_EQ(
      parse_message_of([] {
        read_fountain_symbols(
            R"([{"content_id":"c1","symbol_id":0,"retention_priority":0,"symbol_bytes":[256]}])");
      }),
      "invalid value: integer `256`, expected u8");
  EXPECT_EQ(
      parse_message_of([] {
        read_fountain_symbols(
            R"([{"content_id":"c1","symbol_id":0,"retention_priority":256,"symbol_bytes":[]}])");
      }),
      "invalid value: integer `256`, expected u8");
}

}  // namespace
}  // namespace fenra::codecs
