// The attestation listings of the SQLite directory: per-key reads, references, the paged walks,
// widening candidates, expiry, content binding, subject revocations and their error texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "store/sqlite/tests/attestations_test_rows.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"

namespace fenra::store::sqlite::attestation_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Both constants hold the same 64 hex digits and differ only in letter case, so a test can tell an
// exact text match from one that folds case.
constexpr char kHash[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kHashUpper[] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

class AttestationListings : public AttestationStoreTest {};

// The timestamps run in a different order from the ids: a2 is the newest at second 3, a3 follows
// at second 2 and a1 is the oldest at second 1. A listing that sorted by id or by insertion would
// therefore fail here.
TEST_F(AttestationListings, PerKeyListingsReadFederationRowsNewestFirst) {
  seed_rows(
      {{.id = "a1",
        .attester = "k-a",
        .attested = "k-b",
        .asserted_at = "2026-01-01T00:00:01+00:00"},
       {.id = "a2",
        .attester = "k-a",
        .attested = "k-c",
        .asserted_at = "2026-01-01T00:00:03+00:00"},
       {.id = "a3",
        .attester = "k-c",
        .attested = "k-b",
        .asserted_at = "2026-01-01T00:00:02+00:00"},
       {.id = "l1", .attester = "k-a", .attested = "k-b", .tier = "local", .cohort = "self"}});

  // l1 has the same attester k-a, so it would turn up here if the listing did not filter on tier.
  EXPECT_THAT(ids_of(directory_->list_attestations_by("k-a")), ElementsAre("a2", "a1"));
  EXPECT_THAT(ids_of(directory_->list_attestations_for("k-b")), ElementsAre("a3", "a1"));
  EXPECT_THAT(directory_->list_attestations_for("k-unknown"), IsEmpty());
  // k-b appears in the seeded rows only as the attested key, so this fails if the two listings mix
  // up their key columns.
  EXPECT_THAT(directory_->list_attestations_by("k-b"), IsEmpty());
  // The local row is seen only by the local-tier and migration walks.
  EXPECT_THAT(ids_of(directory_->list_local_tier_attestations(std::nullopt, 10)),
              ElementsAre("l1"));
  // This walk covers both tiers and orders by id, not by time: a2 stays ahead of a3 although a2
  // was asserted later.
  EXPECT_THAT(ids_of(directory_->list_attestations_for_migration(std::nullopt, 10)),
              ElementsAre("a1", "a2", "a3", "l1"));
}

// Fields left out of the seed take the defaults of SeedRow, which is where k-a, k-b, the weight
// and the first of January below come from. Changing a default there changes what this test must
// expect.
TEST_F(AttestationListings, DecodesEveryColumn) {
  seed({.id = "a1",
        .type = "withdraws",
        .expires_at = "2027-02-03T04:05:06.5+00:00",
        .envelope = R"({"dimension":"d","n":[1,2]})",
        .rule = 3,
        .pqc_completed_at = std::nullopt,
        .subject_key_ids = R"(["k-a","k-c"])"});
  const std::vector<records::Attestation> rows = directory_->list_attestations_by("k-a");
  // An assertion rather than an expectation, because rows[0] on an empty vector would be undefined
  // behaviour.
  ASSERT_EQ(rows.size(), 1u);
  const records::Attestation& row = rows[0];
  EXPECT_EQ(row.attested_key_id, "k-b");
  EXPECT_EQ(row.weight, 0.5);
  // Instants are compared, not texts, so the +00:00 offset in the stored row equals the Z written
  // here.
  EXPECT_EQ(row.asserted_at, base::parse_rfc3339("2026-01-01T00:00:00Z"));
  // The half second must survive the decoding; a parser that cut the time to whole seconds would
  // fail.
  EXPECT_EQ(row.expires_at, base::parse_rfc3339("2027-02-03T04:05:06.5Z"));
  // The comparison is between parsed JSON values, so member order and spacing do not matter.
  EXPECT_EQ(row.attestation_envelope, base::json::parse(R"({"dimension":"d","n":[1,2]})"));
  EXPECT_EQ(row.original_content_hash, "ab01");
  EXPECT_EQ(row.scrub_key_id, "k-a");
  EXPECT_EQ(row.scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(row.pqc_completed_at, std::nullopt);
  EXPECT_EQ(row.persist_row_hash, "hash-a1");
  // The seed gives this column as JSON text, and the decoded list keeps the order of that array.
  EXPECT_THAT(row.subject_key_ids, ElementsAre("k-a", "k-c"));
  EXPECT_EQ(row.withdraws_admission_rule, 3);
  EXPECT_EQ(row.cohort_scope, "federation");
  EXPECT_EQ(row.tier, "federation");
  EXPECT_EQ(row.promoted_at, std::nullopt);
  EXPECT_THAT(row.additional_scrubs, IsEmpty());
}

TEST_F(AttestationListings, ReferencingListsFederationRetractionsOfAnyAuthor) {
  // One envelope is shared by the rows below, so whether a row is returned depends on its type and
  // tier rather than on the reference itself.
  const std::string ref = R"({"references_attestation_id":"t1"})";
  seed_rows(
      {{.id = "t1"},
       {.id = "w",
        .type = "withdraws",
        .asserted_at = "2026-01-01T00:00:01+00:00",
        .envelope = ref},
       {.id = "r",
        .attester = "k-c",
        .type = "recants",
        .asserted_at = "2026-01-01T00:00:03+00:00",
        .envelope = ref},
       {.id = "s",
        .attester = "k-b",
        .type = "supersedes",
        .asserted_at = "2026-01-01T00:00:02+00:00",
        .envelope = ref},
       // Not returned: other types, a local row, a nested reference, another target.
       {.id = "x1", .type = "delegates_to", .envelope = ref},
       {.id = "x2", .type = "scores", .envelope = ref},
       {.id = "x3", .type = "withdraws", .envelope = ref, .tier = "local", .cohort = "self"},
       {.id = "x4",
        .type = "withdraws",
        .envelope = R"({"inner":{"references_attestation_id":"t1"}})"},
       {.id = "x5", .type = "withdraws", .envelope = R"({"references_attestation_id":"t2"})"}});
  // Newest first: r at second 3, s at second 2, w at second 1. They come from three different
  // attesters, k-c, k-b and the default k-a, so the listing leaves it to its caller to judge
  // whether an author may retract t1.
  EXPECT_THAT(ids_of(directory_->list_attestations_referencing("t1")), ElementsAre("r", "s", "w"));
  EXPECT_THAT(directory_->list_attestations_referencing("nothing"), IsEmpty());
}

// The three cursor walks page by attestation id, strictly after the cursor.
TEST_F(AttestationListings, CursorPagesNeverRepeatAndStopOnAShortPage) {
  using Walk = std::function<std::vector<records::Attestation>(std::optional<std::string_view>,
                                                               std::uint32_t)>;
  // shape holds just the fields that make a row visible to the walk under test; the id is filled
  // in for each seeded row.
  struct Case {
    const char* name;
    SeedRow shape;
    Walk walk;
  };
  const std::vector<Case> cases = {
      {"local tier",
       {.tier = "local", .cohort = "self"},
       [&](auto after, auto limit) {
         return directory_->list_local_tier_attestations(after, limit);
       }},
      {"migration",
       {},
       [&](auto after, auto limit) {
         return directory_->list_attestations_for_migration(after, limit);
       }},
      {"widening",
       {.cohort = "self"},
       [&](auto after, auto limit) { return directory_->list_widening_candidates(after, limit); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the fixture's set-up again for each case, because the same five ids are seeded every
    // time and rows must not carry over. Rows of the local-tier case, for instance, would also
    // show up in the migration walk.
    SetUp();
    // The ids go in out of order, so sorted pages can only come from the query.
    for (const char* id : {"c", "a", "d", "b", "e"}) {
      SeedRow row = c.shape;
      row.id = id;
      seed(row);
    }
    EXPECT_THAT(ids_of(c.walk(std::nullopt, 2)), ElementsAre("a", "b"));
    // The cursor is exclusive: passing b, the last id of the page before, starts the next page at
    // c.
    EXPECT_THAT(ids_of(c.walk("b", 2)), ElementsAre("c", "d"));
    // One row for a limit of two is the short page that tells a caller the walk has ended.
    EXPECT_THAT(ids_of(c.walk("d", 2)), ElementsAre("e"));
    // When the row count is a multiple of the limit no page is short, so a cursor on the last id
    // has to give an empty page rather than an error.
    EXPECT_THAT(c.walk("e", 2), IsEmpty());
    // A limit of 0 means no rows; it is not read as "no limit".
    EXPECT_THAT(c.walk(std::nullopt, 0), IsEmpty());
    // A row placed behind the cursor during a walk is not seen by that walk.
    SeedRow late = c.shape;
    // "aa" sorts between a and b, so it lies behind the cursor b. The limit of 10 leaves room for
    // it, which shows that the cursor excludes it and not a full page.
    late.id = "aa";
    seed(late);
    EXPECT_THAT(ids_of(c.walk("b", 10)), ElementsAre("c", "d", "e"));
  }
}

// The comparison is strict, so at-cutoff is left out, as is the row without an expiry. Both tiers
// count, since e1 is local. The four structural types stay out even with an expiry in 2020. The
// later cutoff with a fraction lies one nanosecond after the expiry of e2; if that fraction were
// dropped, the cutoff would fall before e2 and only e1 would be listed.
TEST_F(AttestationListings, ExpiredIdsSortBeforeTheCutoffAndSkipStructuralTypes) {
  seed_rows(
      {{.id = "e2", .expires_at = "2026-03-01T00:00:00.5+00:00"},
       {.id = "e1", .expires_at = "2026-02-01T00:00:00+00:00", .tier = "local", .cohort = "self"},
       {.id = "e3", .type = "vouches", .expires_at = "2026-03-02T00:00:00+00:00"},
       {.id = "at-cutoff", .expires_at = "2026-04-01T00:00:00+00:00"},
       {.id = "never"},
       {.id = "delegation", .type = "delegates_to", .expires_at = "2020-01-01T00:00:00+00:00"},
       {.id = "withdrawal", .type = "withdraws", .expires_at = "2020-01-01T00:00:00+00:00"},
       {.id = "recant", .type = "recants", .expires_at = "2020-01-01T00:00:00+00:00"},
       {.id = "supersede", .type = "supersedes", .expires_at = "2020-01-01T00:00:00+00:00"}});
  const base::Instant cutoff = base::parse_rfc3339("2026-04-01T00:00:00Z");
  const std::uint32_t all = std::numeric_limits<std::uint32_t>::max();
  EXPECT_THAT(directory_->list_expired_attestation_ids(cutoff, all, 0),
              ElementsAre("e1", "e2", "e3"));
  // The limit comes before the offset: skipping one row passes e1, and taking one gives e2.
  EXPECT_THAT(directory_->list_expired_attestation_ids(cutoff, 1, 1), ElementsAre("e2"));
  // The offset equals the number of matches, so the page is empty.
  EXPECT_THAT(directory_->list_expired_attestation_ids(cutoff, all, 3), IsEmpty());
  // The cutoff is written with its fraction: half a second past the second includes e2.
  EXPECT_THAT(directory_->list_expired_attestation_ids(
                  base::parse_rfc3339("2026-03-01T00:00:00.500000001Z"), all, 0),
              ElementsAre("e1", "e2"));

  // Limits beyond the signed range bind as its maximum; offsets beyond it as 0.
  on_writer([&](Connection& db) {
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // The limit becomes effectively unbounded and the offset falls back to 0, which gives the full
    // list instead of a page past its end.
    EXPECT_THAT(select_expired_attestation_ids(db, cutoff, huge, huge),
                ElementsAre("e1", "e2", "e3"));
    // An offset within range is still honoured next to an oversized limit: only e1 is skipped.
    EXPECT_THAT(select_expired_attestation_ids(db, cutoff, huge, 1), ElementsAre("e2", "e3"));
  });
}

// A scores row binds a hash through an exact entry in evidence_refs, unless its dimension is a
// custody one, or through a content pointer. A row that merely mentions the hash is kept only when
// looking for its pointers fails, so a malformed envelope counts as binding rather than being
// passed over.
TEST_F(AttestationListings, BindingContentKeepsScoresRowsThatReallyBindTheHash) {
  const std::string h = kHash;
  // The smallest pointer that counts: a digest together with a community key. Tier and epoch may
  // be absent, but they are checked when present.
  const std::string pointer = R"({"content_sha256":")" + h + R"(","community_key_id":"ck"})";
  // A digest of the right length that differs from h, for pointers that name other content.
  const std::string other_hex(64, 'e');
  struct Case {
    const char* id;
    std::string envelope;
    bool kept;
  };
  // Evidence entries match by exact case, while a pointer's digest matches in either case. A
  // pointer is found as a direct member or inside an array member, but not one object deeper. In
  // the "other-" rows h stands only in the note and the pointer names another digest: the
  // well-formed one is dropped, while a bad tier, a community key that is not text, or an epoch of
  // -1, -0 or 1e3 makes the search fail and keeps the row.
  const std::vector<Case> cases = {
      {"refs-exact", R"({"evidence_refs":[")" + h + R"("]})", true},
      {"refs-upper-only", R"({"evidence_refs":[")" + std::string(kHashUpper) + R"("]})", false},
      {"refs-upper-pointer-upper",
       R"({"evidence_refs":[")" + std::string(kHashUpper) + R"("],"p":{"content_sha256":")" +
           kHashUpper + R"(","community_key_id":"ck"}})",
       true},
      {"custody-cites", R"({"dimension":"custody:held","evidence_refs":[")" + h + R"("]})", false},
      {"pointer-member", R"({"p":)" + pointer + "}", true},
      {"pointer-in-array", R"({"media":[)" + pointer + "]}", true},
      {"pointer-nested-deeper", R"({"a":{"b":)" + pointer + "}}", false},
      {"pointer-without-community", R"({"p":{"content_sha256":")" + h + R"("}})", false},
      {"other-pointer-bad-tier",
       R"({"note":")" + h + R"(","p":{"content_sha256":")" + other_hex +
           R"(","community_key_id":"ck","tier":"vault"}})",
       true},
      {"other-pointer-negative-epoch",
       R"({"note":")" + h + R"(","p":{"content_sha256":")" + other_hex +
           R"(","community_key_id":"ck","epoch":-1}})",
       true},
      {"other-pointer-community-not-text",
       R"({"note":")" + h + R"(","p":{"content_sha256":")" + other_hex +
           R"(","community_key_id":5}})",
       true},
      {"other-pointer-minus-zero-epoch",
       R"({"note":")" + h + R"(","p":{"content_sha256":")" + other_hex +
           R"(","community_key_id":"ck","epoch":-0}})",
       true},
      {"other-pointer-exponent-epoch",
       R"({"note":")" + h + R"(","media":[{"content_sha256":")" + other_hex +
           R"(","community_key_id":"ck","epoch":1e3}]})",
       true},
      {"other-pointer-well-formed",
       R"({"note":")" + h + R"(","p":{"content_sha256":")" + other_hex +
           R"(","community_key_id":"ck","tier":"community_dek","epoch":2}})",
       false},
  };
  // The cases share one store, so a single query has to pick the kept rows out from among the
  // others.
  for (const Case& c : cases) {
    seed({.id = c.id, .envelope = c.envelope});
  }
  // Never returned: another type, or a local row, citing the hash.
  seed({.id = "vouch", .type = "vouches", .envelope = R"({"evidence_refs":[")" + h + R"("]})"});
  seed({.id = "local",
        .envelope = R"({"evidence_refs":[")" + h + R"("]})",
        .tier = "local",
        .cohort = "self"});

  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.kept) expected.push_back(c.id);
  }
  std::vector<std::string> got = ids_of(directory_->attestations_binding_content(h));
  // The rows share the default asserted_at, so both sides are sorted by id and the test does not
  // depend on how ties are ordered.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);

  // A short hash never matches a pointer: only exact evidence and failing searches remain.
  on_writer([&](Connection& db) {
    insert_row(db, {.id = "short-ref", .envelope = R"({"evidence_refs":["0123456789"]})"});
  });
  // These ten digits are the start of kHash. short-ref matches because its evidence entry equals
  // them exactly, and evidence has no length rule. refs-exact drops out because its entry is the
  // full 64 digits, and pointer-member because its digest is longer than the search text. The five
  // malformed rows stay: their notes contain the digits and their pointer search still fails.
  got = ids_of(directory_->attestations_binding_content("0123456789"));
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("other-pointer-bad-tier", "other-pointer-community-not-text",
                               "other-pointer-exponent-epoch", "other-pointer-minus-zero-epoch",
                               "other-pointer-negative-epoch", "short-ref"));
}

