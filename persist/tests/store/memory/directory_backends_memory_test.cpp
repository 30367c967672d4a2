// The same directory behaviour on the memory backend and on SQLite: key records put and read
// back, local-tier attestations written and read through the listings both carry, and families
// written through the local door and looked up. Each case runs on a fresh directory of each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/attestation_type_census.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "store/memory/memory_directory.hpp"
#include "store/sqlite/directory/sqlite_directory.hpp"
#include "store/sqlite/open.hpp"

namespace fenra::persist::store {
namespace {

using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- The two backends ----------------------------------------------------------------------

struct MemoryStore {
  // Builds a new MemoryBackend on each call, so two directories opened here never share rows.
  std::shared_ptr<const federation::FederationDirectory> open() {
    return memory::MemoryDirectory::create(std::make_shared<memory::MemoryBackend>());
  }
};

// Offers the same open() as MemoryStore, which is all the fixture asks of a backend. Another
// backend joins the suites by providing open() and an entry in Backends.
struct SqliteStore {
  std::shared_ptr<const federation::FederationDirectory> open() {
    base::log::Capture quiet;  // the migration runner logs every script it applies
    return sqlite::SqliteDirectory::create(sqlite::open("sqlite:///", true));
  }
};

// GoogleTest constructs a new fixture object for every test, so SetUp gives each test and backend
// pair its own directory. Cases looped inside one test body do share it, which is why those loops
// either number their ids or rely on a refusal leaving nothing behind.
template <typename Store>
class DirectoryOnMemoryAndSqlite : public ::testing::Test {
 protected:
  // The Store is a temporary that is gone after this statement. Only the directory is kept, so a
  // store used here must not own anything the directory still needs.
  void SetUp() override { directory_ = Store{}.open(); }
  const federation::FederationDirectory& dir() const { return *directory_; }

  std::shared_ptr<const federation::FederationDirectory> directory_;
};

using Backends = ::testing::Types<MemoryStore, SqliteStore>;
// Every TYPED_TEST body is compiled and run once per entry in Backends, so an expected text or
// order written in a test has to hold for both stores.
TYPED_TEST_SUITE(DirectoryOnMemoryAndSqlite, Backends);

// ---- Records -----------------------------------------------------------------------------------

base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// Fills 32 bytes with i * 7 plus the last character of the id, wrapping at 256. For "k-1" the
// character is 49, so the bytes run 49, 56, 63 and so on, and the last is 217 + 49 = 266, stored
// as 10. Ids ending in the same character get the same key, and an empty id must not be passed
// because back() needs a character.
std::string pubkey_of(std::string_view key_id) {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<unsigned char>(key_id.back()));
  }
  return base::base64_encode(bytes);
}

// A self-signed record that passes every admission check of both backends. Instants carry
// microseconds at most, the precision SQLite keeps.
records::KeyRecord admissible(std::string key_id) {
  records::KeyRecord record;
  record.key_id = key_id;
  record.pubkey_ed25519_base64 = pubkey_of(key_id);
  record.algorithm = "hybrid";
  record.identity_type = "agent";
  record.identity_ref = "ref-1";
  record.valid_from = at("2026-01-02T03:04:05Z");
  // The id is spliced into the JSON text unescaped, giving {"key_id":"k-1","n":1} for "k-1". An id
  // holding a quote or a backslash would break the parse.
  record.registration_envelope = base::json::parse(R"({"key_id":")" + key_id + R"(","n":1})");
  record.original_content_hash = "00ff10ab";
  record.scrub_signature_classical = "sig-" + key_id;
  // Naming the record's own key as the scrub key is what makes it self-signed.
  record.scrub_key_id = key_id;
  record.scrub_timestamp = at("2026-01-02T03:04:06.5Z");
  // Deliberately not a real hash. A directory that echoed this value back would fail the
  // comparison with the recomputed one.
  record.persist_row_hash = "whatever the sender claimed";
  return record;
}

void put(const federation::FederationDirectory& dir, const records::KeyRecord& record) {
  dir.put_public_key(records::SignedKeyRecord{record});
}

