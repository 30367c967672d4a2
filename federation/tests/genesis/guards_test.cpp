/*
 * Exercises the rules that protect baked genesis delegation rows: who may write under their ids,
 * how a row is recognised as baked, which ids may be purged, and when one row may replace another.
 * The fixture installs a seed made from test documents, and the tests then edit copies of its rows
 * to see which guard still accepts them. Guards that refuse by throwing are run through refusal(),
 * which turns the outcome into text, while the comparisons return plain values. Comparisons with a
 * stored row need the stored form, so rows pass through normalize_genesis_row first.
 */
#include "fenra/federation/genesis/guards.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::genesis {
namespace {

using test::SeedDocuments;

// Built once and shared by the tests in this file. It is const, so a test that needs a different
// row or bundle must copy it first.
const SeedDocuments& documents() {
  static const SeedDocuments docs;
  return docs;
}

class GenesisGuards : public ::testing::Test {
 protected:
  const SeedDocuments& docs = documents();
  // Members are initialised in declaration order, so docs has to stay above seed, which reads it.
  accord::ScopedAccordSeed seed{docs.accord_holder_seed_json(), docs.canonical_seed_json()};
  base::Instant now = base::parse_rfc3339("2026-04-05T00:00:00Z");

  // Returns a copy that the caller may edit. Index 0 is the charter, 1 the server's grant and 2
  // the lifecycle row; an index past the end throws from at().
  records::Attestation baked(std::size_t i = 0) const {
    return docs.bundle.attestations.at(i).attestation;
  }
};

// Gives "token | text" for a FederationError and "passed" when nothing is thrown. An exception of
// another type is not caught and fails the test.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const records::FederationError& e) {
    return std::string(e.kind_token()) + " | " + e.what();
  }
  return "passed";
}

