/*
 * Tests a bundle whose single attestations list carries two kinds of content: delegation rows
 * first, then family and community records. The reader splits that list into two members of the
 * bundle, and the writer joins them again in text with sorted keys. Small helpers build element
 * texts and wrap them in a bundle, so each case varies only the list. Refusals are compared by
 * message, and those about an element name its index.
 */
#include "fenra/codecs/genesis_bundle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::GenesisBundle;

// Element texts built by the records' own writers, so the test pins the bundle's rules only.
std::string row_text(const std::string& id) {
  // Only the id is set, which is enough to tell elements apart after the split; the other members
  // keep their defaults and must still survive the round trip.
  records::SignedAttestation row;
  row.attestation.attestation_id = id;
  return json::write_compact(signed_attestation_value(row));
}
std::string family_text(const std::string& id) {
  records::SignedFamily family;
  family.family.family_key_id = id;
  return json::write_compact(signed_family_value(family));
}
std::string community_text(const std::string& id) {
  records::SignedCommunity community;
  community.community.community_key_id = id;
  return json::write_compact(signed_community_value(community));
}

// The argument is pasted between the brackets as it stands, so it may be empty, a comma-separated
// list or a malformed element. The members named extra and x are unknown to the reader and show
// that it skips such members, both in an authorization and at the top level.
std::string bundle_text(const std::string& attestations) {
  return R"({"version":2,"family_key_id":"fam","holders":[],"serve_nodes":[],)"
         R"("consensus_protocol":"quorum:2/3","attestations":[)" +
         attestations +
         R"(],"authorizations":[{"holder_key_id":"h","signature_classical":"c",)"
         R"("signature_pqc":"p","extra":1}],"produced_at":"2024-05-01T10:00:00Z","x":null})";
}

std::string message_of(const std::string& text) {
  return test_support::parse_message_of([&] { read_genesis_bundle_text(text); });
}

TEST(GenesisBundleCodec, SplitsRowsFromRosterRecordsAndWritesBackSorted) {
  const GenesisBundle bundle = read_genesis_bundle_text(
      bundle_text(row_text("a1") + "," + row_text("a2") + "," + family_text("f") + "," +
                  community_text("c") + "," + family_text("g")));
  EXPECT_EQ(bundle.version, 2u);
  ASSERT_EQ(bundle.attestations.size(), 2u);
  EXPECT_EQ(bundle.attestations[1].attestation.attestation_id, "a2");
  // The roster keeps the order of the text across both kinds: f, c, g. Each entry is a variant,
  // and std::get throws if an element was decoded as the other kind.
  ASSERT_EQ(bundle.roster_records.size(), 3u);
  EXPECT_EQ(std::get<records::SignedFamily>(bundle.roster_records[0]).family.family_key_id, "f");
  EXPECT_EQ(std::get<records::SignedCommunity>(bundle.roster_records[1]).community.community_key_id,
            "c");
  ASSERT_EQ(bundle.authorizations.size(), 1u);
  EXPECT_EQ(bundle.authorizations[0].signature_pqc, "p");
  EXPECT_EQ(bundle.produced_at, "2024-05-01T10:00:00Z");

  const std::string written = write_genesis_bundle(bundle);
  // Parsing the text and writing it sorted must change nothing, which proves the key order at
  // every depth, not just for the first key checked below.
  EXPECT_EQ(written, json::write_compact_sorted(json::parse(written)));
  EXPECT_EQ(written.rfind(R"({"attestations":[)", 0), 0u);
  EXPECT_EQ(read_genesis_bundle_text(written), bundle);
}

TEST(GenesisBundleCodec, ArrayFormWithEmptyListsIsAnEmptyBundle) {
  const GenesisBundle bundle =
      read_genesis_bundle_text(R"([0,"fam",[],[],"quorum:1/1",[],[],"2024-05-01T10:00:00Z"])");
  EXPECT_TRUE(bundle.holders.empty());
  EXPECT_TRUE(bundle.attestations.empty());
  EXPECT_TRUE(bundle.roster_records.empty());
  EXPECT_EQ(read_genesis_bundle_text(write_genesis_bundle(bundle)), bundle);
}

TEST(GenesisBundleCodec, ElementRulesNameThePosition) {
  const std::string not_one =
      ": an element is exactly one of a delegation row (`attestation`), a family record "
      "(`family`) or a community record (`community`)";
  struct Case {
    std::string attestations;
    std::string message;
  };
  // The index counts places in the whole list, not within one kind: with a row, a family and a
  // row, the late row is number 2. An element's kind is chosen by which of the three keys it has,
  // so none, two or a non-object are refused alike, before any decoding.
  const Case cases[] = {
      {row_text("a") + "," + family_text("f") + "," + row_text("b"),
       "bundle attestations[2]: a delegation row follows a roster record; the roster records "
       "(family, community) come after every row"},
      {"{}", "bundle attestations[0]" + not_one},
      {row_text("a") + R"(,"text")", "bundle attestations[1]" + not_one},
      {R"({"family":{},"community":{}})", "bundle attestations[0]" + not_one},
      {R"({"note":1})", "bundle attestations[0]" + not_one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attestations);
    EXPECT_EQ(message_of(bundle_text(c.attestations)), c.message);
  }
  // An element that fails to decode carries the decoder's message after its position.
  const std::string bad = message_of(bundle_text(R"({"attestation":7})"));
  // The key attestation marks this element as a row, so it passes the kind check and fails only in
  // the row decoder. The decoder's own wording is left open; just the prefix and some text after
  // it are required.
  EXPECT_EQ(bad.rfind("bundle attestations[0]: ", 0), 0u) << bad;
  EXPECT_GT(bad.size(), std::string("bundle attestations[0]: ").size());
}

TEST(GenesisBundleCodec, FrameworkRefusals) {
  // The explicit std::string around each literal gives the braced list one element type; a bare
  // literal beside the bundle_text result would not compile.
  for (const std::string& text : {
           std::string(R"([0,"fam",[],[],"q",[],[]])"),  // seven values
           std::string(R"({"version":-1,"family_key_id":"f","holders":[],"serve_nodes":[],)"
                       R"("consensus_protocol":"q","attestations":[],"authorizations":[],)"
                       R"("produced_at":"t"})"),
           std::string(R"({"version":4294967296,"family_key_id":"f","holders":[],)"
                       R"("serve_nodes":[],"consensus_protocol":"q","attestations":[],)"
                       R"("authorizations":[],"produced_at":"t"})"),
           bundle_text("") + " x",
           std::string(R"({"version":1,"family_key_id":"f"})"),
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(message_of(text).empty());
  }
  EXPECT_EQ(message_of(R"({"version":1,"family_key_id":"f","holders":[],"serve_nodes":[],)"
                       R"("consensus_protocol":"q","attestations":[],"authorizations":[]})"),
            "missing field `produced_at`");
}

}  // namespace
}  // namespace fenra::codecs
