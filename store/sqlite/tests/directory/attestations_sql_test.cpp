// The attestation statements that serve operations outside the listings: the retraction probe,
// the row-hash re-read, holder claims, the type census, consent revocations, admission depths,
// held trust directions, live consent grants and the post-quantum completion queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sqlite/tests/attestations_test_rows.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"

namespace fenra::store::sqlite::attestation_test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Pair;

class AttestationStatements : public AttestationStoreTest {};

// Each seeded row is a near miss on one condition: another member name, a nested object, a number
// in place of a string, an array at the top, or nesting too deep to read. The probe passes over
// such rows and answers true only when type, attester and referenced id all agree with one row.
TEST_F(AttestationStatements, RetractionProbeMatchesOnlyATopLevelStringReference) {
  seed_rows(
      {{.id = "w-other-member",
        .type = "withdraws",
        .envelope = R"({"withdraws_attestation_id":"t1"})"},
       {.id = "w-nested",
        .type = "withdraws",
        .envelope = R"({"inner":{"references_attestation_id":"t1"}})"},
       {.id = "w-number", .type = "withdraws", .envelope = R"({"references_attestation_id":1})"},
       {.id = "w-array", .type = "withdraws", .envelope = R"(["references_attestation_id"])"},
       // Deeper than the JSON reader's nesting budget: SQLite stores it, the probe cannot read
       // it and passes over it.
       {.id = "w-unreadable",
        .type = "withdraws",
        .envelope = std::string(200, '[') + std::string(200, ']')},
       {.id = "r-match", .type = "recants", .envelope = R"({"references_attestation_id":"t2"})"},
       {.id = "w-other-key",
        .attester = "k-b",
        .type = "withdraws",
        .envelope = R"({"references_attestation_id":"t3"})"}});
  // One probe call and its expected answer. The first three fields are the probe's arguments, and
  // changing one of them is enough to turn a hit into a miss: recants, k-a and t2 hold, while
  // withdraws, k-a and t2 do not.
  struct Case {
    const char* type;
    const char* attester;
    const char* referenced;
    bool holds;
  };
  const Case cases[] = {
      {"withdraws", "k-a", "t1", false},  // only under other members, or unreadable
      {"recants", "k-a", "t2", true},
      {"withdraws", "k-a", "t2", false},  // another kind of retraction
      {"recants", "k-a", "T2", false},    // byte for byte
      {"withdraws", "k-a", "t3", false},  // another attester's
      {"withdraws", "k-b", "t3", true},
  };
  on_writer([&](Connection& db) {
    for (const Case& c : cases) {
      // Names the probed triple in a failure message, since the cases share one EXPECT line.
      SCOPED_TRACE(std::string(c.type) + " " + c.attester + " " + c.referenced);
      EXPECT_EQ(attester_holds_retraction(db, c.type, c.attester, c.referenced), c.holds);
    }
  });
}

// Both lookups take a single attestation id and give nullopt for an id without a row. For the
// depth this keeps "no depth recorded" apart from a recorded number. The depth sits in its own
// table, so it is inserted by hand beside the seeded attestation.
TEST_F(AttestationStatements, RowHashAndAdmissionDepthReadOneRow) {
  seed({.id = "a1"});
  on_writer([](Connection& db) {
    db.execute_batch(
        "INSERT INTO federation_withdraws_admission_depths (attestation_id, depth) VALUES ('a1', "
        "3)");
    EXPECT_EQ(select_attestation_row_hash(db, "a1"), "hash-a1");
    EXPECT_EQ(select_attestation_row_hash(db, "a2"), std::nullopt);
    EXPECT_EQ(select_withdraws_admission_depth(db, "a1"), 3);
    EXPECT_EQ(select_withdraws_admission_depth(db, "a2"), std::nullopt);
  });
}

// A claim drops out only if its own attester withdrew or recanted it. Of the four claims of this
// type, c-c goes because k-c recants it, and c-a1 stays because the withdrawal naming it comes
// from k-b. The claim with another hash is left out by its type.
TEST_F(AttestationStatements, HolderClaimsFoldOutOnlyTheHoldersOwnRetractions) {
  const std::string claim = "holds_bytes:sha256:0123abcd";
  seed_rows({{.id = "c-b", .attester = "k-b", .type = claim, .envelope = R"({"size":2})"},
             {.id = "c-a2", .attester = "k-a", .type = claim, .envelope = R"({"size":1})"},
             {.id = "c-a1", .attester = "k-a", .type = claim, .envelope = R"({"size":3})"},
             {.id = "c-c", .attester = "k-c", .type = claim},
             {.id = "other-type", .type = "holds_bytes:sha256:ffffffff"},
             // k-b's withdrawal of k-a's claim does not count; k-c recants its own.
             {.id = "w-b",
              .attester = "k-b",
              .type = "withdraws",
              .envelope = R"({"references_attestation_id":"c-a1"})"},
             {.id = "r-c",
              .attester = "k-c",
              .type = "recants",
              .envelope = R"({"references_attestation_id":"c-c"})"}});
  on_writer([&](Connection& db) {
    // The pairs are attester and envelope text, grouped by attester. Within k-a, c-a1 (size 3)
    // comes before c-a2 (size 1) although it was stored after it, so the order does not follow
    // insertion.
    EXPECT_THAT(select_holder_claims(db, claim),
                ElementsAre(Pair("k-a", R"({"size":3})"), Pair("k-a", R"({"size":1})"),
                            Pair("k-b", R"({"size":2})")));
  });
}

