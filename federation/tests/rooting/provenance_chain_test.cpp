// The chain walk over a directory of bare records (it checks nothing, so no real keys are
// needed): where it stops and why, how many reads it makes, the link it builds from a record,
// the refusals' tokens and renderings, and the chain's text form.

#include "fenra/federation/rooting/provenance_chain.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "federation/tests/rooting/rooting_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/provenance.hpp"

namespace fenra::federation::rooting {
namespace {

using testing::bare_record;
using testing::KeysDirectory;

// Runs the chain walk over small in-memory directories and checks what comes back, which is either
// a chain of links or a typed refusal. The tests fill a KeysDirectory, start the walk at one key
// id and inspect the outcome; the case table and the failure test also read the directory's lookup
// counter, so an extra read fails them even when the result is right. That counter is never reset,
// so every walk gets a directory of its own. The remaining tests call the steward check, the link
// builder, the refusals' text methods and the codec directly.
std::string id(int i) { return "k" + std::to_string(i); }

// k0 signed by k1 ... signed by k{n-1}, which signs itself as a steward.
void add_line(KeysDirectory& directory, int n) {
  // For n = 3 this adds k0 signed by k1 and k1 signed by k2, and the line below closes the chain
  // with k2 signed by itself. With n = 1 the loop adds nothing. n must be at least 1, since 0
  // would add a record named "k-1".
  for (int i = 0; i + 1 < n; ++i) directory.add(bare_record(id(i), id(i + 1)));
  directory.add(bare_record(id(n - 1), id(n - 1), "steward"));
}

TEST(ProvenanceChainWalk, StopsWhereThePartSays) {
  struct Case {
    const char* name;
    std::function<void(KeysDirectory&)> fill;
    std::string key_id;
    std::optional<RootingRejection> refused;  // none: a chain
    // Compared for refused cases too, so it pins how early a walk gives up as well as how far it
    // goes.
    int lookups;
    // Refused cases leave this at 0; it is read only when a chain is expected.
    std::size_t links = 0;
  };
  const Case cases[] = {
      {"self-signed", [](KeysDirectory& d) { d.add(bare_record("a", "a", "steward")); }, "a",
       std::nullopt, 1, 1},
      {"two hops",
       [](KeysDirectory& d) {
         // Three records and three reads: root names itself as signer, which ends the walk without
         // a fourth read.
         d.add(bare_record("a", "b"));
         d.add(bare_record("b", "root"));
         d.add(bare_record("root", "root", "accord_holder"));
       },
       "a", std::nullopt, 3, 3},
      {"unknown", [](KeysDirectory&) {}, "ghost", UnknownKeyId{"ghost"}, 1},
      {"empty key id", [](KeysDirectory& d) { d.add(bare_record("a", "a")); }, "", UnknownKeyId{""},
       1},
      {"missing signer", [](KeysDirectory& d) { d.add(bare_record("a", "b")); }, "a",
       BrokenProvenanceLink{"a", "b"}, 2},
      {"missing signer further up",
       [](KeysDirectory& d) {
         // a and b are found and the third read, for c, finds nothing. The refusal names the last
         // record found and its absent signer, not the key the walk started from.
         d.add(bare_record("a", "b"));
         d.add(bare_record("b", "c"));
       },
       "a", BrokenProvenanceLink{"b", "c"}, 3},
      {"cycle",
       [](KeysDirectory& d) {
         // After a and b are read, b's signer is a key already on the chain, so the refusal comes
         // without a third read.
         d.add(bare_record("a", "b"));
         d.add(bare_record("b", "a"));
       },
       "a", CycleDetected{"a"}, 2},
      {"cycle entered midway",
       [](KeysDirectory& d) {
         // The loop does not contain the starting key. The refusal names b, the first key to come
         // round again, rather than a.
         d.add(bare_record("a", "b"));
         d.add(bare_record("b", "c"));
         d.add(bare_record("c", "b"));
       },
       "a", CycleDetected{"b"}, 3},
      // Letter case matters: "A" is another key, looked up next.
      {"case differs",
       [](KeysDirectory& d) {
         d.add(bare_record("a", "A"));
         d.add(bare_record("A", "A", "steward"));
       },
       "a", std::nullopt, 2, 2},
      {"64 links", [](KeysDirectory& d) { add_line(d, 64); }, "k0", std::nullopt, 64, 64},
      {"65 links", [](KeysDirectory& d) { add_line(d, 65); }, "k0", OverDepth{64}, 64},
      {"cycle through 64",
       [](KeysDirectory& d) {
         // The modulo makes k63 name k0 as its signer, closing a loop of 64 records. Both limits
         // are met after the 64th read, and the expected answer is the depth refusal, so depth has
         // to be tested before repetition.
         for (int i = 0; i < 64; ++i) d.add(bare_record(id(i), id((i + 1) % 64)));
       },
       "k0", OverDepth{64}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeysDirectory directory;
    c.fill(directory);
    const ChainOutcome outcome = provenance_chain(directory, c.key_id);
    // Placed before the branch so that it covers refusals and chains alike.
    EXPECT_EQ(directory.lookups, c.lookups);
    if (c.refused) {
      // Fatal on purpose: std::get on the wrong alternative would throw instead of giving a
      // readable failure.
      ASSERT_TRUE(std::holds_alternative<RootingRejection>(outcome));
      EXPECT_EQ(std::get<RootingRejection>(outcome), *c.refused);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<records::ProvenanceChain>(outcome));
    const auto& chain = std::get<records::ProvenanceChain>(outcome);
    EXPECT_EQ(chain.key_id, c.key_id);
    ASSERT_EQ(chain.chain.size(), c.links);
    // Holds for the whole table because every case that expects a chain ends in a steward or
    // accord_holder record.
    EXPECT_TRUE(chain.terminates_at_steward_bootstrap);
    for (std::size_t i = 0; i < chain.chain.size(); ++i) {
      // Only the last link may be self-signed, because a self-signed record ends the walk.
      EXPECT_EQ(chain.chain[i].is_self_signed, i + 1 == chain.chain.size());
      // The last link has no successor, so reading chain[i + 1] there would run past the end.
      if (i + 1 < chain.chain.size()) {
        EXPECT_EQ(chain.chain[i + 1].key_id, chain.chain[i].scrub_key_id);
      }
    }
  }
}

TEST(ProvenanceChainWalk, DirectoryFailureOnAnyLookupDropsTheLinks) {
  KeysDirectory directory;
  add_line(directory, 5);
  // The directory counts a lookup before comparing it with this number, so k0 and k1 are read and
  // the read of k2 throws.
  directory.fail_at_lookup = 3;
  const ChainOutcome outcome = provenance_chain(directory, "k0");
  ASSERT_TRUE(std::holds_alternative<RootingRejection>(outcome));
  const auto* failed = std::get<RootingRejection>(outcome).get_if<DirectoryError>();
  ASSERT_NE(failed, nullptr);
  // The expected text is taken from an error built the same way, so the test does not depend on
  // how FederationError words its message.
  EXPECT_EQ(failed->detail, records::FederationError::backend("disk on fire").what());
  // The count stays at the failing read: the walk neither retries nor goes on.
  EXPECT_EQ(directory.lookups, 3);
}

TEST(ProvenanceChainWalk, StewardBootstrapIsAnExactCommaItem) {
  // Items are split at commas and compared whole, without trimming or case folding. "node,
  // steward" yields " steward" with a leading blank, which is not a match, and "stewards" shows
  // that a prefix is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"steward", true},
      {"accord_holder", true},
      {"node,steward", true},
      {"infra:serve,accord_holder,x", true},
      {"node", false},
      {"node, steward", false},
      {"steward ", false},
      {"Steward", false},
      {"", false},
      {"stewards", false},
  };
  for (const auto& [identity_type, expected] : cases) {
    SCOPED_TRACE(identity_type);
    EXPECT_EQ(is_steward_bootstrap(identity_type), expected);
    KeysDirectory directory;
    directory.add(bare_record("a", "a", identity_type));
    // The same answer must reach the chain. The record signs itself, so the walk gives one link
    // whatever the role, and a role that is no steward clears the flag instead of causing a
    // refusal.
    EXPECT_EQ(std::get<records::ProvenanceChain>(provenance_chain(directory, "a"))
                  .terminates_at_steward_bootstrap,
              expected);
  }
}

TEST(ProvenanceChainWalk, LinkCopiesTheRecordAndWritesItsSigningTime) {
  records::KeyRecord record = bare_record("a", "A");
  const std::pair<const char*, const char*> times[] = {
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07+00:00"},
      {"2026-03-04T05:06:07.250Z", "2026-03-04T05:06:07.250+00:00"},
      {"2026-03-04T05:06:07.000250Z", "2026-03-04T05:06:07.000250+00:00"},
      {"2026-03-04T05:06:07.000000250Z", "2026-03-04T05:06:07.000000250+00:00"},
      {"2026-03-04T07:06:07+02:00", "2026-03-04T05:06:07+00:00"},
  };
  for (const auto& [stored, written] : times) {
    // bare_record leaves the signing time unset, so each round puts in its own before building the
    // link.
    record.scrub_timestamp = base::parse_rfc3339(stored);
    // The fraction is written with 0, 3, 6 or 9 digits, as many as the value needs, and the offset
    // is always UTC: 07:06:07+02:00 comes out as 05:06:07+00:00.
    EXPECT_EQ(provenance_link(record).scrub_timestamp, written);
  }
  const records::ProvenanceLink link = provenance_link(record);
  EXPECT_FALSE(link.is_self_signed);  // "A" is not "a"
  EXPECT_EQ(link.scrub_key_id, "A");
  EXPECT_EQ(link.identity_ref, "ref-a");
  // bare_record sets neither post-quantum field, and the link must keep both absent rather than
  // turn them into empty text.
  EXPECT_FALSE(link.pubkey_ml_dsa_65_base64 || link.scrub_signature_pqc);
}

TEST(RootingRejection, TokensNamesAndRenderings) {
  struct Case {
    RootingRejection rejection;
    const char* kind;
    const char* render;
  };
  const Case cases[] = {
      {UnknownKeyId{"k"}, "rooting_unknown_key_id", R"(UnknownKeyId { key_id: "k" })"},
      {PubkeyMismatch{"k", "c", "d"}, "rooting_pubkey_mismatch",
       R"(PubkeyMismatch { key_id: "k", claimed_pubkey_ed25519_base64: "c", directory_pubkey_ed25519_base64: "d" })"},
      {BrokenProvenanceLink{"a", "b"}, "rooting_broken_provenance_link",
       R"(BrokenProvenanceLink { key_id: "a", missing_parent_key_id: "b" })"},
      {UnsignedProvenanceLink{"a", "b", "said \"no\"\n\\"}, "rooting_unsigned_provenance_link",
       R"(UnsignedProvenanceLink { key_id: "a", signed_by_key_id: "b", detail: "said \"no\"\n\\" })"},
      {NotRootedAtSteward{"t", "node"}, "rooting_not_rooted_at_steward",
       R"(NotRootedAtSteward { key_id: "t", identity_type: "node" })"},
      {TerminusNotInAnchor{"t", "p="}, "rooting_terminus_not_in_anchor",
       R"(TerminusNotInAnchor { key_id: "t", terminus_pubkey_ed25519_base64: "p=" })"},
      {CycleDetected{"a"}, "rooting_cycle_detected", R"(CycleDetected { key_id: "a" })"},
      {OverDepth{64}, "rooting_over_depth", "OverDepth { max_depth: 64 }"},
      {DirectoryError{std::string("x\ty\x01", 4)}, "rooting_directory_error",
       R"(DirectoryError { detail: "x\ty\u{1}" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.render);
    EXPECT_EQ(c.rejection.kind(), c.kind);
    EXPECT_EQ(c.rejection.render(), c.render);
  }
}

TEST(ProvenanceChainText, WritesTheRootingOrderAndReadsBack) {
  records::KeyRecord record = bare_record("a", "a", "steward");
  // Members are given out of order and the number has a trailing zero. The text below expects them
  // sorted as a, m, z, with 1.50 kept digit for digit.
  record.registration_envelope = base::json::parse(R"({"z":1.50,"a":"é","m":null})");
  record.scrub_timestamp = base::parse_rfc3339("2026-03-04T05:06:07Z");
  KeysDirectory directory;
  // The directory stores a copy, so the record has to be complete before it is added.
  directory.add(record);
  records::ProvenanceChain chain =
      std::get<records::ProvenanceChain>(provenance_chain(directory, "a"));
  // Without a post-quantum key or signature: ten keys, neither of those two written.
  const std::string ten =
      R"({"key_id":"a","chain":[{"key_id":"a","pubkey_ed25519_base64":"ed-a",)"
      R"("identity_type":"steward","identity_ref":"ref-a","original_content_hash":"hash",)"
      R"("registration_envelope":{"a":"é","m":null,"z":1.50},"scrub_signature_classical":"sig",)"
      R"("scrub_key_id":"a","scrub_timestamp":"2026-03-04T05:06:07+00:00","is_self_signed":true}],)"
      R"("terminates_at_steward_bootstrap":true})";
  EXPECT_EQ(codecs::write_provenance_chain_text(chain), ten);
  EXPECT_EQ(codecs::decode_provenance_chain(codecs::encode_provenance_chain(chain)), chain);
  // Starts from the text this time: parsing, decoding and writing again must give back the same
  // bytes.
  EXPECT_EQ(
      codecs::write_provenance_chain_text(codecs::decode_provenance_chain(base::json::parse(ten))),
      ten);

  chain.chain[0].pubkey_ml_dsa_65_base64 = "pq";
  chain.chain[0].scrub_signature_pqc = "";  // empty text is present, not absent
  // A null envelope is a value too, so its member must still be written.
  chain.chain[0].registration_envelope = base::json::Value(nullptr);
  const std::string twelve = codecs::write_provenance_chain_text(chain);
  // Searching for neighbouring members pins where the optional key goes: right after the Ed25519
  // key and before identity_type.
  EXPECT_NE(twelve.find(R"("pubkey_ed25519_base64":"ed-a","pubkey_ml_dsa_65_base64":"pq",)"
                        R"("identity_type")"),
            std::string::npos);
  EXPECT_NE(twelve.find(R"("registration_envelope":null,"scrub_signature_classical":"sig",)"
                        R"("scrub_signature_pqc":"","scrub_key_id")"),
            std::string::npos);
  // Equality here requires the empty signature to come back as present and the envelope as null.
  EXPECT_EQ(codecs::decode_provenance_chain(codecs::encode_provenance_chain(chain)), chain);

  // No links: an empty array.
  EXPECT_EQ(codecs::write_provenance_chain_text({"x", {}, false}),
            R"({"key_id":"x","chain":[],"terminates_at_steward_bootstrap":false})");
}

}  // namespace
}  // namespace fenra::federation::rooting