// The content keys follow the row: an envelope rewritten to cite another hash moves the row, a
// deleted row leaves, and a row written again comes back.
TEST_F(AttestationListings, BindingContentFollowsEnvelopeChangesAndDeletes) {
  const std::string h = kHash;
  const std::string other(64, 'e');
  // Builds an envelope whose only link to the hash is a pointer in a direct member.
  const auto citing = [](const std::string& hash) {
    return R"({"p":{"content_sha256":")" + hash + R"(","community_key_id":"ck"}})";
  };
  seed({.id = "moves", .envelope = citing(h)});
  seed({.id = "stays", .envelope = citing(h)});
  EXPECT_THAT(ids_of(directory_->attestations_binding_content(h)),
              ::testing::UnorderedElementsAre("moves", "stays"));

  // The update is plain SQL on the envelope column, with no directory call involved, so the
  // content keys must follow changes made to the table itself.
  on_writer([&](Connection& db) {
    db.prepare_uncached(
          "UPDATE federation_attestations SET attestation_envelope = ?1 WHERE attestation_id = ?2")
        .bind(1, citing(other))
        .bind(2, "moves")
        .run();
  });
  EXPECT_THAT(ids_of(directory_->attestations_binding_content(h)), ElementsAre("stays"));
  EXPECT_THAT(ids_of(directory_->attestations_binding_content(other)), ElementsAre("moves"));

  const auto delete_row = [&](const char* id) {
    on_writer([&](Connection& db) {
      db.prepare_uncached("DELETE FROM federation_attestations WHERE attestation_id = ?1")
          .bind(1, id)
          .run();
    });
  };
  delete_row("stays");
  EXPECT_THAT(directory_->attestations_binding_content(h), IsEmpty());
  // The key table is read directly because a key left behind by a deleted row could go unnoticed
  // in the listing, which returns attestation rows.
  on_writer([&](Connection& db) {
    Statement count = db.prepare_uncached(
        "SELECT COUNT(*) FROM federation_attestation_content_keys WHERE attestation_id = 'stays'");
    // Inside the lambda a failed assertion leaves only the lambda, so the test goes on to the
    // lines below it.
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.column_int64(0), 0);
  });
  seed({.id = "stays", .envelope = citing(h)});
  EXPECT_THAT(ids_of(directory_->attestations_binding_content(h)), ElementsAre("stays"));
}