TEST_F(AttestationStatements, CensusCountsEveryTierByType) {
  // With no attestations the census is an empty list, not a row with a count of zero. This has to
  // run before the seeding below.
  on_writer([](Connection& db) { EXPECT_THAT(select_attestation_type_census(db), IsEmpty()); });
  seed_rows(
      {{.id = "s1", .asserted_at = "2026-01-03T00:00:00+00:00"},
       {.id = "s2", .asserted_at = "2026-01-01T00:00:00+00:00", .tier = "local", .cohort = "self"},
       {.id = "s3", .asserted_at = "2026-01-02T00:00:00+00:00"},
       {.id = "v1", .type = "vouches", .asserted_at = "2026-02-01T00:00:00+00:00"},
       // MIN sorts this text first; the entry still counts and carries the current time.
       {.id = "z1", .type = "zeta", .asserted_at = "0-not-a-time"},
       {.id = "z2", .type = "zeta", .asserted_at = "2026-01-01T00:00:00+00:00"}});
  on_writer([](Connection& db) {
    // Read before the census runs, so that a current time put in place of an unreadable one cannot
    // be earlier than this.
    const base::Instant before = base::Instant::now();
    const std::vector<records::AttestationTypeCensusRow> census =
        select_attestation_type_census(db);
    ASSERT_EQ(census.size(), 3u);
    // The count of 3 includes s2, which is in the local tier. The oldest and newest times come
    // from s2 and s1, so neither depends on the order in which the rows were stored.
    EXPECT_EQ(census[0], (records::AttestationTypeCensusRow{
                             "scores", 3, base::parse_rfc3339("2026-01-01T00:00:00Z"),
                             base::parse_rfc3339("2026-01-03T00:00:00Z")}));
    EXPECT_EQ(census[1].attestation_type, "vouches");
    EXPECT_EQ(census[1].count, 1u);
    EXPECT_EQ(census[2].attestation_type, "zeta");
    EXPECT_EQ(census[2].count, 2u);
    EXPECT_GE(census[2].oldest, before);
    // Only the unreadable end of the range is replaced. As text "2026-01-01..." sorts after
    // "0-not-a-time", so the newest value of zeta is the readable one and is returned as stored.
    EXPECT_EQ(census[2].newest, base::parse_rfc3339("2026-01-01T00:00:00Z"));
  });
}

TEST_F(AttestationStatements, ConsentRevocationsListRuledWithdrawalsAndRevokedStates) {
  // The LIKE pattern ends in a wildcard, so a longer dimension such as
  // consent:state:revoked:analyze counts as revoked too. Without a lower time bound the statement
  // has no parameter in its tail.
  EXPECT_THAT(consent_revocations_sql(false),
              EndsWith("LIKE 'consent:state:revoked%') ORDER BY asserted_at DESC"));
  // The time condition stands after the closing parenthesis, so it narrows the ruled withdrawals
  // and the revoked states alike. If it stood inside, it would bind to the last alternative only.
  EXPECT_THAT(consent_revocations_sql(true),
              EndsWith("%') AND asserted_at >= ?1 ORDER BY asserted_at DESC"));
  // Withdrawals under rules 2 and 4 are listed; those under rule 1 or with no rule are not. The
  // revoked state needs no rule and is listed from the local tier as well, while the granted state
  // is left out.
  seed_rows(
      {{.id = "rule-2", .type = "withdraws", .asserted_at = "2026-01-02T00:00:00+00:00", .rule = 2},
       {.id = "rule-4", .type = "withdraws", .asserted_at = "2026-01-04T00:00:00+00:00", .rule = 4},
       {.id = "rule-1", .type = "withdraws", .rule = 1},
       {.id = "rule-none", .type = "withdraws"},
       {.id = "revoked-local",
        .asserted_at = "2026-01-03T00:00:00+00:00",
        .envelope = R"({"dimension":"consent:state:revoked:analyze"})",
        .tier = "local",
        .cohort = "self"},
       {.id = "granted", .envelope = R"({"dimension":"consent:state:granted"})"}});
  // Results come newest first: 4, 3 and 2 January. With the bound at 3 January, revoked-local sits
  // exactly on it and stays. As text that needs the bound written with "+00:00" like the stored
  // value, because a "Z" would sort after the "+" and lose the equal row.
  on_writer([](Connection& db) {
    EXPECT_THAT(ids_of(select_consent_revocations(db, std::nullopt)),
                ElementsAre("rule-4", "revoked-local", "rule-2"));
    // At or after the instant, compared as stored text.
    EXPECT_THAT(ids_of(select_consent_revocations(db, base::parse_rfc3339("2026-01-03T00:00:00Z"))),
                ElementsAre("rule-4", "revoked-local"));
  });
}

