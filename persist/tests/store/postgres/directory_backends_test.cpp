// The same directory behaviour on both relational backends: key records put through the
// admission insert and read back, local-tier attestations written and listed, and trusted-local
// families written, looked up, listed by member and listed as a chain of versions. Each case
// runs on a fresh SQLite store and on a freshly migrated PostgreSQL database (the server that
// scripts/with-postgres starts; skipped without one, failed under CI).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "scratch_database.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/directory/postgres_directory.hpp"
#include "store/postgres/migrate.hpp"
#include "store/postgres/pg.hpp"
#include "store/sqlite/directory/sqlite_directory.hpp"
#include "store/sqlite/open.hpp"

namespace fenra::persist::store {
namespace {

using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using postgres::test::server_url;

// ---- The two backends ----------------------------------------------------------------------

struct SqliteStore {
  // Read by the fixture before it opens anything, so the SQLite cases run even where no server is
  // available.
  static constexpr bool kNeedsServer = false;
  std::shared_ptr<const federation::FederationDirectory> open() {
    base::log::Capture quiet;  // the migration runner logs every script it applies
    return sqlite::SqliteDirectory::create(sqlite::open("sqlite::memory:", true));
  }
};

// The scratch database lives in an optional that stays empty until open(). Constructing the store,
// which happens even for a test about to be skipped, therefore creates no database.
struct PostgresStore {
  static constexpr bool kNeedsServer = true;
  std::optional<postgres::test::ScratchDatabase> scratch;
  std::shared_ptr<const federation::FederationDirectory> open() {
    // Must come first, since the backend connects to the URL of the database made here. The
    // scratch object stays in the store so that it outlasts this call.
    scratch.emplace("fenra_dir");
    auto backend = postgres::PostgresBackend::open(scratch->url());
    // Declared after the backend is opened, so it covers the migrations and the creation of the
    // directory but not the connection step.
    base::log::Capture quiet;
    // The new database needs its schema before a directory is created on it.
    postgres::run_migrations(*backend);
    return postgres::PostgresDirectory::create(backend);
  }
};

// Holds the store as a member, not a temporary, because PostgresStore owns the database its
// directory works on. Derived fixtures call this SetUp and then add the rows they need.
template <typename Store>
class DirectoryOnBothBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before open(), which would try to reach the server. Under CI a missing server is
    // a failure, so the PostgreSQL cases cannot drop out unnoticed; elsewhere they are skipped.
    // Both macros return from here with directory_ still null.
    if (Store::kNeedsServer && server_url().empty()) {
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    directory_ = store_.open();
  }
  // Destroyed before the store, which may drop the database.
  void TearDown() override { directory_.reset(); }

  const federation::FederationDirectory& dir() const { return *directory_; }

  // Declared before directory_, so member destruction also takes the directory first, the same
  // order TearDown enforces.
  Store store_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
};

using Backends = ::testing::Types<SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(DirectoryOnBothBackends, Backends);

// ---- Records -----------------------------------------------------------------------------------

base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// Derives a repeatable 32-byte key from the last character of the id. For "k-a" that character is
// 97, so byte 0 is 97, byte 1 is 104 and byte 31 is 217 + 97 = 314, which wraps to 58. Two ids
// with the same ending share a key, and the id must not be empty.
std::string pubkey_of(std::string_view key_id) {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<unsigned char>(key_id.back()));
  }
  return base::base64_encode(bytes);
}

// A self-signed record that passes every admission check. Instants carry microseconds at most,
// the precision both stores keep.
records::KeyRecord admissible(std::string key_id, std::string identity_type = "agent",
                              std::string identity_ref = "ref-1") {
  records::KeyRecord record;
  record.key_id = key_id;
  record.pubkey_ed25519_base64 = pubkey_of(key_id);
  record.algorithm = "hybrid";
  record.identity_type = std::move(identity_type);
  record.identity_ref = std::move(identity_ref);
  record.valid_from = at("2026-01-02T03:04:05Z");
  // Plain concatenation without escaping, so ids used in these tests must not contain quotes or
  // backslashes.
  record.registration_envelope = base::json::parse(R"({"key_id":")" + key_id + R"(","n":1})");
  record.original_content_hash = "00ff10ab";
  record.scrub_signature_classical = "sig-" + key_id;
  // The scrub key is the record's own key, so no other key has to be registered first.
  record.scrub_key_id = key_id;
  record.scrub_timestamp = at("2026-01-02T03:04:06.5Z");
  // A claim the store has to replace. The read-back test compares the stored hash with a
  // recomputed one, so keeping this text would fail.
  record.persist_row_hash = "whatever the sender claimed";
  return record;
}