// Both reads of a blob's withdrawal check are index lookups, not scans of the attestations.
TEST_F(AttestationListings, WithdrawalCheckReadsAreLookups) {
  // Returns the plan's detail texts, one step per line; they are the fourth column of EXPLAIN
  // QUERY PLAN, index 3. The SELECT itself is not run. The statements passed in are spelled out in
  // this test, so a change to a listing's query has to be repeated here for the check to follow
  // it.
  const auto plan = [&](const std::string& select) {
    std::string text;
    on_writer([&](Connection& db) {
      Statement statement = db.prepare_uncached("EXPLAIN QUERY PLAN " + select);
      while (statement.step()) text += statement.column_text(3) + "\n";
    });
    return text;
  };
  // SQLite uses an index on an expression, or a partial index, only when the query's terms match
  // its definition, so rewording the json_extract call or the type list can turn the lookup into a
  // scan.
  const std::string referencing = plan(
      "SELECT attestation_id FROM federation_attestations WHERE tier = 'federation' AND "
      "attestation_type IN ('withdraws', 'recants', 'supersedes') AND "
      "json_extract(attestation_envelope, '$.references_attestation_id') = 't1' ORDER BY "
      "asserted_at DESC");
  EXPECT_THAT(referencing, ::testing::HasSubstr("USING INDEX federation_attestations_references"));
  EXPECT_THAT(referencing, ::testing::Not(::testing::HasSubstr("SCAN federation_attestations")));
  // The content keys narrow the rows first, and the instr test on the envelope text then runs only
  // on those few. The literals are arbitrary, since the plan is checked and not the result.
  const std::string citing = plan(
      "SELECT attestation_id FROM federation_attestations WHERE attestation_id IN (SELECT "
      "attestation_id FROM federation_attestation_content_keys WHERE content_key IN "
      "(lower('AB'), '')) AND attestation_type = 'scores' AND tier = 'federation' AND "
      "instr(lower(attestation_envelope), 'ab') > 0 ORDER BY asserted_at DESC");
  EXPECT_THAT(citing, ::testing::HasSubstr("federation_attestation_content_keys"));
  EXPECT_THAT(citing, ::testing::Not(::testing::HasSubstr("SCAN federation_attestations")));
}

