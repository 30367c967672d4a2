// The SQLite bulk listings of the read API: the statements the builders write (text, numbering
// and values), the listing statement's failures, and the key and revocation listings over real
// rows. The attestation listings over rows run on both stores in store/tests.

#include "fenra/store/sqlite/read_listings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

using read_query::CallerScope;
using read_query::FederationKeyCursor;
using read_query::FederationKeyFilter;
using read_query::ReadError;
using read_query::RevocationCursor;
using read_query::RevocationFilter;
using records::AttestationCursor;
using records::AttestationFilter;
using Values = std::vector<ListingValue>;

// The text stops right after "LIMIT ?", so the same search finds the order clause whatever number
// the limit placeholder has.
constexpr std::string_view kOrder = " ORDER BY asserted_at DESC, attestation_id DESC LIMIT ?";

// The conditions of a built attestation statement: the text between "WHERE " and the order.
std::string where_of(const ListingJob& job) {
  // The first " WHERE " is the outer one, because the column list holds none and subqueries only
  // come after it. The 7 below is the length of " WHERE ", so the returned text starts at the
  // first condition. A statement lacking either marker comes back whole behind "<no where> ",
  // which makes the comparison fail with the SQL in view.
  const std::size_t where = job.sql.find(" WHERE ");
  const std::size_t order = job.sql.find(kOrder);
  if (where == std::string::npos || order == std::string::npos) return "<no where> " + job.sql;
  return job.sql.substr(where + 7, order - where - 7);
}

// One key plays the occurrence, the identity and the single self key, so a test need not care
// which of the three a condition was built from.
CallerScope caller(const std::string& key) {
  CallerScope::Authenticated who;
  who.occurrence_key_id = key;
  who.identity_key_id = key;
  who.self_key_ids = {key};
  return CallerScope::of(std::move(who));
}

// With the filter's lifecycle at All, nothing follows the two gates but the cursor.
AttestationFilter all() {
  AttestationFilter f;
  // A default filter adds the NOT EXISTS lifecycle test and its three bound values. All drops
  // them, so the expected conditions in the cases below can number their own placeholders from ?1.
  f.lifecycle = records::LifecycleFilter::All;
  return f;
}

// These gates hold literals only. For an unauthenticated caller they take no placeholder, so the
// limit's number directly follows those of the filter, lifecycle and cursor values.
constexpr std::string_view kAnonymousGates =
    "(cohort_scope IN ('species','biosphere','federation')) AND (tier <> 'local')";

// The statement is checked in pieces: the column list as a prefix, the conditions through
// where_of, and the limit as a suffix. An exact match on the conditions means that a gate lost or
// moved fails here.
TEST(AttestationListingJob, AnEmptyFilterStillCarriesBothGatesAndTheLifecycleTest) {
  const ListingJob job =
      attestation_listing_job({}, std::nullopt, 100, CallerScope::unauthenticated());
  EXPECT_TRUE(job.sql.starts_with(
      "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
      "asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
      "pqc_completed_at, persist_row_hash, subject_key_ids, withdraws_admission_rule, "
      "cohort_scope, tier, promoted_at, additional_scrubs FROM federation_attestations WHERE "))
      << job.sql;
  // The NOT EXISTS drops a row when another attestation of one of the three bound types refers to
  // its id. That other row must come from the same attesting key or carry a
  // withdraws_admission_rule.
  EXPECT_EQ(where_of(job),
            std::string(kAnonymousGates) +
                " AND NOT EXISTS (SELECT 1 FROM federation_attestations c WHERE "
                "(c.attesting_key_id = federation_attestations.attesting_key_id OR "
                "c.withdraws_admission_rule IS NOT NULL) AND c.attestation_type IN (?1,?2,?3) "
                "AND json_extract(c.attestation_envelope, '$.references_attestation_id') = "
                "federation_attestations.attestation_id)");
  // The three lifecycle types take ?1 to ?3, so the limit of 100 is bound as ?4 and stands last in
  // the values.
  EXPECT_TRUE(job.sql.ends_with("LIMIT ?4"));
  EXPECT_EQ(job.values, (Values{"supersedes", "withdraws", "recants", std::int64_t{100}}));
  EXPECT_EQ(job.limit, 100u);

  // A caller's own key opens its local rows, numbered after the values before it.
  const ListingJob own = attestation_listing_job(all(), std::nullopt, 5, caller("me"));
  // Placeholders count from 1 and the limit is the last value, so the caller's key has number size
  // - 1 and index size - 2. With three values, for instance, the limit would be ?3 and the key ?2,
  // at index 1.
  EXPECT_TRUE(where_of(own).ends_with("(tier <> 'local' OR attesting_key_id = ?" +
                                      std::to_string(own.values.size() - 1) + ")"))
      << where_of(own);
  EXPECT_EQ(own.values[own.values.size() - 2], ListingValue("me"));
}