// Keeps the order of the rows, so a matcher on the result checks order as well as content.
std::vector<std::string> ids_of(const std::vector<records::Attestation>& rows) {
  std::vector<std::string> ids;
  for (const records::Attestation& row : rows) ids.push_back(row.attestation_id);
  return ids;
}

// Runs the body and hands back a copy of the FederationError it throws, so a test can look at kind
// and text afterwards. Any other exception type passes through and fails the test in GoogleTest
// itself.
template <typename Body>
FederationError refusal_of(Body&& body) {
  try {
    body();
  } catch (const FederationError& error) {
    return error;
  }
  // ADD_FAILURE marks the test failed but carries on, which a function returning a value needs,
  // since FAIL can only be used where the function returns void. The error returned next is a
  // placeholder for the caller's remaining checks.
  ADD_FAILURE() << "not refused";
  return FederationError::backend("not refused");
}

// ---- Key records -------------------------------------------------------------------------------

TYPED_TEST(DirectoryOnMemoryAndSqlite, PutKeyRecordsReadBackWithTheRecomputedHash) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*shape)(records::KeyRecord&);
  };
  const Case cases[] = {
      {"plain", [](records::KeyRecord&) {}},
      {"complete and bounded",
       [](records::KeyRecord& r) {
         r.pubkey_ml_dsa_65_base64 = "bWxkc2E=";
         r.scrub_signature_pqc = "cHFj";
         // One microsecond here and six full digits in valid_until show whether a store rounds or
         // cuts the fraction.
         r.pqc_completed_at = at("2026-01-03T00:00:00.000001Z");
         r.valid_until = at("2027-01-01T00:00:00.123456Z");
       }},
      {"consent role", [](records::KeyRecord& r) { r.consent_role = "peer"; }},
      {"co-signed",
       [](records::KeyRecord& r) {
         // One co-signer leaves the third value empty and the other fills it, so both an absent
         // and a present optional have to survive the round trip.
         r.additional_scrubs = {{"k-other", "c2ln", std::nullopt, std::nullopt},
                                {"k-third", "c2lnMg==", "cHE=", std::nullopt}};
       }},
      {"nested envelope",
       [](records::KeyRecord& r) {
         // Covers nesting, an array of mixed types, a number written with a trailing zero and an
         // explicit null. The inner key_id "x" differs from the record's own id, and the put still
         // has to succeed.
         r.registration_envelope =
             base::json::parse(R"({"key_id":"x","nested":{"a":[1,2.50,"t"]},"z":null})");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes its own id, k-0 to k-4. With a shared id the second case would be refused as
    // a conflict with the first.
    records::KeyRecord record = admissible("k-" + std::to_string(n++));
    c.shape(record);
    put(this->dir(), record);

    const std::optional<records::KeyRecord> stored = this->dir().lookup_public_key(record.key_id);
    ASSERT_TRUE(stored.has_value());
    // The hash is recomputed from the row that came back, so it must agree with the stored content
    // and not merely differ from the sender's claim.
    EXPECT_EQ(stored->persist_row_hash, codecs::key_record_row_hash(*stored));
    records::KeyRecord expected = record;
    // The expected envelope goes through ensure_storage_stable_envelope before the comparison. The
    // hash is then copied from the stored row, as it has been checked already, which leaves every
    // other field to match what was sent.
    records::ensure_storage_stable_envelope(expected.registration_envelope);
    expected.persist_row_hash = stored->persist_row_hash;
    EXPECT_EQ(*stored, expected);
  }
  EXPECT_EQ(this->dir().lookup_public_key("k-unknown"), std::nullopt);
}

TYPED_TEST(DirectoryOnMemoryAndSqlite, ARePutIsIdempotentAndADifferentRecordIsAConflict) {
  const records::KeyRecord record = admissible("k-1");
  put(this->dir(), record);
  // Any exception from this call would fail the test. The repeat has to succeed even though the
  // claimed hash it carries is not the hash stored with the row.
  put(this->dir(), record);

  records::KeyRecord changed = record;
  changed.identity_ref = "ref-2";
  EXPECT_STREQ(refusal_of([&] { put(this->dir(), changed); }).what(),
               "conflicts with existing row: key_id k-1 already exists with different content");
  // The refused put must not have overwritten anything, so the first reference is still there.
  EXPECT_EQ(this->dir().lookup_public_key("k-1")->identity_ref, "ref-1");
}

TYPED_TEST(DirectoryOnMemoryAndSqlite, RefusedKeyRecordsLeaveNoRow) {
  struct Case {
    const char* name;
    void (*shape)(records::KeyRecord&);
    std::string kind;
    std::string text;
  };
  const Case cases[] = {
      {"unknown consent role", [](records::KeyRecord& r) { r.consent_role = "boss"; },
       "federation_invalid_argument",
       "invalid argument: consent_role 'boss' is not a recognized VR 3.4.7.2 token (expected one "
       "of: unregistered, temporary, partnered, anonymous, authorized_review, peer)"},
      {"short ed25519 key",
       [](records::KeyRecord& r) {
         // 31 bytes is one short of the key size. In base64 both 31 and 32 bytes take 44
         // characters, so the length of the text does not tell them apart and the decoded size has
         // to be checked.
         r.pubkey_ed25519_base64 = base::base64_encode(std::vector<std::uint8_t>(31, 1));
       },
       "federation_invalid_argument", "invalid argument: "},
      {"node and agent", [](records::KeyRecord& r) { r.identity_type = "node,agent"; },
       "federation_node_identity_not_exclusive",
       "key \"k-bad\" identity_type \"node,agent\" fuses node with an actor role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases reuse one id. That works because a refused put leaves no row, which the lookup at
    // the end of each pass confirms before the next case starts.
    records::KeyRecord record = admissible("k-bad");
    c.shape(record);
    const FederationError error = refusal_of([&] { put(this->dir(), record); });
    EXPECT_EQ(error.kind_token(), c.kind) << error.what();
    // Compared as a prefix, so the short key case fixes only the "invalid argument: " opening and
    // leaves the detail after it open.
    EXPECT_THAT(error.what(), ::testing::StartsWith(c.text));
    EXPECT_EQ(this->dir().lookup_public_key("k-bad"), std::nullopt);
  }
}

// ---- Local attestations ------------------------------------------------------------------------

records::LocalAttestationInput local(std::string id, std::string dimension = "mood",
                                     std::string attester = "k-a") {
  // Sets the minimum an unsigned local write needs. The default attester k-a is one the fixture
  // registers, and the attested key, assertion time and weight are left for the directory or the
  // test to settle.
  records::LocalAttestationInput in;
  in.attestation_id = std::move(id);
  in.attesting_key_id = std::move(attester);
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = std::move(dimension);
  return in;
}

template <typename Store>
class LocalAttestationsOnMemoryAndSqlite : public DirectoryOnMemoryAndSqlite<Store> {
 protected:
  // The base SetUp has to run first because put needs an open directory. Both keys are registered
  // here since a local write from an attester without a key record is refused.
  void SetUp() override {
    DirectoryOnMemoryAndSqlite<Store>::SetUp();
    put(this->dir(), admissible("k-a"));
    put(this->dir(), admissible("k-b"));
  }
  // Renders each census row as type=count, so five rows of one type read "self_report=5". It tells
  // how many rows exist, and get_attestation tells which ones.
  std::vector<std::string> census_types() const {
    std::vector<std::string> types;
    for (const auto& row : this->dir().attestation_type_census()) {
      types.push_back(row.attestation_type + "=" + std::to_string(row.count));
    }
    return types;
  }
};
TYPED_TEST_SUITE(LocalAttestationsOnMemoryAndSqlite, Backends);

TYPED_TEST(LocalAttestationsOnMemoryAndSqlite, UpsertReplacesTheDimensionAndInsertAppends) {
  const auto& dir = this->dir();
  // Two bystanders: this one shares only the attester with the rows below, the next shares only
  // the dimension. Both must outlive every upsert, which shows that a replace needs the pair to
  // match.
  dir.attestation_insert_local(local("other-dimension", "sleep"));
  dir.attestation_insert_local(local("other-attester", "mood", "k-b"));

  EXPECT_EQ(dir.attestation_upsert_local(local("u1")), "u1");
  EXPECT_EQ(dir.attestation_upsert_local(local("u2")), "u2");
  EXPECT_EQ(dir.get_attestation("u1"), std::nullopt);
  EXPECT_TRUE(dir.get_attestation("u2").has_value());

  EXPECT_EQ(dir.attestation_insert_local(local("i1")), "i1");
  EXPECT_EQ(dir.attestation_insert_local(local("i2")), "i2");
  // Two bystanders, u2, i1 and i2 make five.
  EXPECT_THAT(this->census_types(), ElementsAre("self_report=5"));

  // Removes u2, i1 and i2 and adds u3, so the count goes from 5 to 5 - 3 + 1 = 3.
  dir.attestation_upsert_local(local("u3"));
  for (const char* gone : {"u2", "i1", "i2"}) EXPECT_EQ(dir.get_attestation(gone), std::nullopt);
  EXPECT_THAT(this->census_types(), ElementsAre("self_report=3"));

  // A second write of a stored id keeps the first row and still answers the id.
  records::LocalAttestationInput again = local("u3", "sleep");
  again.weight = 9;
  EXPECT_EQ(dir.attestation_insert_local(again), "u3");
  EXPECT_EQ(dir.get_attestation("u3")->weight, std::nullopt);
  EXPECT_THAT(this->census_types(), ElementsAre("self_report=3"));

  // Local rows never appear in the federation-tier listings.
  EXPECT_THAT(ids_of(dir.list_attestations_by("k-a")), IsEmpty());
  EXPECT_THAT(ids_of(dir.list_attestations_for("k-a")), IsEmpty());
  // The limit of 10 is above the three stored rows, so an empty result comes from the tier and not
  // from paging.
  EXPECT_THAT(dir.list_attestations_since(std::nullopt, 10), IsEmpty());
}

TYPED_TEST(LocalAttestationsOnMemoryAndSqlite, StoresAnUnsignedPrivateRow) {
  records::LocalAttestationInput in = local("row-1");
  in.attestation_envelope.asserted_at = "2026-05-06T07:08:09.250+02:00";
  in.weight = 0.75;
  in.expires_at = at("2027-01-01T00:00:00Z");
  // Neither subject has a key record in this fixture, so subjects, unlike the attester, need not
  // be registered.
  in.subject_key_ids = {"k-c", "k-d"};
  this->dir().attestation_insert_local(in);

  const std::optional<records::Attestation> stored = this->dir().get_attestation("row-1");
  ASSERT_TRUE(stored.has_value());
  const records::Attestation& row = *stored;
  EXPECT_EQ(row.attested_key_id, "k-a");  // the attester, when none is named
  // 07:08:09.250 at +02:00 is 05:08:09.25 in UTC. The column holds the converted instant, while
  // the envelope checked below keeps the text as written, offset and trailing zero included.
  EXPECT_EQ(row.asserted_at, at("2026-05-06T05:08:09.25Z"));
  EXPECT_EQ(row.scrub_timestamp, row.asserted_at);
  EXPECT_EQ(row.scrub_key_id, "k-a");
  EXPECT_EQ(row.scrub_signature_classical, "");
  EXPECT_EQ(row.scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(row.weight, 0.75);
  EXPECT_EQ(row.expires_at, in.expires_at);
  EXPECT_EQ(row.tier, "local");
  EXPECT_EQ(row.cohort_scope, "self");
  EXPECT_THAT(row.subject_key_ids, ElementsAre("k-c", "k-d"));
  EXPECT_EQ(
      row.attestation_envelope,
      base::json::parse(R"({"dimension":"mood","asserted_at":"2026-05-06T07:08:09.250+02:00"})"));
  EXPECT_EQ(row.persist_row_hash, codecs::attestation_row_hash(row));

  const std::vector<records::AttestationTypeCensusRow> census =
      this->dir().attestation_type_census();
  // Has to stop the test on failure, as the next lines index the first row. With a single row,
  // oldest and newest are the same instant.
  ASSERT_EQ(census.size(), 1u);
  EXPECT_EQ(census[0].oldest, row.asserted_at);
  EXPECT_EQ(census[0].newest, row.asserted_at);
}

TYPED_TEST(LocalAttestationsOnMemoryAndSqlite, RefusalsComeBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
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
         // The attester k-a also appears among the subjects, which makes this withdrawal
         // subject-side, and no signatures are set, so it must be refused.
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
    EXPECT_EQ(refusal_of([&] { this->dir().attestation_upsert_local(in); }).what(), c.text);
  }
  EXPECT_EQ(this->dir().get_attestation("refused"), std::nullopt);
  // The census is checked as well as the id, so a row stored under some other id would also be
  // noticed.
  EXPECT_THAT(this->dir().attestation_type_census(), IsEmpty());
}

// ---- Families ----------------------------------------------------------------------------------

records::Family family(std::string key_id, std::vector<std::string> members) {
  records::Family f;
  f.family_key_id = std::move(key_id);
  f.family_name = "the family";
  for (std::string& m : members) {
    // The join time ends in seven microseconds, so a store that kept only milliseconds would
    // change it.
    f.members.push_back({std::move(m), at("2026-02-03T04:05:06.000007Z"), "founder"});
  }
  f.founded_at = at("2026-02-03T04:05:06Z");
  f.consensus_protocol = "quorum:2/3";
  f.persist_row_hash = "whatever the caller claimed";
  return f;
}

TYPED_TEST(DirectoryOnMemoryAndSqlite, FamiliesPutLocallyReadBackWithTheirOwnHash) {
  // Both members need key records before the families are put, otherwise put_family_local refuses
  // them.
  put(this->dir(), admissible("k-1"));
  put(this->dir(), admissible("k-2"));
  struct Case {
    const char* name;
    void (*shape)(records::Family&);
  };
  const Case cases[] = {
      {"plain", [](records::Family&) {}},
      {"dissolved and chained",
       [](records::Family& f) {
         f.dissolved_at = at("2026-03-01T00:00:00.5Z");
         f.prev_head_digest = "ab12";
         f.charter_digest = "cd34";
         f.consensus_protocol_entrenched = true;
         // Clears one role and leaves the other, so a single family holds a member with a role and
         // one without. The index is valid because every offered family here starts with two
         // members.
         f.members[1].role.reset();
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::Family offered = family("f-" + std::to_string(n++), {"k-1", "k-2"});
    c.shape(offered);
    this->dir().put_family_local(offered);
    const std::optional<records::Family> stored = this->dir().lookup_family(offered.family_key_id);
    ASSERT_TRUE(stored.has_value());
    records::Family expected = offered;
    // Here the expected hash is computed from the offered family rather than from the row read
    // back, so a value changed on the way in would show up in the hash too.
    expected.persist_row_hash = codecs::family_row_hash(offered);
    EXPECT_EQ(*stored, expected);
  }
  EXPECT_EQ(this->dir().lookup_family("f-unknown"), std::nullopt);
}

TYPED_TEST(DirectoryOnMemoryAndSqlite, RefusedFamiliesLeaveNoRow) {
  put(this->dir(), admissible("k-1"));
  struct Case {
    const char* name;
    records::Family family;
    std::string kind;
    std::string text;
  };
  // Carries two faults, an unregistered member and a quorum of 4 out of 3. The error names the
  // protocol, which proves that check runs before the member check.
  records::Family malformed = family("f-bad", {"k-nobody"});
  malformed.consensus_protocol = "quorum:4/3";
  const Case cases[] = {
      {"malformed protocol, checked before members", malformed,
       "federation_consensus_protocol_malformed",
       "does not parse into a canonical shape (founder_only / "
       "unanimous / majority / quorum:m/n / weighted:rubric / custom:id)"},
      {"second member unregistered", family("f-bad", {"k-1", "k-2", "k-3"}),
       "federation_invalid_argument",
       "invalid argument: family f-bad member k-2 is not a registered federation_keys row "
       "(members MUST be registered keys)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of([&] { this->dir().put_family_local(c.family); });
    EXPECT_EQ(error.kind_token(), c.kind) << error.what();
    // Only the end of the message is fixed. In the second case k-2 and k-3 are both unregistered
    // and the text must name k-2, the first missing one in member order.
    EXPECT_THAT(error.what(), ::testing::EndsWith(c.text));
    EXPECT_EQ(this->dir().lookup_family("f-bad"), std::nullopt);
  }
}

}  // namespace
}  // namespace fenra::persist::store