TEST_F(AttestationListings, RevocationsForSubjectMatchTheLowerCaseDigestLatestFirst) {
  const std::string digest(64, 'c');
  on_writer([&](Connection& db) {
    // The older revocation goes in first, so r2 can lead the result only if the query sorts.
    for (const auto& [id, effective] : {std::pair{"r1", "2026-01-01T00:00:00+00:00"},
                                        std::pair{"r2", "2026-03-01T00:00:00+00:00"}}) {
      // revoked_key_id is NULL, which leaves the digest bound to ?3 as the way to find the row. ?2
      // fills four time columns with the same instant.
      db.prepare_uncached(
            "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
            "reason, revoked_at, effective_at, revocation_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, observed_region, "
            "persist_row_hash, admitted_at, revoked_key_sha256_ed25519_raw) VALUES (?1, NULL, "
            "'k-a', 'lost', ?2, ?2, '{\"r\":1}', x'00', 'sig', 'k-a', ?2, 'eu', 'h', ?2, ?3)")
          .bind_all(id, effective, digest)
          .run();
    }
  });
  const std::vector<records::Revocation> rows = directory_->revocations_for_subject(digest);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].revocation_id, "r2");
  EXPECT_EQ(rows[1].revocation_id, "r1");
  // A NULL key must come back as an absent value, not as an empty string.
  EXPECT_EQ(rows[0].revoked_key_id, std::nullopt);
  EXPECT_EQ(rows[0].reason, "lost");
  EXPECT_EQ(rows[0].observed_region, "eu");
  // The column holds a blob of one zero byte, which is read back as two hex digits.
  EXPECT_EQ(rows[0].original_content_hash, "00");
  EXPECT_EQ(rows[0].revocation_envelope, base::json::parse(R"({"r":1})"));
  // The lookup does not fold case, so a caller has to pass the digest in lower case.
  EXPECT_THAT(directory_->revocations_for_subject(std::string(64, 'C')), IsEmpty());
}