// Every case starts from all() and is built for an unauthenticated caller, so the expected text is
// the case's own conditions followed by the constant gates. Text is compared exactly, down to the
// spacing inside IN lists.
TEST(AttestationListingJob, EachFieldWritesItsConditionAndBindsInPlaceholderOrder) {
  struct Case {
    const char* what;
    AttestationFilter filter;
    std::string condition;  // the conditions before the gates
    Values values;          // the values before the gates' and the limit
  };
  std::vector<Case> cases;
  AttestationFilter f = all();
  f.attesting_key_id = "k1";
  // The single id comes first and the list is merged behind it: k1, then k2, with the repeated k1
  // and k2 skipped. That leaves ?1 and ?2 for the attesting keys and ?3 for the attested one.
  f.attesting_key_ids = {"k2", "k1", "k2"};
  f.attested_key_ids = {"s"};
  cases.push_back({"merged ids, duplicates dropped", f,
                   "attesting_key_id IN (?1, ?2) AND attested_key_id IN (?3)", {"k1", "k2", "s"}});
  f = all();
  // An empty list here means no restriction. This differs from an empty Explicit attester filter,
  // tested further down, which matches no row at all.
  f.attesting_key_ids = {};
  f.pqc_completed = false;
  f.attestation_type = "scores";
  cases.push_back({"an empty id list adds nothing", f,
                   "attestation_type = ?1 AND pqc_completed_at IS NULL", {"scores"}});
  f = all();
  // A prefix becomes a half-open range whose upper bound is the prefix with its last character
  // raised by one: "abc" gives "abd", and "config:" gives "config;" because ';' follows ':' in
  // ASCII. Two prefixes therefore bind four values, inside one OR group so that the gates joined
  // by AND apply to both.
  f.dimension_prefixes = {"abc", "config:"};
  cases.push_back({"two ranges in one OR group", f,
                   "((dimension >= ?1 AND dimension < ?2) OR (dimension >= ?3 AND dimension < ?4))",
                   {"abc", "abd", "config:", "config;"}});
  f = all();
  // Where no upper bound is formed, the start of the dimension is compared instead. SQLite's
  // substr counts characters of a text, not bytes, so the three bytes of "a\xC3\xBF" need length
  // 2; a length of 3 would compare one character too many.
  f.dimension_prefixes = {"", "a\xC3\xBF", "b\x7F"};
  cases.push_back({"no successor: substr by characters", f,
                   "(substr(dimension, 1, 0) = ?1 OR substr(dimension, 1, 2) = ?2 OR "
                   "substr(dimension, 1, 2) = ?3)",
                   {"", "a\xC3\xBF", "b\x7F"}});
  f = all();
  f.dimension_exact = "d";
  // The instant is used twice in the condition but bound once, since both places name ?2; the
  // floor after it is therefore ?3. Its text form has three fraction digits and a numeric offset,
  // so ".5Z" becomes ".500+00:00".
  f.valid_at = key_test::at("2026-03-01T00:00:00.5Z");
  f.confidence_floor = 0.25;
  f.subject_key_id = "s";
  cases.push_back({"valid_at binds once, floor binds a real", f,
                   "dimension = ?1 AND (asserted_at <= ?2 AND (expires_at IS NULL OR expires_at > "
                   "?2)) AND (weight IS NOT NULL AND weight >= ?3) AND EXISTS (SELECT 1 FROM "
                   "json_each(subject_key_ids) WHERE value = ?4)",
                   {"d", "2026-03-01T00:00:00.500+00:00", 0.25, "s"}});
  f = all();
  // The window includes its start and excludes its end, so adjoining windows do not share a row.
  f.window = std::pair(key_test::at("2026-01-01T00:00:00Z"), key_test::at("2026-02-01T00:00:00Z"));
  // The tier is written as a literal and takes no number, which is why the two attesters follow
  // the window's ?1 and ?2 as ?3 and ?4, and the cohort scope is ?5. Joined with the anonymous
  // gates, this tier and scope could match no row; the case concerns the text and numbering alone.
  f.tier = records::TierFilter::Local;
  f.attester_filter = records::attester_filter::Explicit{{"a", "b"}};
  f.cohort_scope = "self";
  cases.push_back({"the shared tail", f,
                   "(asserted_at >= ?1 AND asserted_at < ?2) AND tier = 'local' AND "
                   "attesting_key_id IN (?3,?4) AND cohort_scope = ?5",
                   {"2026-01-01T00:00:00+00:00", "2026-02-01T00:00:00+00:00", "a", "b", "self"}});
  f = all();
  f.tier = records::TierFilter::Any;
  // An explicit choice of nobody must not widen to everybody, so it is written as the false
  // condition "0 = 1" and binds nothing.
  f.attester_filter = records::attester_filter::Explicit{{}};
  cases.push_back({"Any adds no tier; an empty explicit list matches nothing", f, "0 = 1", {}});
  for (const Case& c : cases) {
    const ListingJob job =
        attestation_listing_job(c.filter, std::nullopt, 7, CallerScope::unauthenticated());
    const std::string want =
        c.condition.empty() ? std::string(kAnonymousGates)
                            : c.condition + " AND " + std::string(kAnonymousGates);
    EXPECT_EQ(where_of(job), want) << c.what;
    Values want_values = c.values;
    // The limit is bound after everything else, so its placeholder number equals the count of
    // values: ?3 for a case with two values, ?1 for a case with none.
    want_values.emplace_back(std::int64_t{7});
    EXPECT_EQ(job.values, want_values) << c.what;
    EXPECT_TRUE(job.sql.ends_with("LIMIT ?" + std::to_string(want_values.size()))) << c.what;
  }
}