TEST_F(GenesisGuards, ReservedIdsAreTakenOnlyByASeatedHolderAtFederationTier) {
  struct Case {
    const char* name;
    std::string id;
    std::string attester;
    std::string scope;
    std::string expected;
  };
  const std::string reserved_prefix =
      "federation_genesis_attestation_reserved | attestation_id \"genesis-charter\" is a baked "
      "genesis delegation row and is reserved: it is installed by the genesis ceremony, never "
      "by an ordinary write — this one's ";
  // Both conditions have to hold for a reserved id: A1 is refused at family tier, and k-x is
  // refused at federation tier. The row under "row-1" fails both and still passes, because its id
  // is not reserved. The grant id is derived from the server key, so the reserved set follows the
  // seed.
  const std::vector<Case> cases = {
      {"holder at federation", "genesis-charter", "A1", "federation", "passed"},
      {"holder at family tier", "genesis-charter", "A1", "family",
       reserved_prefix +
           "tier is family — the genesis delegation plane is federation-tier, and a local-tier "
           "row under this id would take the primary key the ceremony needs (attesting key "
           "\"A1\")"},
      {"stranger at federation", "genesis-charter", "k-x", "federation",
       reserved_prefix +
           "attesting_key_id is not a seated accord holder on this node's roster — these ids "
           "are installed by the genesis ceremony, and the ceremony is the accord holders "
           "(attesting key \"k-x\")"},
      {"unbaked id", "row-1", "k-x", "self", "passed"},
      {"grant id of the seed's server", genesis_grant_id(test::kServerKeyId), "k-x", "federation",
       "federation_genesis_attestation_reserved"},
  };
  for (const Case& c : cases) {
    records::Attestation row = baked();
    row.attestation_id = c.id;
    row.attesting_key_id = c.attester;
    row.cohort_scope = c.scope;
    const std::string got = refusal([&] { check_genesis_attestation_reserved(row); });
    // Compares as many characters as the expected text has, which lets the last case pin the error
    // token and leave the wording open.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

TEST_F(GenesisGuards, BakedRowsAreRecognisedByCanonicalEnvelopeAndFourColumns) {
  records::Attestation row = baked();
  // Another member order and number spelling: the same canonical bytes.
  base::json::Object reordered;
  // Rebuilds the envelope with its top-level members in reverse order. JCS sorts members, so the
  // canonical form is unchanged although the object is laid out differently.
  const auto& members = row.attestation_envelope.as_object().members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    reordered.push_back(it->first, it->second);
  }
  row.attestation_envelope = base::json::Value(std::move(reordered));
  // The signature column and the row hash are set to junk to show that recognition does not look
  // at them. It is therefore no proof that a row is signed or equal to the bake.
  row.scrub_signature_classical = "other";
  row.persist_row_hash = "other";
  EXPECT_TRUE(is_genesis_attestation(row));

  const std::vector<std::pair<const char*, std::function<void(records::Attestation&)>>> edits = {
      {"envelope value", [](records::Attestation& r) {
         r.attestation_envelope.as_object().set("scope", base::json::Value("x"));
       }},
      {"attesting key", [](records::Attestation& r) { r.attesting_key_id = "B1"; }},
      {"attested key", [](records::Attestation& r) { r.attested_key_id = "B1"; }},
      {"type", [](records::Attestation& r) { r.attestation_type = "scores"; }},
  };
  for (const auto& [name, edit] : edits) {
    // A fresh copy for each edit shows that a single differing field is enough to lose
    // recognition.
    records::Attestation changed = baked();
    edit(changed);
    EXPECT_FALSE(is_genesis_attestation(changed)) << name;
  }
}

TEST_F(GenesisGuards, PurgeDoorTakesOnlyBakedOrPresentedIds) {
  // The empty optional means that no bundle is presented, so the ids in this build's seed are the
  // only ones accepted.
  EXPECT_EQ(refusal([] { require_baked_attestation("genesis-lifecycle", std::nullopt); }),
            "passed");
  const std::string denied = refusal([] { require_baked_attestation("row-9", std::nullopt); });
  EXPECT_NE(denied.find("refusing to purge attestation row-9 through the genesis re-bake door"),
            std::string::npos);
  // The refusal lists the accepted ids in byte order: charter, then grant, then lifecycle.
  EXPECT_NE(denied.find("[\"genesis-charter\", \"genesis-grant:" +
                        std::string(test::kServerKeyId) + "\", \"genesis-lifecycle\"]"),
            std::string::npos)
      << denied;
  records::GenesisBundle presented = docs.bundle;
  // Renaming a row in the presented bundle makes "row-9" acceptable, the same id that was refused
  // a moment ago without a bundle.
  presented.attestations.front().attestation.attestation_id = "row-9";
  EXPECT_EQ(refusal([&] { require_baked_attestation("row-9", presented); }), "passed");
}

TEST_F(GenesisGuards, StoredRowMatchesTheBakeOnlyWithEveryColumn) {
  const records::Attestation stored = normalize_genesis_row(baked());
  EXPECT_TRUE(matches_baked_artifact(stored, baked()));
  records::Attestation cosigned = stored;
  // An added co-signature lies outside the signed envelope, so the content hash stays the same.
  // Comparing that hash alone would miss the change; the full column comparison catches it, while
  // the envelope comparison rightly still holds.
  cosigned.additional_scrubs.push_back({"C1", "sig", std::string("pq"), std::nullopt});
  EXPECT_EQ(cosigned.original_content_hash, baked().original_content_hash);
  EXPECT_FALSE(matches_baked_artifact(cosigned, baked()));
  EXPECT_TRUE(genesis_envelopes_equal(cosigned, baked()));
}

TEST_F(GenesisGuards, SupersedesOnlyByAStrictlyLaterShapedRow) {
  const records::Attestation a = normalize_genesis_row(baked(0));
  records::Attestation later = a;
  EXPECT_FALSE(genesis_row_supersedes(a, a, now));  // same instant, both directions
  // The raw bake is not stored form; against its normalized form it is the same row.
  EXPECT_FALSE(genesis_row_supersedes_normalized(baked(0), baked(0), now));
  // The instant is held twice, in the column and in the signed envelope, and both must move
  // together or the row no longer mirrors what it signs. One second on from the baked
  // 00:00:00.123456 gives 00:00:01.123456.
  later.asserted_at.seconds += 1;
  later.attestation_envelope.as_object().set("asserted_at",
                                              base::json::Value("2026-04-02T00:00:01.123456+00:00"));
  later = normalize_genesis_row(later);
  EXPECT_TRUE(genesis_row_supersedes(later, a, now));
  EXPECT_FALSE(genesis_row_supersedes(a, later, now));
  later = a;
  // A row that fails the shape check is superseded by any shaped row.
  later.attestation_envelope.as_object().set("asserted_at", base::json::Value("garbage"));
  EXPECT_TRUE(genesis_row_supersedes(a, later, now));
  // The relation is one-sided: the shaped row replaces the unshaped one, but not the other way
  // round, so two nodes cannot keep swapping them.
  EXPECT_FALSE(genesis_row_supersedes(later, a, now));
}

TEST_F(GenesisGuards, ReplacementRowMustBeShaped) {
  EXPECT_EQ(refusal([&] { check_genesis_replacement_row(baked(1), now); }), "passed");
  records::Attestation unshaped = baked(1);
  unshaped.attested_key_id = "elsewhere";  // no longer the signed row mirror
  const std::string got = refusal([&] { check_genesis_replacement_row(unshaped, now); });
  EXPECT_NE(got.find("replacement row genesis-grant:"), std::string::npos) << got;
  EXPECT_NE(got.find("is not v31-shaped: "), std::string::npos) << got;
  // Asserted beyond the skew tolerance ahead of now.
  const base::Instant early = base::parse_rfc3339("2026-04-01T00:00:00Z");
  // The row is asserted on 2 April just after midnight, which is about a day ahead of the instant
  // used here.
  EXPECT_NE(refusal([&] { check_genesis_replacement_row(baked(1), early); }), "passed");
}

TEST_F(GenesisGuards, WriteClassOfAnAttestation) {
  records::Attestation row = baked(2);
  // A baked id gives class 2 whatever the content says. Once the id is changed below, the
  // dimension decides: the accord:lifecycle:v1 and objection:x rows give 1.
  EXPECT_EQ(genesis_write_class(row), 2);
  row.attestation_id = "row-1";
  EXPECT_EQ(genesis_write_class(row), 1);  // dimension accord:lifecycle:v1
  row.attestation_envelope.as_object().set("dimension", base::json::Value("objection:x"));
  EXPECT_EQ(genesis_write_class(row), 1);
  row.attestation_envelope.as_object().set("dimension", base::json::Value("trust:x"));
  row.attestation_type = "accord:fire";
  // The type "accord:fire" does not raise the class; with the dimension trust:x the row is an
  // ordinary write.
  EXPECT_EQ(genesis_write_class(row), 0);
}

}  // namespace
}  // namespace fenra::federation::genesis