// Every listing words its failures "backend: <operation>: <SQLite text>".
TEST_F(AttestationListings, FailuresCarryTheOperationPrefix) {
  struct Case {
    const char* prefix;
    bool decodes_rows;  // false: the listing reads ids or revocations only
    std::function<void()> call;
  };
  const base::Instant t = base::parse_rfc3339("2026-01-01T00:00:00Z");
  // The arguments are chosen to reach the broken rows seeded below: k-a and k-b are the default
  // keys, and x is both the cited evidence and the referenced id. With other arguments a listing
  // could come back empty and never meet a bad row.
  const std::vector<Case> cases = {
      {"list_attestations_for: ", true, [&] { directory_->list_attestations_for("k-b"); }},
      {"list_attestations_by: ", true, [&] { directory_->list_attestations_by("k-a"); }},
      {"list_attestations_referencing: ", true,
       [&] { directory_->list_attestations_referencing("x"); }},
      {"list_local_tier_attestations: ", true,
       [&] { directory_->list_local_tier_attestations(std::nullopt, 5); }},
      {"list_widening_candidates: ", true,
       [&] { directory_->list_widening_candidates(std::nullopt, 5); }},
      {"list_attestations_for_migration: ", true,
       [&] { directory_->list_attestations_for_migration(std::nullopt, 5); }},
      {"list_expired_attestation_ids: ", false,
       [&] { directory_->list_expired_attestation_ids(t, 5, 0); }},
      {"attestations_binding_content: ", true,
       [&] { directory_->attestations_binding_content("x"); }},
      {"revocations_for_subject: ", false, [&] { directory_->revocations_for_subject("x"); }},
  };
  // A row that does not decode fails the whole listing, with the decoder's text; nothing of the
  // rows that did decode is returned.
  seed({.id = "a-good", .asserted_at = "2026-01-02T00:00:00+00:00", .cohort = "self"});
  // One row serves several listings: its default keys reach the two per-key ones, the evidence
  // entry reaches the content search, and the cohort makes it a widening candidate.
  seed({.id = "bad",
        .asserted_at = "yesterday",
        .envelope = R"({"evidence_refs":["x"]})",
        .cohort = "self"});
  // The referencing listing returns only retraction types, so it needs a broken row of its own.
  seed({.id = "bad-w",
        .type = "withdraws",
        .asserted_at = "yesterday",
        .envelope = R"({"references_attestation_id":"x"})"});
  // The local-tier walk does not see federation rows, so it too needs its own broken row.
  seed({.id = "bad-local", .asserted_at = "yesterday", .tier = "local", .cohort = "self"});
  for (const Case& c : cases) {
    // The expiry listing returns ids without decoding asserted_at, and no revocation is seeded
    // here, so neither call would fail at this point.
    if (!c.decodes_rows) continue;
    SCOPED_TRACE(c.prefix);
    try {
      c.call();
      // Reached only when the call did not throw; without it a listing that swallowed the error
      // would pass unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const records::FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_backend");
      EXPECT_THAT(error.what(),
                  StartsWith(std::string("backend: ") + c.prefix + "Conversion error"));
    }
  }
  // Storage errors: the tables are gone.
  on_writer([](Connection& db) {
    db.clear_cache();
    // With foreign keys on, SQLite deletes a table's rows before dropping it, and rows that refer
    // to them can make the drop fail. Switching enforcement off lets the tables go whatever they
    // hold.
    db.execute_batch(
        "PRAGMA foreign_keys = OFF; DROP TABLE attestation_subjects; DROP TABLE "
        "federation_attestations; DROP TABLE federation_revocations;");
  });
  // This time the cases that decode no attestations run as well, since the tables behind them are
  // missing too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    try {
      c.call();
      ADD_FAILURE() << "no failure";
    } catch (const records::FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_backend");
      EXPECT_THAT(error.what(), StartsWith(std::string("backend: ") + c.prefix + "no such table"));
    }
  }
}