// Lets any FederationError through, so a refused put fails the test unless the call is wrapped in
// refusal_of.
void put(const federation::FederationDirectory& dir, const records::KeyRecord& record) {
  dir.put_public_key(records::SignedKeyRecord{record});
}

std::vector<std::string> key_ids(const std::vector<records::KeyRecord>& records) {
  std::vector<std::string> ids;
  for (const records::KeyRecord& record : records) ids.push_back(record.key_id);
  return ids;
}

std::vector<std::string> ids_of(const std::vector<records::Attestation>& rows) {
  std::vector<std::string> ids;
  for (const records::Attestation& row : rows) ids.push_back(row.attestation_id);
  return ids;
}

// Turns an expected exception into a value the test can inspect. If the body returns normally, the
// test is marked as failed and a placeholder error comes back, so the caller's own checks still
// run. Exceptions of other types are not caught.
template <typename Body>
FederationError refusal_of(Body&& body) {
  try {
    body();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "not refused";
  return FederationError::backend("not refused");
}

// ---- Key records -------------------------------------------------------------------------------

TYPED_TEST(DirectoryOnBothBackends, PutKeyRecordsReadBackWithTheRecomputedHash) {
  struct Case {
    const char* name;
    // The shape functions are captureless lambdas stored as plain pointers; each one edits an
    // otherwise admissible record.
    void (*shape)(records::KeyRecord&);
  };
  const Case cases[] = {
      {"plain", [](records::KeyRecord&) {}},
      {"complete and bounded",
       [](records::KeyRecord& r) {
         r.pubkey_ml_dsa_65_base64 = "bWxkc2E=";
         r.scrub_signature_pqc = "cHFj";
         // The smallest fraction the stores keep, one microsecond. Together with the six digits of
         // valid_until it would expose rounding.
         r.pqc_completed_at = at("2026-01-03T00:00:00.000001Z");
         r.valid_until = at("2027-01-01T00:00:00.123456Z");
       }},
      {"consent role", [](records::KeyRecord& r) { r.consent_role = "peer"; }},
      {"co-signed",
       [](records::KeyRecord& r) {
         // The third value is empty for one co-signer and filled for the other, so the stores must
         // keep absent and present apart.
         r.additional_scrubs = {{"k-other", "c2ln", std::nullopt, std::nullopt},
                                {"k-third", "c2lnMg==", "cHE=", std::nullopt}};
       }},
      {"nested envelope",
       [](records::KeyRecord& r) {
         // Mixes nesting, differing element types, 2.50 with its trailing zero and a null member,
         // the places where a JSON column is most likely to give back something other than what
         // went in.
         r.registration_envelope =
             base::json::parse(R"({"key_id":"x","nested":{"a":[1,2.50,"t"]},"z":null})");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so each gets its own id, k-0 to k-4; reusing one would end in
    // a conflict.
    records::KeyRecord record = admissible("k-" + std::to_string(n++));
    c.shape(record);
    put(this->dir(), record);

    const std::optional<records::KeyRecord> stored = this->dir().lookup_public_key(record.key_id);
    ASSERT_TRUE(stored.has_value());
    // The store keeps its own hash, never the one that arrived; everything else as put.
    EXPECT_EQ(stored->persist_row_hash, codecs::key_record_row_hash(*stored));
    records::KeyRecord expected = record;
    // Applied to the expected copy so that both sides of the comparison have been through the same
    // envelope step.
    records::ensure_storage_stable_envelope(expected.registration_envelope);
    expected.persist_row_hash = stored->persist_row_hash;
    EXPECT_EQ(*stored, expected);
  }
  EXPECT_EQ(this->dir().lookup_public_key("k-unknown"), std::nullopt);
}

TYPED_TEST(DirectoryOnBothBackends, ARePutIsIdempotentAndADifferentRecordIsAConflict) {
  const records::KeyRecord record = admissible("k-1");
  put(this->dir(), record);
  put(this->dir(), record);  // identical: success, nothing written

  records::KeyRecord changed = record;
  // A single changed field is enough to turn the repeat from a success into a conflict.
  changed.identity_ref = "ref-2";
  const FederationError error = refusal_of([&] { put(this->dir(), changed); });
  EXPECT_STREQ(error.what(),
               "conflicts with existing row: key_id k-1 already exists with "
               "different content");
  // Shows that the conflict did not update the stored row.
  EXPECT_EQ(this->dir().lookup_public_key("k-1")->identity_ref, "ref-1");
}

TYPED_TEST(DirectoryOnBothBackends, RefusedKeyRecordsLeaveNoRow) {
  struct Case {
    const char* name;
    void (*shape)(records::KeyRecord&);
    // An expected prefix. The empty string matches any message, so for those cases only the error
    // kind is fixed.
    std::string text;
  };
  const Case cases[] = {
      {"content hash not hex", [](records::KeyRecord& r) { r.original_content_hash = "xyz"; },
       "invalid argument: original_content_hash hex decode: "},
      {"unknown consent role", [](records::KeyRecord& r) { r.consent_role = "boss"; }, ""},
      {"short ed25519 key",
       [](records::KeyRecord& r) {
         // One byte short of a full key. Both 31 and 32 bytes encode to 44 base64 characters, so
         // only the decoded length shows the difference.
         r.pubkey_ed25519_base64 = base::base64_encode(std::vector<std::uint8_t>(31, 1));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same id serves every case, which relies on each refusal leaving no row; the lookup below
    // checks that before the next pass.
    records::KeyRecord record = admissible("k-bad");
    c.shape(record);
    const FederationError error = refusal_of([&] { put(this->dir(), record); });
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument") << error.what();
    EXPECT_THAT(error.what(), ::testing::StartsWith(c.text));
    EXPECT_EQ(this->dir().lookup_public_key("k-bad"), std::nullopt);
  }
}

TYPED_TEST(DirectoryOnBothBackends, IdentityListingsMatchTheWholeColumn) {
  // Put in the order c, a, b, so the expected k-a, k-c below can come only from sorting and not
  // from insertion order.
  put(this->dir(), admissible("k-c", "agent", "ref-a"));
  put(this->dir(), admissible("k-a", "agent", "ref-b"));
  put(this->dir(), admissible("k-b", "primitive", "ref-a"));

  EXPECT_THAT(key_ids(this->dir().list_keys_by_identity_type("agent")), ElementsAre("k-a", "k-c"));
  // A prefix of a stored type must find nothing.
  EXPECT_THAT(key_ids(this->dir().list_keys_by_identity_type("agen")), IsEmpty());
  // Matched without regard to order, so this listing fixes which keys are returned but not their
  // sequence.
  EXPECT_THAT(key_ids(this->dir().lookup_keys_for_identity("ref-a")),
              ::testing::UnorderedElementsAre("k-b", "k-c"));
  EXPECT_THAT(this->dir().lookup_keys_for_identity("ref-z"), IsEmpty());
}

// ---- Local attestations ------------------------------------------------------------------------

records::LocalAttestationInput local(std::string id, std::string dimension = "mood",
                                     std::string attester = "k-a") {
  // Leaves the attested key, assertion time, weight and signatures unset, so a test that sets one
  // of them shows its effect alone. The default attester is registered by the fixture below.
  records::LocalAttestationInput in;
  in.attestation_id = std::move(id);
  in.attesting_key_id = std::move(attester);
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = std::move(dimension);
  return in;
}

template <typename Store>
class LocalAttestationsOnBothBackends : public DirectoryOnBothBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBothBackends<Store>::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so control
    // still arrives here with directory_ null. Without this check the puts below would dereference
    // it.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("k-a"));
    put(this->dir(), admissible("k-b"));
  }
  // Starts from the beginning with a limit of 100, well above what the tests store, so the result
  // is the whole local tier in listing order.
  std::vector<std::string> local_ids() const {
    return ids_of(this->dir().list_local_tier_attestations(std::nullopt, 100));
  }
};
TYPED_TEST_SUITE(LocalAttestationsOnBothBackends, Backends);

TYPED_TEST(LocalAttestationsOnBothBackends, UpsertReplacesTheDimensionAndInsertAppends) {
  const auto& dir = this->dir();
  // Differs from the upserted rows only in dimension, and the next row only in attester. Both have
  // to remain after every replace.
  dir.attestation_insert_local(local("other-dimension", "sleep"));
  dir.attestation_insert_local(local("other-attester", "mood", "k-b"));

  EXPECT_EQ(dir.attestation_upsert_local(local("u1")), "u1");
  EXPECT_EQ(dir.attestation_upsert_local(local("u2")), "u2");
  // u1 is gone because u2 has the same attester and dimension. The listing is ordered by id, not
  // by time of writing, so the bystanders come before u2.
  EXPECT_THAT(this->local_ids(), ElementsAre("other-attester", "other-dimension", "u2"));

  // An insert with the same attester and dimension as u2 removes nothing, so the pair now has
  // three rows.
  EXPECT_EQ(dir.attestation_insert_local(local("i1")), "i1");
  EXPECT_EQ(dir.attestation_insert_local(local("i2")), "i2");
  EXPECT_THAT(this->local_ids(),
              ElementsAre("i1", "i2", "other-attester", "other-dimension", "u2"));

  // One replace removes every earlier local row of the pair.
  dir.attestation_upsert_local(local("u3"));
  EXPECT_THAT(this->local_ids(), ElementsAre("other-attester", "other-dimension", "u3"));

  // A second write of a stored id keeps the first row and still answers the id.
  records::LocalAttestationInput again = local("u3", "sleep");
  again.weight = 9;
  EXPECT_EQ(dir.attestation_insert_local(again), "u3");
  // The start value "other" is not a stored id. The listing begins at the first id that sorts
  // after it, and the limit of 1 cuts off "other-dimension".
  const std::vector<records::Attestation> rows = dir.list_local_tier_attestations("other", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attestation_id, "other-attester");

  // Local rows never appear in the federation-tier listings.
  EXPECT_THAT(dir.list_attestations_by("k-a"), IsEmpty());
  // With no attested key named, the attester is recorded as the attested key, so these rows do
  // concern k-a and are left out only because of their tier.
  EXPECT_THAT(dir.list_attestations_for("k-a"), IsEmpty());
}

TYPED_TEST(LocalAttestationsOnBothBackends, StoresAnUnsignedPrivateRow) {
  records::LocalAttestationInput in = local("row-1");
  in.attestation_envelope.asserted_at = "2026-05-06T07:08:09.250+02:00";
  in.weight = 0.75;
  in.expires_at = at("2027-01-01T00:00:00Z");
  // These subjects have no key records here, and the write must succeed all the same.
  in.subject_key_ids = {"k-c", "k-d"};
  this->dir().attestation_insert_local(in);

  const std::vector<records::Attestation> rows =
      this->dir().list_attestations_for_migration(std::nullopt, 10);
  // The test must stop if this fails, because the next line takes the first element.
  ASSERT_EQ(rows.size(), 1u);
  const records::Attestation& row = rows[0];
  EXPECT_EQ(row.attested_key_id, "k-a");  // the attester, when none is named
  // The two-hour offset is taken off, 07:08:09.250 becoming 05:08:09.25 UTC. The envelope
  // comparison further down still expects the original text with its offset.
  EXPECT_EQ(row.asserted_at, at("2026-05-06T05:08:09.25Z"));
  EXPECT_EQ(row.scrub_timestamp, row.asserted_at);
  EXPECT_EQ(row.scrub_key_id, "k-a");
  // An unsigned row has an empty classical signature but no PQC signature at all. The two forms
  // are distinct, and a store must not turn one into the other.
  EXPECT_EQ(row.scrub_signature_classical, "");
  EXPECT_EQ(row.scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(row.original_content_hash, "");
  EXPECT_EQ(row.weight, 0.75);
  EXPECT_EQ(row.expires_at, in.expires_at);
  EXPECT_EQ(row.tier, "local");
  EXPECT_EQ(row.cohort_scope, "self");
  EXPECT_EQ(row.withdraws_admission_rule, std::nullopt);
  EXPECT_THAT(row.subject_key_ids, ElementsAre("k-c", "k-d"));
  EXPECT_EQ(
      row.attestation_envelope,
      base::json::parse(R"({"dimension":"mood","asserted_at":"2026-05-06T07:08:09.250+02:00"})"));
  // Recomputed from the row as listed, so a column that changed on the way through the store would
  // break the match.
  EXPECT_EQ(row.persist_row_hash, codecs::attestation_row_hash(row));
}

TYPED_TEST(LocalAttestationsOnBothBackends, PagesCompareIdsAsText) {
  // By character code the order is '1' (49), '9' (57), 'B' (66), 'a' (97). Numeric order would put
  // 9 before 10, and a language-aware collation would usually put a before B, so both backends
  // have to compare plain text.
  for (const char* id : {"9", "10", "a", "B"}) {
    this->dir().attestation_insert_local(local(id, std::string("d-") + id));
  }
  struct Case {
    std::optional<std::string_view> after;
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  // The start id is exclusive: after "9" the page begins at "B". Starting from the last id gives
  // an empty page, and a limit of 0 means no rows, not an unlimited listing.
  const Case cases[] = {
      {std::nullopt, 10, {"10", "9", "B", "a"}},
      {std::nullopt, 2, {"10", "9"}},
      {"9", 2, {"B", "a"}},
      {"a", 5, {}},
      {std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.after.value_or("<none>")) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(ids_of(this->dir().list_local_tier_attestations(c.after, c.limit)), c.ids);
    // The migration listing must page exactly like the local-tier one while only local rows exist.
    EXPECT_EQ(ids_of(this->dir().list_attestations_for_migration(c.after, c.limit)), c.ids);
  }
}

TYPED_TEST(LocalAttestationsOnBothBackends, RefusalsComeBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    // Each entry breaks one rule on an otherwise acceptable input, so the message can be tied to
    // that rule.
    void (*change)(records::LocalAttestationInput&);
    std::string text;
  };
  const Case cases[] = {
      {"no dimension", [](auto& in) { in.attestation_envelope.dimension.reset(); },
       "invalid argument: local attestation envelope must carry a \"dimension\" string"},
      {"wider scope", [](auto& in) { in.cohort_scope = "family"; },
       "invalid argument: local-tier attestations must be cohort_scope='self' (private to the "
       "producing occurrence until promotion; MRG §10.1.5 tier read-gate, AV-59) — got 'family'"},
      {"capacity dimension", [](auto& in) { in.attestation_envelope.dimension = "capacity:x"; },
       "invalid argument: capacity:* attestations are ineligible for the local tier (MRG §7.5 "
       "anti-Goodhart, AV-62): capacity is third-party-attested — federation-tier, signed, "
       "attesting_key_id != attested_key_id — got 'capacity:x'"},
      {"unsigned subject-side withdraws",
       [](auto& in) {
         // Listing the attester k-a as a subject makes the withdrawal subject-side, which is
         // refused without both signatures.
         in.attestation_type = "withdraws";
         in.subject_key_ids = {"k-a"};
       },
       "invalid argument: a subject-side revocation transiting the local tier requires a "
       "bound-hybrid signature (§10.1.3, AV-61): scrub_signature_classical + "
       "scrub_signature_pqc must be present and verify against the attester's registered "
       "pubkeys"},
      {"unknown attester", [](auto& in) { in.attesting_key_id = "k-nobody"; },
       "invalid argument: attesting_key_id k-nobody does not exist in federation_keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::LocalAttestationInput in = local("refused");
    c.change(in);
    const FederationError error = refusal_of([&] { this->dir().attestation_upsert_local(in); });
    // The whole message is compared, so rewording one in either backend breaks this test.
    EXPECT_EQ(error.what(), c.text);
  }
  // One check after the loop is enough, because with every upsert refused, nothing could have
  // removed a row left by an earlier case.
  EXPECT_THAT(this->local_ids(), IsEmpty());
}

// ---- Families -----------------------------------------------------------------------------------

records::FamilyMember member(std::string key_id, std::optional<std::string> role = std::nullopt) {
  // All members share one join time, a quarter second past midnight, so a lost fraction would show
  // in the comparisons. The role is absent unless a test passes one.
  return records::FamilyMember{std::move(key_id), at("2026-02-01T00:00:00.25Z"), std::move(role)};
}

records::Family family(std::string key_id, std::vector<records::FamilyMember> members) {
  records::Family f;
  f.family_key_id = std::move(key_id);
  // Reads the id from the field because the parameter has already been moved from.
  f.family_name = "the " + f.family_key_id;
  f.members = std::move(members);
  f.founded_at = at("2026-01-31T12:00:00Z");
  f.consensus_protocol = "quorum:2/3";
  f.persist_row_hash = "whatever the caller claimed";
  return f;
}

std::vector<std::string> family_ids(const std::vector<records::Family>& families) {
  std::vector<std::string> ids;
  for (const records::Family& f : families) ids.push_back(f.family_key_id);
  return ids;
}

// Registers every key the families may name, since an unregistered member is refused. k-c joins no
// family and serves as the registered key with an empty listing.
template <typename Store>
class FamiliesOnBothBackends : public DirectoryOnBothBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBothBackends<Store>::SetUp();
    // The base SetUp may have stopped early without a directory, and the puts need one.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* id : {"k-a", "k-b", "k-c"}) put(this->dir(), admissible(id));
  }
};
TYPED_TEST_SUITE(FamiliesOnBothBackends, Backends);

TYPED_TEST(FamiliesOnBothBackends, PutFamiliesReadBackWithTheRecomputedHash) {
  struct Case {
    const char* name;
    void (*shape)(records::Family&);
  };
  const Case cases[] = {
      {"plain", [](records::Family&) {}},
      {"every optional field",
       [](records::Family& f) {
         f.consensus_protocol = "founder_only";
         f.consensus_protocol_entrenched = true;
         f.dissolved_at = at("2026-03-01T00:00:00.123456Z");
         f.prev_head_digest = "ab12";
         f.charter_digest = "cd34";
         // Replaces the members with ones that carry roles; the plain case covers members without
         // them.
         f.members = {member("k-a", "founder"), member("k-b", "member")};
       }},
      {"no members", [](records::Family& f) { f.members.clear(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::Family offered = family("fam-" + std::to_string(n++), {member("k-a"), member("k-b")});
    c.shape(offered);
    this->dir().put_family_local(offered);
    records::Family expected = offered;
    expected.persist_row_hash = codecs::family_row_hash(offered);
    // Compares the optional directly with the family, so a missing row fails here without being
    // dereferenced.
    EXPECT_EQ(this->dir().lookup_family(offered.family_key_id), expected);
  }
  EXPECT_EQ(this->dir().lookup_family("fam-unknown"), std::nullopt);
}

TYPED_TEST(FamiliesOnBothBackends, RefusedFamiliesLeaveNoRow) {
  // A protocol in none of the canonical shapes, and a second member without a key record.
  records::Family bad_protocol = family("fam-p", {member("k-a")});
  bad_protocol.consensus_protocol = "whoever shouts loudest";
  const FederationError protocol = refusal_of([&] { this->dir().put_family_local(bad_protocol); });
  EXPECT_EQ(protocol.kind(), FederationError::Kind::ConsensusProtocolMalformed);
  EXPECT_THAT(protocol.what(), ::testing::HasSubstr("whoever shouts loudest"));

  // k-a is registered, so the refusal has to come from the second member, and the message must
  // name it.
  const records::Family unregistered = family("fam-m", {member("k-a"), member("k-nobody")});
  const FederationError missing = refusal_of([&] { this->dir().put_family_local(unregistered); });
  EXPECT_EQ(missing.kind(), FederationError::Kind::InvalidArgument);
  EXPECT_THAT(missing.what(),
              ::testing::HasSubstr("family fam-m member k-nobody is not a registered "
                                   "federation_keys row (members MUST be registered keys)"));

  EXPECT_EQ(this->dir().lookup_family("fam-p"), std::nullopt);
  EXPECT_EQ(this->dir().lookup_family("fam-m"), std::nullopt);
  // Both refused families listed k-a, so an empty result shows that no membership was left behind
  // either.
  EXPECT_THAT(this->dir().list_families_for_member("k-a"), IsEmpty());
}

TYPED_TEST(FamiliesOnBothBackends, ASecondPutOfOneFamilyFailsAndKeepsTheFirst) {
  const records::Family first = family("fam-1", {member("k-a")});
  this->dir().put_family_local(first);
  // Same id with a different member and name. Unlike a repeated key record, this surfaces as a
  // Backend error from the insert, not as a conflict message.
  records::Family second = family("fam-1", {member("k-b")});
  second.family_name = "another name";
  const FederationError error = refusal_of([&] { this->dir().put_family_local(second); });
  EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
  EXPECT_THAT(error.what(), ::testing::HasSubstr("insert family: "));
  // Guards the dereference in the next line.
  ASSERT_TRUE(this->dir().lookup_family("fam-1"));
  EXPECT_EQ(this->dir().lookup_family("fam-1")->family_name, first.family_name);
}

TYPED_TEST(FamiliesOnBothBackends, MemberListingsMatchTheKeyIdExactlyInKeyOrder) {
  // Put in the order z, m, a, so the sorted results below cannot be insertion order.
  this->dir().put_family_local(family("fam-z", {member("k-a"), member("k-b")}));
  this->dir().put_family_local(family("fam-m", {member("k-b", "founder")}));
  this->dir().put_family_local(family("fam-a", {member("k-a")}));
  EXPECT_THAT(family_ids(this->dir().list_families_for_member("k-a")),
              ElementsAre("fam-a", "fam-z"));
  EXPECT_THAT(family_ids(this->dir().list_families_for_member("k-b")),
              ElementsAre("fam-m", "fam-z"));
  // Containment is by whole key id, never a prefix or a role.
  EXPECT_THAT(this->dir().list_families_for_member("k-"), IsEmpty());
  // "founder" is stored as k-b's role in fam-m, so a search through the whole member text would
  // wrongly find it.
  EXPECT_THAT(this->dir().list_families_for_member("founder"), IsEmpty());
  EXPECT_THAT(this->dir().list_families_for_member("k-c"), IsEmpty());
}

TYPED_TEST(FamiliesOnBothBackends, AFamilyNeverSupersededHasOnlyItsLiveVersion) {
  const records::Family offered = family("fam-v", {member("k-a")});
  this->dir().put_family_local(offered);
  const std::vector<records::GroupVersion> versions =
      this->dir().list_group_versions(records::Cohort::family, "fam-v");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].cohort, records::Cohort::family);
  EXPECT_EQ(versions[0].group_key_id, "fam-v");
  // Numbering starts at 1, and the live row counts as a version although nothing has been
  // superseded.
  EXPECT_EQ(versions[0].version, 1u);
  EXPECT_TRUE(versions[0].is_current);
  EXPECT_EQ(versions[0].authorization, std::nullopt);
  EXPECT_EQ(versions[0].superseded_at, std::nullopt);
  // The snapshot decodes to the same family that lookup returns, so it carries the recomputed hash
  // and not the caller's claim.
  EXPECT_EQ(codecs::read_family(versions[0].snapshot), *this->dir().lookup_family("fam-v"));

  EXPECT_THAT(this->dir().list_group_versions(records::Cohort::family, "fam-unknown"), IsEmpty());
  // A family key is not a community.
  EXPECT_THAT(this->dir().list_group_versions(records::Cohort::community, "fam-v"), IsEmpty());
  // An unknown id or the wrong cohort gives an empty list, but asking for the self cohort is an
  // invalid argument, so callers must expect an exception there.
  const FederationError self =
      refusal_of([&] { this->dir().list_group_versions(records::Cohort::self, "fam-v"); });
  EXPECT_EQ(self.kind(), FederationError::Kind::InvalidArgument);
  EXPECT_THAT(self.what(),
              ::testing::HasSubstr("list_group_versions: the `self` cohort is not versioned"));
}

}  // namespace
}  // namespace fenra::persist::store