TEST_F(AttestationStatements, TrustDirectionsHeldAmongTheGivenIds) {
  on_writer([](Connection& db) {
    db.execute_batch(
        "INSERT INTO federation_trust_direction_held (attestation_id) VALUES ('b'), ('a'), "
        "('z')");
    // The answer is the overlap of the asked ids and the held ones, in id order rather than the
    // order asked. Here b is held but not asked for, q is asked for but not held, and the id with
    // a quote shows that such text does not break the statement.
    EXPECT_THAT(select_trust_direction_held_among(db, {"z", "a", "q", "it's"}),
                ElementsAre("a", "z"));
    // No ids: no statement runs, so even a missing table cannot fail it.
    db.execute_batch("DROP TABLE federation_trust_direction_held");
    EXPECT_THAT(select_trust_direction_held_among(db, {}), IsEmpty());
  });
}

// The two tables are filled differently to tell the queries apart. Grants by an author follow
// consent_peer_set, where g2 appears; grants for a key follow consent_peer_set_for, where it does
// not. So k-c gets g1 alone, although the first table names k-c for all three grants.
TEST_F(AttestationStatements, LiveConsentGrantsAreTheRowsAPeerSetRestsOn) {
  seed_rows({{.id = "g1", .asserted_at = "2026-01-01T00:00:00+00:00"},
             {.id = "g2", .asserted_at = "2026-01-02T00:00:00+00:00"},
             {.id = "g3", .attester = "k-b"},
             {.id = "no-peer-set"}});
  on_writer([](Connection& db) {
    db.execute_batch(
        "INSERT INTO consent_peer_set (node_key_id, for_key_id, peer_key_id, "
        "source_attestation_id, asserted_at) VALUES ('n', 'k-c', 'p1', 'g1', 't'), ('n', 'k-c', "
        "'p2', 'g2', 't'), ('n', 'k-c', 'p3', 'g3', 't');"
        "INSERT INTO consent_peer_set_for (author_key_id, for_key_id, peer_key_id, "
        "source_attestation_id, asserted_at) VALUES ('k-a', 'k-c', 'p1', 'g1', 't'), ('k-b', "
        "'k-b', 'p1', 'g3', 't');");
    // Newest first. The row no-peer-set is also k-a's but no peer set names it as a source, and g3
    // belongs to k-b.
    EXPECT_THAT(ids_of(select_live_consent_grants_by(db, "k-a")), ElementsAre("g2", "g1"));
    EXPECT_THAT(ids_of(select_live_consent_grants_for(db, "k-c")), ElementsAre("g1"));
    EXPECT_THAT(ids_of(select_live_consent_grants_for(db, "k-a")), IsEmpty());
  });
}

// A row is pending while its pqc_completed_at is null. The later row p2 is stored first, so the
// expected p1, p2 order has to come from asserted_at. The row named done keeps the default
// completion time and is not listed.
TEST_F(AttestationStatements, HybridPendingRowsOldestFirst) {
  seed_rows(
      {{.id = "p2", .asserted_at = "2026-01-02T00:00:00+00:00", .pqc_completed_at = std::nullopt},
       {.id = "p1",
        .asserted_at = "2026-01-01T00:00:00+00:00",
        .envelope = R"({"e":1})",
        .pqc_completed_at = std::nullopt},
       {.id = "done"}});
  on_writer([](Connection& db) {
    EXPECT_THAT(select_hybrid_pending_attestations(db, 10),
                ElementsAre(PendingAttestationRow{"p1", R"({"e":1})", "sig"},
                            PendingAttestationRow{"p2", R"({"dimension":"d"})", "sig"}));
    EXPECT_EQ(select_hybrid_pending_attestations(db, 1).size(), 1u);
  });
}

}  // namespace
}  // namespace fenra::store::sqlite::attestation_test