// On a file store the listings run on query_only reader connections.
TEST(AttestationListingsOnReaders, RunOnReadOnlyConnections) {
  // The process id keeps test processes that run at the same time from sharing one database file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("fenra-attestations-" + std::to_string(::getpid()) + ".db");
  // A file left by an earlier process with the same id would bring old rows along. Removing a path
  // that does not exist is not an error.
  std::filesystem::remove(path);
  {
    // Declared outside the inner block so that it outlives the log capture, yet inside the outer
    // one so that backend and directory are released before the files are removed.
    std::shared_ptr<SqliteBackend> backend;
    {
      base::log::Capture quiet;
      backend = open("sqlite:///" + path.string(), false);
    }
    // The key row goes in before the attestation that names it. k-a is also the default attester,
    // so a single key covers both sides of a1.
    backend->run_writer_task([](Connection& db) {
      key_test::insert_key_row(db, key_test::key_record("k-a"));
      insert_row(db, {.id = "a1", .attested = "k-a", .cohort = "self"});
    });
    const auto directory = SqliteDirectory::create(backend);
    // The row was written on the writer connection, so finding it here also shows that committed
    // writes reach the readers.
    EXPECT_THAT(ids_of(directory->list_widening_candidates(std::nullopt, 5)), ElementsAre("a1"));
    EXPECT_THAT(ids_of(directory->list_attestations_for("k-a")), ElementsAre("a1"));
    // a1 has no expiry, so even the current time as cutoff lists nothing.
    EXPECT_THAT(directory->list_expired_attestation_ids(base::Instant::now(), 5, 0), IsEmpty());
  }
  std::filesystem::remove(path);
  // In write-ahead mode SQLite keeps these two files beside the database. It normally deletes them
  // when the last connection closes, in which case these calls do nothing.
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
}

}  // namespace
}  // namespace fenra::store::sqlite::attestation_test