TEST(AttestationListingJob, TheCursorComesLastAndIsBoundAsStoredText) {
  const AttestationCursor cursor{"v1", key_test::at("2026-03-01T00:00:00.5Z"), "id-9"};
  const ListingJob job =
      attestation_listing_job(all(), cursor, 3, CallerScope::unauthenticated());
  // The row comparison follows the descending order of the listing: an earlier instant, or the
  // same instant with a smaller id. Comparing the instant alone would skip rows that share it with
  // the last one of the previous page.
  EXPECT_TRUE(where_of(job).ends_with(" AND (asserted_at, attestation_id) < (?1, ?2)"))
      << where_of(job);
  EXPECT_EQ(job.values, (Values{"2026-03-01T00:00:00.500+00:00", "id-9", std::int64_t{3}}));

  // The listing for one subject binds that subject first, which moves the cursor to ?2 and ?3. The
  // exact match also shows that this listing carries both gates but no lifecycle test.
  const ListingJob subject = attestations_for_job("s", cursor, 3, CallerScope::unauthenticated());
  EXPECT_EQ(where_of(subject), "attested_key_id = ?1 AND " + std::string(kAnonymousGates) +
                                   " AND (asserted_at, attestation_id) < (?2, ?3)");
}

TEST(ListingJobs, TheLimitIsRefusedBeforeTheCursorAndTheCursorVersionByName) {
  // Runs a builder and turns its ReadError into a pair that can be compared. Other exceptions are
  // not caught and fail the test.
  const auto refusal = [](auto&& build) -> std::pair<ReadError::Kind, std::string> {
    try {
      build();
    } catch (const ReadError& e) {
      return {e.kind(), e.what()};
    }
    // Reached when nothing was thrown. The message is then empty, which equals none of the
    // expected refusals, so a builder that accepts bad input is reported as a mismatch.
    return {};
  };
  const CallerScope anyone = CallerScope::unauthenticated();
  // The version is wrong on purpose. Paired with a bad limit it shows which check runs first:
  // limit 0 must give the limit's message, and only a limit in range lets the cursor's message
  // through.
  const AttestationCursor v2{"v2", {}, "x"};
  using K = ReadError::Kind;
  struct Case {
    std::pair<K, std::string> got;
    std::pair<K, std::string> want;
  };
  // The builders run while this array is initialised. The limits 0, 10001 and -1 lie outside the
  // range, while 10000 is its last accepted value and so gets as far as the cursor check. "V1" is
  // refused too, because versions are compared with regard to case.
  const Case cases[] = {
      {refusal([&] { attestation_listing_job({}, v2, 0, anyone); }),
       {K::kInvalidArgument, "limit must be in [1, 10000], got 0"}},
      {refusal([&] { attestations_for_job("s", v2, 10001, anyone); }),
       {K::kInvalidArgument, "limit must be in [1, 10000], got 10001"}},
      {refusal([&] { federation_key_listing_job({}, FederationKeyCursor{"v2"}, -1); }),
       {K::kInvalidArgument, "limit must be in [1, 10000], got -1"}},
      {refusal([&] { attestation_listing_job({}, v2, 10, anyone); }),
       {K::kInvalidCursor, "AttestationCursor version v2 unsupported; v1 only"}},
      {refusal([&] { attestations_for_job("s", AttestationCursor{"V1"}, 10, anyone); }),
       {K::kInvalidCursor, "AttestationCursor version V1 unsupported; v1 only"}},
      {refusal([&] { federation_key_listing_job({}, FederationKeyCursor{"v0"}, 10); }),
       {K::kInvalidCursor, "FederationKeyCursor version v0 unsupported; v1 only"}},
      {refusal([&] { revocation_listing_job({}, RevocationCursor{"v2"}, 10000); }),
       {K::kInvalidCursor, "RevocationCursor version v2 unsupported; v1 only"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(KeyListingJobs, ConditionsBindInTheOrderTheyAreAdded) {
  FederationKeyFilter keys;
  keys.algorithm = "hybrid";
  keys.cohort_scope = "family-acme";
  keys.revoked = false;
  const ListingJob key_job = federation_key_listing_job(
      keys, FederationKeyCursor{"v1", key_test::at("2026-01-01T00:00:01.5Z"), "k"}, 10);
  // The revoked test binds nothing, so the cohort scope is ?2 directly after the algorithm's ?1;
  // the cursor takes ?3 and ?4 and the limit ?5. Revocation is decided by a digest of the key
  // material, not by key id.
  EXPECT_EQ(key_job.sql,
            "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
            "identity_type, identity_ref, valid_from, valid_until, registration_envelope, "
            "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
            "scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence, "
            "consent_role, additional_scrubs FROM federation_keys WHERE algorithm = ?1 AND NOT "
            "EXISTS (SELECT 1 FROM federation_revocations r WHERE "
            "r.revoked_key_sha256_ed25519_raw = "
            "fenra_sha256_ed25519_raw(federation_keys.pubkey_ed25519_base64)) AND EXISTS (SELECT "
            "1 FROM federation_peer_metadata pm WHERE pm.key_id = federation_keys.key_id AND "
            "pm.removed_at IS NULL AND json_extract(pm.policy_blob, '$.cohort_scope') = ?2) AND "
            "(valid_from, key_id) < (?3, ?4) ORDER BY valid_from DESC, key_id DESC LIMIT ?5");
  EXPECT_EQ(key_job.values, (Values{"hybrid", "family-acme", "2026-01-01T00:00:01.500+00:00", "k",
                                    std::int64_t{10}}));

  // Key listings take no caller scope and have no gates, so an empty filter leaves no WHERE at all
  // and the limit becomes ?1.
  const ListingJob none = federation_key_listing_job({}, std::nullopt, 1);
  EXPECT_TRUE(none.sql.ends_with("FROM federation_keys ORDER BY valid_from DESC, key_id DESC "
                                 "LIMIT ?1"))
      << none.sql;

  RevocationFilter revocations;
  revocations.revoked_key_id = "k";
  revocations.pqc_completed = true;
  const ListingJob revocation_job = revocation_listing_job(revocations, std::nullopt, 2);
  // One bound id serves both branches: it is compared with the id the revocation names, and it
  // looks up the key record whose digest may match instead. The limit is therefore ?2, as the pqc
  // condition binds nothing either.
  EXPECT_TRUE(revocation_job.sql.ends_with(
      "FROM federation_revocations WHERE (revoked_key_id = ?1 OR revoked_key_sha256_ed25519_raw "
      "= (SELECT fenra_sha256_ed25519_raw(pubkey_ed25519_base64) FROM federation_keys WHERE "
      "key_id = ?1)) AND pqc_completed_at IS NOT NULL ORDER BY revoked_at DESC, revocation_id "
      "DESC LIMIT ?2"))
      << revocation_job.sql;
  EXPECT_EQ(revocation_job.values, (Values{"k", std::int64_t{2}}));
}

// ---- over rows ---------------------------------------------------------------------------------

std::string raw_key(char fill) {
  // Builds well-formed key material: 32 bytes, the size of an Ed25519 public key, all set to
  // `fill`. Different fill characters give different keys and so different digests.
  return base::base64_encode(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(fill)));
}

// Each test gets its own in-memory store and writes rows straight into the tables, through the
// backend's writer task. The listings under test then read them back through the same backend.
class SqliteListings : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = key_test::memory_store(); }

  void key(const std::string& id, const std::string& valid_from, std::string pubkey,
           std::string identity_type = "agent", std::string identity_ref = "ref") {
    records::KeyRecord record = key_test::key_record(id, std::move(identity_type),
                                                     std::move(identity_ref));
    record.valid_from = key_test::at(valid_from);
    record.pubkey_ed25519_base64 = std::move(pubkey);
    backend_->run_writer_task([&](Connection& db) { key_test::insert_key_row(db, record); });
  }
  void exec(const std::string& sql) {
    backend_->run_writer_task([&](Connection& db) { db.execute_batch(sql); });
  }
  // A revocation by "issuer" at `revoked_at` naming `revoked_key_id` (SQL text or NULL) and the
  // digest of `pubkey`.
  void revocation(const std::string& id, const std::string& revoked_at,
                  const std::string& revoked_key_id, const std::string& pubkey,
                  const std::string& pqc = "NULL") {
    // The digest is computed by the same SQL function the listings use, so a stored revocation
    // matches a key exactly when both were given the same material.
    const std::string digest = "fenra_sha256_ed25519_raw('" + pubkey + "')";
    // The arguments are pasted into the SQL as they are. `revoked_key_id` and `pqc` must thus be
    // complete SQL expressions, such as "'k'" with its quotes or NULL, while the other arguments
    // are plain text quoted here.
    exec("INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
         "revoked_at, effective_at, revocation_envelope, original_content_hash, "
         "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
         "pqc_completed_at, admitted_at, revoked_key_sha256_ed25519_raw) VALUES ('" +
         id + "', " + revoked_key_id + ", 'issuer', '" + revoked_at + "', '" + revoked_at +
         "', '{}', X'00', 's', 'issuer', '" + revoked_at + "', 'h', " + pqc + ", '" + revoked_at +
         "', " + digest + ")");
  }
  // The ids are returned in listing order, unsorted, so the expectations check the order as well
  // as the matches. The limit of 100 is far above the rows stored, which keeps paging out of it.
  std::vector<std::string> key_ids(const FederationKeyFilter& filter) {
    std::vector<std::string> ids;
    for (const auto& k : list_federation_keys(*backend_, filter, std::nullopt, 100).items) {
      ids.push_back(k.key_id);
    }
    return ids;
  }
  std::vector<std::string> revocation_ids(const RevocationFilter& filter) {
    std::vector<std::string> ids;
    for (const auto& r : list_revocations(*backend_, filter, std::nullopt, 100).items) {
      ids.push_back(r.revocation_id);
    }
    return ids;
  }

  std::shared_ptr<SqliteBackend> backend_;
};

TEST_F(SqliteListings, KeyFiltersMatchByKeyMaterialAndLivePeerPolicy) {
  key("issuer", "2026-01-01T00:00:00+00:00", raw_key('i'), "node");
  key("k-rev", "2026-01-01T00:00:01+00:00", raw_key('a'));
  key("k-live", "2026-01-01T00:00:02+00:00", raw_key('b'), "agent", "agent-hash");
  // This text is not a valid 32-byte key, so the row has no usable digest. It must stay listed,
  // and count as not revoked.
  key("k-bad", "2026-01-01T00:00:03+00:00", "not base64 of 32 bytes");
  key("k-gone", "2026-01-01T00:00:04+00:00", raw_key('c'));
  // The revocation of k-rev names it by its digest alone.
  revocation("rv-1", "2026-02-01T00:00:00+00:00", "NULL", raw_key('a'));
  // Only k-live has a matching policy in force. The scope of k-rev differs in the case of one
  // letter, and the matching metadata of k-gone has been removed.
  exec("INSERT INTO federation_peer_metadata (key_id, policy_blob, persist_row_hash) VALUES "
       "('k-live', '{\"cohort_scope\":\"family-acme\"}', 'h'), ('k-rev', "
       "'{\"cohort_scope\":\"Family-acme\"}', 'h');"
       "INSERT INTO federation_peer_metadata (key_id, policy_blob, persist_row_hash, removed_at) "
       "VALUES ('k-gone', '{\"cohort_scope\":\"family-acme\"}', 'h', '2026-03-01T00:00:00Z')");

  FederationKeyFilter f;
  EXPECT_EQ(key_ids(f), (std::vector<std::string>{"k-gone", "k-bad", "k-live", "k-rev", "issuer"}));
  f.revoked = true;
  EXPECT_EQ(key_ids(f), (std::vector<std::string>{"k-rev"}));
  f.revoked = false;  // a key without a digest never counts as revoked
  EXPECT_EQ(key_ids(f), (std::vector<std::string>{"k-gone", "k-bad", "k-live", "issuer"}));
  f = {};
  f.cohort_scope = "family-acme";
  EXPECT_EQ(key_ids(f), (std::vector<std::string>{"k-live"}));
  f = {};
  // The agent hash is looked for in the key's identity_ref; k-live is the one key stored with that
  // reference.
  f.agent_id_hash = "agent-hash";
  EXPECT_EQ(key_ids(f), (std::vector<std::string>{"k-live"}));
}

TEST_F(SqliteListings, KeyPagesBreakEqualInstantsByIdAndEndWithAnEmptyPage) {
  // Three keys share one instant and are inserted out of id order, so the id alone decides their
  // places: k-c, k-b, k-a.
  for (const char* id : {"k-a", "k-c", "k-b"}) key(id, "2026-01-01T00:00:00.5+00:00", raw_key('x'));
  // Its id is the highest but its instant is half a second earlier, so it must come last. An order
  // by id first would put it at the front.
  key("k-z", "2026-01-01T00:00:00+00:00", raw_key('y'));
  const auto first = list_federation_keys(*backend_, {}, std::nullopt, 2);
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(first.items[0].key_id, "k-c");
  EXPECT_EQ(first.items[1].key_id, "k-b");
  ASSERT_TRUE(first.next_cursor);
  // The cursor names the last row of the page. Its JSON form writes the instant with "Z", whereas
  // the text bound in a statement ends in "+00:00".
  EXPECT_EQ(read_query::write_json(read_query::FederationKeyListPage{{}, first.next_cursor}),
            R"({"items":[],"next_cursor":{"version":"v1","last_valid_from":)"
            R"("2026-01-01T00:00:00.500Z","last_key_id":"k-b"}})");
  const auto second = list_federation_keys(*backend_, {}, first.next_cursor, 2);
  ASSERT_EQ(second.items.size(), 2u);
  EXPECT_EQ(second.items[0].key_id, "k-a");
  EXPECT_EQ(second.items[1].key_id, "k-z");
  // The second page was full, so it carried a cursor although no rows were left. A reader learns
  // of the end from this empty page without a cursor.
  const auto third = list_federation_keys(*backend_, {}, second.next_cursor, 2);
  EXPECT_TRUE(third.items.empty());
  EXPECT_FALSE(third.next_cursor);
}

TEST_F(SqliteListings, RevocationsOfAKeyAreFoundByIdOrByItsDigest) {
  key("issuer", "2026-01-01T00:00:00+00:00", raw_key('i'), "node");
  key("k", "2026-01-01T00:00:00+00:00", raw_key('k'));
  // Named by id; its digest is of other key material.
  revocation("by-id", "2026-02-01T00:00:01+00:00", "'k'", raw_key('z'));
  revocation("by-digest", "2026-02-01T00:00:02+00:00", "NULL", raw_key('k'),
             "'2026-02-02T00:00:00+00:00'");
  // The key "ghost" has no record, so there is no key material to derive a digest from.
  revocation("other", "2026-02-01T00:00:03+00:00", "'ghost'", raw_key('g'));
  RevocationFilter f;
  f.revoked_key_id = "k";
  EXPECT_EQ(revocation_ids(f), (std::vector<std::string>{"by-digest", "by-id"}));
  f.revoked_key_id = "ghost";  // no key record: only the id can match
  EXPECT_EQ(revocation_ids(f), (std::vector<std::string>{"other"}));
  f = {};
  f.pqc_completed = true;
  EXPECT_EQ(revocation_ids(f), (std::vector<std::string>{"by-digest"}));
  f.pqc_completed = false;
  f.revoking_key_id = "issuer";
  EXPECT_EQ(revocation_ids(f), (std::vector<std::string>{"other", "by-id"}));
  // The limit equals the number of rows, so the page is full and ends at the oldest revocation,
  // by-id. The page after it is empty.
  const auto page = list_revocations(*backend_, {}, std::nullopt, 3);
  ASSERT_TRUE(page.next_cursor);
  EXPECT_EQ(page.next_cursor->last_revocation_id, "by-id");
  EXPECT_TRUE(list_revocations(*backend_, {}, page.next_cursor, 3).items.empty());
}

TEST_F(SqliteListings, AFailingStatementNamesItsStepAndReturnsNothing) {
  key("k", "2026-01-01T00:00:00+00:00", raw_key('k'));
  // Three rows; the middle one's expiry does not read as an instant.
  for (const auto& [id, asserted, expires] :
       {std::tuple{"a", "01", "NULL"}, std::tuple{"b", "02", "'soon'"},
        std::tuple{"c", "03", "NULL"}}) {
    // The cohort scope and tier are left to the table's defaults. Those have to pass the anonymous
    // gates, or the listings below would never reach the unreadable row.
    exec(std::string("INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
                     "attested_key_id, attestation_type, asserted_at, expires_at, "
                     "attestation_envelope, original_content_hash, scrub_signature_classical, "
                     "scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) VALUES ('") +
         id + "', 'k', 'k', 'scores', '2026-01-01T00:00:" + asserted + "+00:00', " + expires +
         ", '{}', X'00', 's', 'k', '2026-01-01T00:00:00+00:00', 'h', "
         "'2026-01-01T00:00:00+00:00')");
  }
  // Returns the text of the ReadError after checking that it is a backend error. If nothing is
  // thrown the result is "no failure", which matches none of the expected prefixes.
  const auto message = [&](auto&& run) {
    try {
      run();
    } catch (const ReadError& e) {
      EXPECT_EQ(e.kind(), ReadError::Kind::kBackend);
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  const CallerScope anyone = CallerScope::unauthenticated();
  // Rows come newest first, so c decodes and b then fails. The good row already read is not handed
  // back; the whole listing ends in the error.
  EXPECT_TRUE(message([&] { list_attestations(*backend_, {}, std::nullopt, 10, anyone); })
                  .starts_with("list_attestations row: "));
  EXPECT_TRUE(message([&] { list_attestations_for(*backend_, "k", std::nullopt, 10, anyone); })
                  .starts_with("list_attestations_for row: "));
  // The newest row alone decodes.
  EXPECT_EQ(list_attestations(*backend_, {}, std::nullopt, 1, anyone).items.size(), 1u);

  // The statement functions are called directly with hand-made jobs of SQL, values and limit, so
  // that a failure can be forced at a chosen step.
  backend_->run_reader_task([&](Connection& connection) {
    EXPECT_TRUE(message([&] {
                  attestation_listing_statement("list_attestations", {"SELECT nonsense FROM", {}, 1},
                                                connection);
                }).starts_with("list_attestations prepare: "));
    // The SQL is valid but its one placeholder gets no value. The mismatch is found before any row
    // is read and is reported as the query step.
    EXPECT_EQ(message([&] {
                revocation_listing_statement({"SELECT * FROM federation_revocations LIMIT ?1", {}, 1},
                                             connection);
              }),
              "list_revocations query: invalid parameter count: the statement takes 1, 0 given");
    // This statement prepares and runs, and yields one row, but that row has only an integer
    // key_id. Decoding it as a key record fails, which is the row step.
    EXPECT_TRUE(message([&] {
                  federation_key_listing_statement({"SELECT 1 AS key_id LIMIT ?1",
                                                    {std::int64_t{5}}, 5},
                                                   connection);
                }).starts_with("list_federation_keys row: "));
  });
}

}  // namespace
}  // namespace fenra::store::sqlite
