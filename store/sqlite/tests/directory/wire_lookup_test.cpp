// The signed wire index on SQLite as its callers see it: the per-put hook, the point read by
// content hash, and the full rebuild. Records are placed with direct inserts (their admission
// paths belong to other areas); the index is written and read back through the directory's own
// operations, and read on disk only where a test must show which rows exist.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "store/sqlite/tests/attestations_test_rows.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

using records::FederationError;
using IndexRow = std::tuple<std::string, std::string, std::string>;  // kind, hash, record key

// 64 lower-case hex digits, used both as the key digest of rev-1 and as a well-formed content hash
// that no index row carries.
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Stored as text in the signature columns; the wire form embeds it as a nested object, not as a
// quoted string.
constexpr char kSignature[] = R"({"ed25519_signature_base64":"e","mldsa65_signature_base64":"m"})";

// One signed record of every covered kind besides the fixture's three keys, each admitted at a
// distinct position. Every key column names one of k-a, k-b, k-c.
void seed_signed_records(Connection& db) {
  // Left at the helper's default tier, this attestation is served by the federation feed and gets
  // an index entry.
  attestation_test::insert_row(db, {.id = "att-f"});
  // Present so that the row counts prove the index skips local-tier attestations; it has no entry
  // in seeded_records().
  attestation_test::insert_row(db, {.id = "att-l", .tier = "local", .cohort = "self"});
  // Appears in the revocation's wire form as the hex text "0aff".
  static constexpr std::uint8_t kContentHash[] = {0x0a, 0xff};
  db.prepare_uncached(
        "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
        "revoked_at, effective_at, revocation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at, "
        "revoked_key_sha256_ed25519_raw) VALUES ('rev-1', 'k-b', 'k-a', "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '{\"r\":1}', ?1, 'sig', 'k-a', "
        "'2026-01-01T00:00:00+00:00', 'hash', '2026-05-01T00:00:01+00:00', ?2)")
      .bind_blob(1, kContentHash)
      .bind(2, kDigest)
      .run();
  const std::string sig = kSignature;
  db.prepare_uncached(
        "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, "
        "device_class, asserted_at, persist_row_hash, attesting_key_id, signed_envelope, "
        "signature, admitted_at) VALUES ('k-a', 'k-b', 'phone', '2026-01-01T00:00:00+00:00', "
        "'hash', 'k-a', '{}', ?1, '2026-05-01T00:00:02+00:00')")
      .bind(1, sig)
      .run();
  db.prepare_uncached(
        "INSERT INTO transport_destinations (occurrence_key_id, transport_kind, destination, "
        "asserted_at, binding_provenance, epoch, attesting_key_id, signed_envelope, signature, "
        "admitted_at) VALUES ('k-b', 'reticulum', 'dest', '2026-01-01T00:00:00+00:00', 'rooted', "
        "4, 'k-a', '{}', ?1, '2026-05-01T00:00:03+00:00')")
      .bind(1, sig)
      .run();
  // The empty witness_set is left out of this record's wire form, whereas the non-empty sets of
  // the two membership revocations below are written out.
  db.prepare_uncached(
        "INSERT INTO federation_identity_occurrence_revocations (identity_key_id, "
        "occurrence_key_id, revoked_at, effective_at, witness_set, persist_row_hash, "
        "attesting_key_id, signed_envelope, signature, admitted_at) VALUES ('k-a', 'k-c', "
        "'2026-01-03T00:00:00+00:00', '2026-01-04T00:00:00+00:00', '[]', 'hash', 'k-a', "
        "'{\"n\":2}', ?1, '2026-05-01T00:00:04+00:00')")
      .bind(1, sig)
      .run();
  // The instants deliberately vary in precision (whole seconds, .250, .000001 and .1234567), so
  // the expected record keys pin how each is spelled. Both membership revocations also carry a
  // witness, to show that a filled set reaches the wire bytes.
  db.execute_batch(
      "INSERT INTO federation_families (family_key_id, family_name, founded_at, "
      "consensus_protocol, persist_row_hash, admitted_at, authority_key_id, "
      "scrub_signature_classical) VALUES ('fam-a', 'Fam', '2026-01-01T00:00:00+00:00', "
      "'unanimous', 'hash', '2026-05-01T00:00:05+00:00', 'k-a', 'scrub');"
      "INSERT INTO federation_communities (community_key_id, community_name, members, "
      "founded_at, consensus_protocol, persist_row_hash, admitted_at, authority_key_id, "
      "scrub_signature_classical) VALUES ('com-1', 'Com', '[]', '2026-01-01T00:00:00+00:00', "
      "'majority', 'hash', '2026-05-01T00:00:06+00:00', 'k-a', 'scrub');"
      // Seven fraction digits: the record key keeps six.
      "INSERT INTO federation_location_proofs (subject_key_id, cell_id, cell_resolution, "
      "asserted_at, persist_row_hash, admitted_at, authority_key_id, scrub_signature_classical) "
      "VALUES ('k-a', '8a2a1072b59ffff', 10, '2026-03-01T12:00:00.1234567+00:00', 'hash', "
      "'2026-05-01T00:00:07+00:00', 'k-a', 'scrub');"
      "INSERT INTO federation_family_membership_revocations (family_key_id, "
      "removed_identity_key_id, removed_at, effective_at, reason, witness_set, persist_row_hash, "
      "authority_key_id, scrub_signature_classical, admitted_at) VALUES ('fam-a', 'k-c', "
      "'2026-01-03T00:00:00+00:00', '2026-03-01T12:00:00.250+00:00', 'left', '[\"k-a\"]', "
      "'hash', 'k-a', 'scrub', '2026-05-01T00:00:08+00:00');"
      "INSERT INTO federation_community_membership_revocations (community_key_id, "
      "removed_identity_key_id, removed_at, effective_at, witness_set, persist_row_hash, "
      "authority_key_id, scrub_signature_classical, admitted_at) VALUES ('com-1', 'k-b', "
      "'2026-01-03T00:00:00+00:00', '2026-01-04T00:00:00+00:00', '[\"k-c\"]', 'hash', 'k-a', "
      "'scrub', '2026-05-01T00:00:09+00:00');"
      "INSERT INTO federation_community_membership_widenings (community_key_id, member_key_id, "
      "joined_at, effective_at, role, persist_row_hash, authority_key_id, "
      "scrub_signature_classical, admitted_at) VALUES ('com-1', 'k-a', "
      "'2026-01-01T00:00:00+00:00', '2026-01-02T00:00:00.000001+00:00', 'elder', 'hash', 'k-a', "
      "'scrub', '2026-05-01T00:00:10+00:00');"
      "INSERT INTO federation_family_membership_widenings (family_key_id, member_key_id, "
      "joined_at, effective_at, persist_row_hash, authority_key_id, scrub_signature_classical, "
      "admitted_at) VALUES ('fam-a', 'k-b', '2026-01-01T00:00:00+00:00', "
      "'2026-01-02T00:00:00+00:00', 'hash', 'k-a', 'scrub', '2026-05-01T00:00:11+00:00');"
      "INSERT INTO federation_community_membership_listings (community_key_id, member_key_id, "
      "effective_at, listed, persist_row_hash, authority_key_id, scrub_signature_classical, "
      "admitted_at) VALUES ('com-1', 'k-c', '2026-01-05T00:00:00+00:00', 'public', 'hash', "
      "'k-a', 'sig', '2026-05-01T00:00:12+00:00');"
      "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, status, "
      "asserted_at, attesting_key_id, signed_envelope, ed25519_signature_base64, "
      "persist_row_hash, admitted_at) VALUES ('att-o', 'org-1', 'Org', 'partner', 'active', "
      "'2026-01-01T00:00:00+00:00', 'k-a', '{\"v\":1}', 'sig', 'hash', "
      "'2026-05-01T00:00:13+00:00');"
      "INSERT INTO federation_org_memberships (attestation_id, user_id, org_id, role, status, "
      "asserted_at, attesting_key_id, signed_envelope, ed25519_signature_base64, "
      "persist_row_hash, admitted_at) VALUES ('att-m', 'user-1', 'org-1', 'viewer', 'active', "
      "'2026-01-01T00:00:00+00:00', 'k-a', '[1]', 'sig', 'hash', '2026-05-01T00:00:14+00:00');");
}

// The record key every seeded record is indexed under, written out by hand: members in byte
// order of their names, membership instants with "+00:00", the proof's instant cut to micros.
struct SeededRecord {
  // The exact, case-sensitive name the index stores; "key" does not find a "Key" entry.
  std::string kind;
  // JSON text compared as a plain string with the stored column, so a blank or a reordered member
  // would count as a different key.
  std::string record_key;
  std::string wire;  // the record's wire bytes, exactly
};

// Holds one entry for each record that should be indexed, 18 in all: the three keys and fifteen
// others. Its size is the expected result of a rebuild, so a new signed row in seed_signed_records
// needs an entry here too. The order of the entries does not matter, since the tests look them up
// by kind and key or compare them as sets.
const std::vector<SeededRecord>& seeded_records() {
  // The same instant is spelled differently in key and wire. The location proof is stored with
  // .1234567: its key is cut to .123456+00:00, while its wire bytes keep the full value as
  // .123456700Z. Optional columns left NULL add no member to the wire form, though empty "members"
  // and "roles" lists are still written.
  static const std::vector<SeededRecord> records = {
      {"Key", R"({"key_id":"k-a"})",
       R"({"record":{"key_id":"k-a","pubkey_ed25519_base64":"pk-k-a","algorithm":"hybrid",)"
       R"("identity_type":"node","identity_ref":"ref-1","valid_from":"2026-01-02T03:04:05Z",)"
       R"("registration_envelope":{"key_id":"k-a","n":1},"original_content_hash":"00ff10ab",)"
       R"("scrub_signature_classical":"sig-k-a","scrub_key_id":"k-a",)"
       R"("scrub_timestamp":"2026-01-02T03:04:06.500Z","persist_row_hash":"hash-k-a",)"
       R"("roles":[]}})"},
      {"Key", R"({"key_id":"k-b"})",
       R"({"record":{"key_id":"k-b","pubkey_ed25519_base64":"pk-k-b","algorithm":"hybrid",)"
       R"("identity_type":"node","identity_ref":"ref-1","valid_from":"2026-01-02T03:04:05Z",)"
       R"("registration_envelope":{"key_id":"k-b","n":1},"original_content_hash":"00ff10ab",)"
       R"("scrub_signature_classical":"sig-k-b","scrub_key_id":"k-b",)"
       R"("scrub_timestamp":"2026-01-02T03:04:06.500Z","persist_row_hash":"hash-k-b",)"
       R"("roles":[]}})"},
      {"Key", R"({"key_id":"k-c"})",
       R"({"record":{"key_id":"k-c","pubkey_ed25519_base64":"pk-k-c","algorithm":"hybrid",)"
       R"("identity_type":"node","identity_ref":"ref-1","valid_from":"2026-01-02T03:04:05Z",)"
       R"("registration_envelope":{"key_id":"k-c","n":1},"original_content_hash":"00ff10ab",)"
       R"("scrub_signature_classical":"sig-k-c","scrub_key_id":"k-c",)"
       R"("scrub_timestamp":"2026-01-02T03:04:06.500Z","persist_row_hash":"hash-k-c",)"
       R"("roles":[]}})"},
      {"Attestation", R"({"attestation_id":"att-f"})",
       R"({"attestation_id":"att-f","attesting_key_id":"k-a","attested_key_id":"k-b",)"
       R"("attestation_type":"scores","weight":0.5,"asserted_at":"2026-01-01T00:00:00Z",)"
       R"("attestation_envelope":{"dimension":"d"},"original_content_hash":"ab01",)"
       R"("scrub_signature_classical":"sig","scrub_key_id":"k-a",)"
       R"("scrub_timestamp":"2026-01-01T00:00:00Z","pqc_completed_at":"2026-01-01T00:00:00Z",)"
       R"("persist_row_hash":"hash-att-f"})"},
      {"Revocation",
       R"({"revocation_id":"rev-1","revoked_key_sha256_ed25519_raw":")" + std::string(kDigest) +
           R"("})",
       R"({"revocation":{"revocation_id":"rev-1","revoked_key_id":"k-b",)"
       R"("revoked_key_sha256_ed25519_raw":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
       R"("revoking_key_id":"k-a","revoked_at":"2026-01-01T00:00:00Z",)"
       R"("effective_at":"2026-01-01T00:00:00Z","revocation_envelope":{"r":1},)"
       R"("original_content_hash":"0aff","scrub_signature_classical":"sig",)"
       R"("scrub_key_id":"k-a","scrub_timestamp":"2026-01-01T00:00:00Z",)"
       R"("persist_row_hash":"hash"}})"},
      {"IdentityOccurrence", R"({"identity_key_id":"k-a","occurrence_key_id":"k-b"})",
       R"({"identity_occurrence":{"identity_key_id":"k-a","occurrence_key_id":"k-b",)"
       R"("device_class":"phone","asserted_at":"2026-01-01T00:00:00Z",)"
       R"("persist_row_hash":"hash"},"attesting_key_id":"k-a","signed_envelope":{},)"
       R"("signature":{"ed25519_signature_base64":"e","mldsa65_signature_base64":"m"}})"},
      {"TransportDestination", R"({"occurrence_key_id":"k-b","transport_kind":"reticulum"})",
       R"({"transport_destination":{"occurrence_key_id":"k-b","transport_kind":"reticulum",)"
       R"("destination":"dest","asserted_at":"2026-01-01T00:00:00Z",)"
       R"("binding_provenance":"rooted","epoch":4},"attesting_key_id":"k-a",)"
       R"("signed_envelope":{},"signature":{"ed25519_signature_base64":"e",)"
       R"("mldsa65_signature_base64":"m"}})"},
      {"IdentityOccurrenceRevocation", R"({"identity_key_id":"k-a","occurrence_key_id":"k-c"})",
       R"({"identity_occurrence_revocation":{"identity_key_id":"k-a",)"
       R"("occurrence_key_id":"k-c","revoked_at":"2026-01-03T00:00:00Z",)"
       R"("effective_at":"2026-01-04T00:00:00Z","persist_row_hash":"hash"},)"
       R"("attesting_key_id":"k-a","signed_envelope":{"n":2},)"
       R"("signature":{"ed25519_signature_base64":"e","mldsa65_signature_base64":"m"}})"},
      {"Family", R"({"family_key_id":"fam-a"})",
       R"({"family":{"family_key_id":"fam-a","family_name":"Fam","members":[],)"
       R"("founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"unanimous",)"
       R"("consensus_protocol_entrenched":false,"persist_row_hash":"hash"},)"
       R"("authority_key_id":"k-a","scrub_signature_classical":"scrub"})"},
      {"Community", R"({"community_key_id":"com-1"})",
       R"({"community":{"community_key_id":"com-1","community_name":"Com","members":[],)"
       R"("founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"majority",)"
       R"("persist_row_hash":"hash"},"authority_key_id":"k-a",)"
       R"("scrub_signature_classical":"scrub"})"},
      {"LocationProof",
       R"({"asserted_at":"2026-03-01T12:00:00.123456+00:00","subject_key_id":"k-a"})",
       R"({"location_proof":{"subject_key_id":"k-a","cell_id":"8a2a1072b59ffff",)"
       R"("cell_resolution":10,"asserted_at":"2026-03-01T12:00:00.123456700Z",)"
       R"("persist_row_hash":"hash"},"authority_key_id":"k-a",)"
       R"("scrub_signature_classical":"scrub"})"},
      {"FamilyMembershipRevocation",
       R"({"effective_at":"2026-03-01T12:00:00.250+00:00","family_key_id":"fam-a","removed_identity_key_id":"k-c"})",
       R"({"family_membership_revocation":{"family_key_id":"fam-a",)"
       R"("removed_identity_key_id":"k-c","removed_at":"2026-01-03T00:00:00Z",)"
       R"("effective_at":"2026-03-01T12:00:00.250Z","reason":"left","witness_set":["k-a"],)"
       R"("persist_row_hash":"hash"},"authority_key_id":"k-a",)"
       R"("scrub_signature_classical":"scrub"})"},
      {"CommunityMembershipRevocation",
       R"({"community_key_id":"com-1","effective_at":"2026-01-04T00:00:00+00:00","removed_identity_key_id":"k-b"})",
       R"({"community_membership_revocation":{"community_key_id":"com-1",)"
       R"("removed_identity_key_id":"k-b","removed_at":"2026-01-03T00:00:00Z",)"
       R"("effective_at":"2026-01-04T00:00:00Z","witness_set":["k-c"],)"
       R"("persist_row_hash":"hash"},"authority_key_id":"k-a",)"
       R"("scrub_signature_classical":"scrub"})"},
      {"CommunityMembershipWidening",
       R"({"community_key_id":"com-1","effective_at":"2026-01-02T00:00:00.000001+00:00","member_key_id":"k-a"})",
       R"({"community_membership_widening":{"community_key_id":"com-1","member_key_id":"k-a",)"
       R"("joined_at":"2026-01-01T00:00:00Z","effective_at":"2026-01-02T00:00:00.000001Z",)"
       R"("role":"elder","persist_row_hash":"hash"},"authority_key_id":"k-a",)"
       R"("scrub_signature_classical":"scrub"})"},
      {"FamilyMembershipWidening",
       R"({"effective_at":"2026-01-02T00:00:00+00:00","family_key_id":"fam-a","member_key_id":"k-b"})",
       R"({"family_membership_widening":{"family_key_id":"fam-a","member_key_id":"k-b",)"
       R"("joined_at":"2026-01-01T00:00:00Z","effective_at":"2026-01-02T00:00:00Z",)"
       R"("persist_row_hash":"hash"},"authority_key_id":"k-a",)"
       R"("scrub_signature_classical":"scrub"})"},
      {"CommunityMembershipListing",
       R"({"community_key_id":"com-1","effective_at":"2026-01-05T00:00:00+00:00","member_key_id":"k-c"})",
       R"({"community_membership_listing":{"community_key_id":"com-1","member_key_id":"k-c",)"
       R"("effective_at":"2026-01-05T00:00:00Z","listed":"public","persist_row_hash":"hash"},)"
       R"("authority_key_id":"k-a","scrub_signature_classical":"sig"})"},
      {"Organization", R"({"attestation_id":"att-o"})",
       R"({"attestation_id":"att-o","org_id":"org-1","name":"Org","org_type":"partner",)"
       R"("status":"active","asserted_at":"2026-01-01T00:00:00Z","attesting_key_id":"k-a",)"
       R"("signed_envelope":{"v":1},"ed25519_signature_base64":"sig",)"
       R"("persist_row_hash":"hash"})"},
      {"OrgMembership", R"({"attestation_id":"att-m"})",
       R"({"attestation_id":"att-m","user_id":"user-1","org_id":"org-1","role":"viewer",)"
       R"("status":"active","asserted_at":"2026-01-01T00:00:00Z","attesting_key_id":"k-a",)"
       R"("signed_envelope":[1],"ed25519_signature_base64":"sig","persist_row_hash":"hash"})"},
  };
  return records;
}

// Computes the hash independently of the index code, so a match shows that the index really keys a
// record by the SHA-256 of its wire bytes, in lower-case hex.
std::string sha256_hex(std::string_view bytes) {
  return base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// Copies byte for byte without decoding, so the result can be compared, hashed or searched as the
// exact wire form.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Returns the FederationError that `call` throws. Any other exception passes through and fails the
// test on its own; if nothing is thrown, a failure is recorded and a dummy error returned so that
// the caller's checks can still run.
FederationError error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "no FederationError";
  return FederationError::backend("none");
}

// Adds the signed records to the base fixture's store and keys. They are inserted straight into
// their tables, so each test starts with an empty index and decides itself whether to fill it
// through the hook or the rebuild.
class WireLookupTest : public attestation_test::AttestationStoreTest {
 protected:
  void SetUp() override {
    // Has to come first: it prepares the store, the directory and the keys k-a, k-b and k-c that
    // the seeded rows name.
    AttestationStoreTest::SetUp();
    on_writer(seed_signed_records);
  }

  // The index as stored, ordered.
  std::vector<IndexRow> index_rows() {
    return on_writer([](Connection& db) {
      // Ordering by all three columns lets two snapshots be compared with ==, whatever order the
      // rows were written in.
      Statement s = db.prepare_uncached(
          "SELECT kind, content_hash, record_key FROM signed_wire_index ORDER BY kind, "
          "record_key, content_hash");
      std::vector<IndexRow> rows;
      while (s.step()) rows.emplace_back(s.column_text(0), s.column_text(1), s.column_text(2));
      return rows;
    });
  }

  // Returns the hash indexed for one record, or nothing if it has no row. It expects at most one,
  // so use it before a record is changed and indexed again: the stale row stays, and two matches
  // are reported as a failure.
  std::optional<std::string> indexed_hash(const std::string& kind, const std::string& key) {
    std::optional<std::string> hash;
    for (const auto& [k, h, r] : index_rows()) {
      if (k == kind && r == key) {
        EXPECT_FALSE(hash) << "two rows for " << kind << " " << key;
        hash = h;
      }
    }
    return hash;
  }

  // Runs SQL directly on the tables, past the directory's operations. The index therefore does not
  // follow the change, which is how the tests make stale or dangling entries.
  void exec(const std::string& sql) {
    on_writer([&](Connection& db) { db.execute_batch(sql); });
  }

  // Collects the log events raised during a test. Tests that count events clear it just before the
  // call they examine, so earlier steps do not add to the count.
  base::log::Capture capture_;
};

// The per-put hook, fed by the shared reload, writes each kind's row under its record key, and
// the point read by that row's hash returns the record's bytes.
TEST_F(WireLookupTest, HookIndexesEveryKindAndTheLookupFindsTheRecord) {
  for (const SeededRecord& record : seeded_records()) {
    SCOPED_TRACE(record.kind + " " + record.record_key);
    // The hook is given no hash, just a source it can ask for one by kind and record key. This
    // source reloads the record through the directory, so the entry reflects the row as it is
    // stored at this moment.
    upsert_signed_wire_index(*backend_, wire_content_hash_source(*directory_), record.kind,
                             record.record_key);
    const std::optional<std::string> hash = indexed_hash(record.kind, record.record_key);
    // Stops here if the hook wrote no row, since the lookup below dereferences the hash.
    ASSERT_TRUE(hash);
    const auto bytes = directory_->lookup_signed_record_by_content_hash(record.kind, *hash);
    ASSERT_TRUE(bytes);
    // Hashing the returned bytes again shows that the lookup answered with the very bytes the
    // entry was made from, not merely with a record of the same key.
    EXPECT_EQ(sha256_hex(text_of(*bytes)), *hash);
    // The bytes the lookup answers are the record's wire form to the byte, and the index keys
    // them by its SHA-256.
    EXPECT_EQ(text_of(*bytes), record.wire);
    EXPECT_EQ(sha256_hex(record.wire), *hash);
  }
  // No failure was logged and no other row appeared (the local-tier attestation has none).
  EXPECT_TRUE(capture_.events().empty());
  // An exact count also catches a hook that writes extra rows, which the per-record checks above
  // would not see.
  EXPECT_EQ(index_rows().size(), seeded_records().size());
}

// The store's own hash source, which the key writes index with, answers what the shared reload
// answers for every kind: the hash of the row as stored now (after a change in place too, though
// it has remembered the row's earlier form), none for a row that is not there.
TEST_F(WireLookupTest, PointHashSourceAgreesWithTheSharedReload) {
  // Created once and used for the whole test, so whatever it remembers from the first pass is
  // still there when the row changes below.
  const WireContentHash point = point_wire_content_hash_source(*backend_, *directory_);
  // Asks both sources the same question and returns the shared answer, so that the caller can also
  // check whether there was one; two empty answers would agree as well.
  const auto agree = [&](const std::string& kind, const std::string& key) {
    SCOPED_TRACE(kind + " " + key);
    const std::optional<std::string> shared = signed_wire_content_hash(*directory_, kind, key);
    EXPECT_EQ(point(kind, key), shared);
    return shared;
  };
  for (const SeededRecord& record : seeded_records()) {
    EXPECT_TRUE(agree(record.kind, record.record_key));
  }
  const std::string key = R"({"key_id":"k-a"})";
  const std::optional<std::string> before = agree("Key", key);
  // Changes identity_ref alone and leaves persist_row_hash as it was. A source that took the
  // unchanged hash column as proof of an unchanged row would still answer with the old hash.
  exec("UPDATE federation_keys SET identity_ref = 'moved' WHERE key_id = 'k-a'");
  const std::optional<std::string> after = agree("Key", key);
  // Guards the test itself: if the change did not alter the wire bytes, the agreement above would
  // say nothing about remembered forms.
  EXPECT_NE(after, before);
  // Written through the source, the entry answers the lookup with the changed row's bytes.
  upsert_key_wire_index(*backend_, point, "k-a");
  // The index was empty until the upsert, so a hit under the new hash can come from that entry
  // alone. The upsert took the bare key id, whereas the sources take the JSON record key.
  const auto bytes = directory_->lookup_signed_record_by_content_hash("Key", *after);
  ASSERT_TRUE(bytes);
  EXPECT_NE(text_of(*bytes).find(R"("identity_ref":"moved")"), std::string::npos);
  // A missing row is an empty answer from both sources, not an exception.
  EXPECT_FALSE(agree("Key", R"({"key_id":"k-none"})"));
  EXPECT_FALSE(agree("Attestation", R"({"attestation_id":"att-none"})"));
}

TEST_F(WireLookupTest, RebuildFromAnEmptiedIndexRestoresEveryEntry) {
  // Confirms that seeding by direct inserts indexed nothing, so every row found later comes from
  // the rebuild.
  ASSERT_TRUE(index_rows().empty());
  // The return value is the number of entries the run covered, not the number of rows it changed:
  // the second run below returns the same count while the table stays as it is.
  EXPECT_EQ(directory_->rebuild_signed_wire_index(), seeded_records().size());
  const std::vector<IndexRow> rebuilt = index_rows();

  // Exactly the seeded records' keys, and every row answers its lookup.
  std::set<std::pair<std::string, std::string>> keys;
  // Each row is put through the lookup with its own hash, which proves that the stored hash and
  // the stored key refer to the same record.
  for (const auto& [kind, hash, key] : rebuilt) {
    keys.emplace(kind, key);
    const auto bytes = directory_->lookup_signed_record_by_content_hash(kind, hash);
    ASSERT_TRUE(bytes) << kind << " " << key;
    EXPECT_EQ(sha256_hex(text_of(*bytes)), hash);
  }
  std::set<std::pair<std::string, std::string>> expected;
  for (const SeededRecord& record : seeded_records())
    expected.emplace(record.kind, record.record_key);
  // Compared as sets because the table is read in SQL order and the expected list is not; equality
  // rejects both missing and surplus entries.
  EXPECT_EQ(keys, expected);

  // The hook and the rebuild agree: hooking every record again leaves the table as it is.
  for (const SeededRecord& record : seeded_records()) {
    // Upserting an entry that already exists must neither fail nor add a row, since the hook runs
    // again whenever a record is put again.
    upsert_signed_wire_index(*backend_, wire_content_hash_source(*directory_), record.kind,
                             record.record_key);
  }
  EXPECT_EQ(index_rows(), rebuilt);

  // A second run counts the same and changes nothing; after emptying, the same rows return.
  EXPECT_EQ(directory_->rebuild_signed_wire_index(), seeded_records().size());
  EXPECT_EQ(index_rows(), rebuilt);
  exec("DELETE FROM signed_wire_index");
  EXPECT_EQ(directory_->rebuild_signed_wire_index(), seeded_records().size());
  // Equal to the first snapshot including the hashes, so the wire bytes depend on the stored rows
  // alone and not on when the rebuild runs.
  EXPECT_EQ(index_rows(), rebuilt);
}

// With no records at all the rebuild returns zero, and a lookup on the empty index gives no value;
// neither is an error.
TEST(WireLookupEmptyStore, RebuildOfAnEmptyStoreWritesNothing) {
  const auto backend = key_test::memory_store();
  const auto directory = SqliteDirectory::create(backend);
  EXPECT_EQ(directory->rebuild_signed_wire_index(), 0u);
  EXPECT_FALSE(directory->lookup_signed_record_by_content_hash("Key", kDigest));
}

// A record changed after it was indexed: the old row answers nothing (and says why), stays in
// place, and the rebuild indexes the new bytes, which the lookup then returns.
TEST_F(WireLookupTest, StaleRowAnswersNothingUntilTheRebuildIndexesTheNewBytes) {
  directory_->rebuild_signed_wire_index();
  const std::string key = R"({"family_key_id":"fam-a"})";
  // Taken before the rename, while fam-a still has a single index row; afterwards this hash names
  // bytes that can no longer be produced.
  const std::string old_hash = *indexed_hash("Family", key);
  exec("UPDATE federation_families SET family_name = 'Renamed' WHERE family_key_id = 'fam-a'");
  // The single event expected below must come from the lookup, not from the rebuild above.
  capture_.clear();

  EXPECT_FALSE(directory_->lookup_signed_record_by_content_hash("Family", old_hash));
  const std::vector<base::log::Event> events = capture_.events();
  // The lookup finds the old index row, reloads the family, hashes the new bytes and sees that the
  // result differs from the hash asked for. It then warns once and answers nothing instead of
  // returning bytes that do not match the request.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].message,
            "signed_wire_index content-hash mismatch; self-healing (returning None)");
  // Computed from the row as stored now, so it must equal the "recomputed" field that the lookup
  // logged.
  const std::string new_hash = *signed_wire_content_hash(*directory_, "Family", key);
  EXPECT_EQ(events[0].fields,
            (std::vector<base::log::EventField>{
                {"kind", "Family"}, {"content_hash", old_hash}, {"recomputed", new_hash}}));
  // Despite the wording of the warning, the failed lookup adds no entry for the new bytes: the new
  // hash stays unknown until the rebuild below.
  EXPECT_FALSE(directory_->lookup_signed_record_by_content_hash("Family", new_hash));

  directory_->rebuild_signed_wire_index();
  const auto bytes = directory_->lookup_signed_record_by_content_hash("Family", new_hash);
  ASSERT_TRUE(bytes);
  EXPECT_NE(text_of(*bytes).find(R"("family_name":"Renamed")"), std::string::npos);
  // The stale row is neither removed nor answered.
  const std::vector<IndexRow> rows = index_rows();
  // fam-a now has two rows, one per hash, because the rebuild adds the new entry beside the old
  // one and does not replace it.
  EXPECT_NE(std::find(rows.begin(), rows.end(), IndexRow{"Family", old_hash, key}), rows.end());
  EXPECT_FALSE(directory_->lookup_signed_record_by_content_hash("Family", old_hash));
}

// An attestation answered once, then changed in place (its row hash column left as it was),
// answers nothing under its old hash and its new bytes under the new one; changed back, the
// old hash answers the old bytes again.
TEST_F(WireLookupTest, AnsweredAttestationChangedInPlaceAnswersNothing) {
  directory_->rebuild_signed_wire_index();
  const std::string key = R"({"attestation_id":"att-f"})";
  const std::string old_hash = *indexed_hash("Attestation", key);
  // Keeps the original bytes for the comparison after each undo.
  const auto before = directory_->lookup_signed_record_by_content_hash("Attestation", old_hash);
  ASSERT_TRUE(before);
  // A repeated read must be answered too, so the changes below hit a record that has already been
  // served more than once.
  ASSERT_TRUE(directory_->lookup_signed_record_by_content_hash("Attestation", old_hash));

  // Two SET fragments for the same row. The undo has to restore the exact stored value, because
  // the test then expects the original bytes under the original hash.
  struct Change {
    const char* set;
    const char* undo;
  };
  // The text changes append a suffix and the undo cuts off as many characters: "scores" becomes
  // "scores-x" and loses two again, "sig" becomes "sigx" and loses one. The weights 0.5 and 0.75
  // are exact in binary, so they come back unaltered.
  const Change changes[] = {
      {"attestation_type = attestation_type || '-x'",
       "attestation_type = substr(attestation_type, 1, length(attestation_type) - 2)"},
      {"weight = 0.75", "weight = 0.5"},
      {"scrub_signature_classical = scrub_signature_classical || 'x'",
       "scrub_signature_classical = substr(scrub_signature_classical, 1, "
       "length(scrub_signature_classical) - 1)"},
  };
  const auto update = [&](const char* set) {
    exec(std::string("UPDATE federation_attestations SET ") + set +
         " WHERE attestation_id = 'att-f'");
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.set);
    update(change.set);
    capture_.clear();
    // The old index row still names att-f, but the reloaded bytes hash to something else. An
    // answer kept from the earlier reads would wrongly be returned here.
    EXPECT_FALSE(directory_->lookup_signed_record_by_content_hash("Attestation", old_hash));
    // Fatal on purpose: the next check reads the first event.
    ASSERT_EQ(capture_.events().size(), 1u);
    EXPECT_EQ(capture_.events()[0].message,
              "signed_wire_index content-hash mismatch; self-healing (returning None)");
    // Indexes the changed form and leaves the old row in place; the check after the undo needs
    // that old row.
    directory_->rebuild_signed_wire_index();
    // Recomputed from the record instead of read with indexed_hash, which reports a failure once
    // att-f has a row for each of its forms.
    const std::string new_hash = *signed_wire_content_hash(*directory_, "Attestation", key);
    const auto after = directory_->lookup_signed_record_by_content_hash("Attestation", new_hash);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    update(change.undo);
    // With the record back in its first form the old entry is valid again without another rebuild,
    // because a lookup judges the record as it is stored now.
    EXPECT_EQ(directory_->lookup_signed_record_by_content_hash("Attestation", old_hash), before);
  }
}

// Requests that find no record: nothing, without a warning.
TEST_F(WireLookupTest, RequestsWithoutAMatchingRecordAnswerNothing) {
  directory_->rebuild_signed_wire_index();
  const std::string key_hash = *indexed_hash("Key", R"({"key_id":"k-a"})");
  const std::string occurrence_hash =
      *indexed_hash("IdentityOccurrence", R"({"identity_key_id":"k-a","occurrence_key_id":"k-b"})");
  // Done after the index was built, so the entry for this occurrence remains and points at a
  // record that no longer exists.
  exec("DELETE FROM federation_identity_occurrences");
  capture_.clear();

  // Hash and kind are both matched exactly: upper-case digits or surrounding blanks are not
  // normalized, and a hash is found just under the kind it was indexed with.
  const struct {
    const char* label;
    std::string kind;
    std::string hash;
  } cases[] = {
      {"unknown hash", "Key", kDigest},
      {"upper-case hash", "Key", upper(key_hash)},
      {"hash with blanks", "Key", " " + key_hash + " "},
      {"right hash, other kind", "Attestation", key_hash},
      {"kind outside the index", "key", key_hash},
      {"record deleted since indexed", "IdentityOccurrence", occurrence_hash},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(directory_->lookup_signed_record_by_content_hash(c.kind, c.hash)) << c.label;
  }
  // A record that is gone is silent, unlike a record whose bytes have changed, which logs a
  // mismatch.
  EXPECT_TRUE(capture_.events().empty());
  // The control case: the same hash in its exact form is answered, so the refusals above were not
  // caused by an empty or broken index.
  EXPECT_TRUE(directory_->lookup_signed_record_by_content_hash("Key", key_hash));
}

// Reload: the first record with equal keys is chosen, instants compare by their key text, and a
// local-tier attestation has no wire form.
TEST_F(WireLookupTest, ReloadChoosesTheRecordItsKeyNames) {
  // Admitted at 00:00:20, after fam-a at 00:00:05, so a reload that simply took the first family
  // of the feed would return the wrong one.
  exec(
      "INSERT INTO federation_families (family_key_id, family_name, founded_at, "
      "consensus_protocol, persist_row_hash, admitted_at, authority_key_id, "
      "scrub_signature_classical) VALUES ('fam-b', 'Other', '2026-01-01T00:00:00+00:00', "
      "'unanimous', 'hash', '2026-05-01T00:00:20+00:00', 'k-a', 'scrub');");
  // The widening is indexed under "2026-01-02T00:00:00+00:00". The spellings "00:00:00Z" and
  // "00:00:00.000+00:00" name the same instant but find nothing, because the key text is compared,
  // not the time. Members that the kind does not need, such as "extra", are ignored.
  const struct {
    const char* label;
    std::string kind;
    std::string record_key;
    std::optional<std::string> needle;  // none: nothing is reloaded
  } cases[] = {
      {"second family of the feed", "Family", R"({"family_key_id":"fam-b"})",
       R"("family_name":"Other")"},
      {"members in any order", "Family", R"({"family_key_id":"fam-a","extra":"x"})",
       R"("family_name":"Fam")"},
      {"effective_at written with Z", "FamilyMembershipWidening",
       R"({"effective_at":"2026-01-02T00:00:00Z","family_key_id":"fam-a","member_key_id":"k-b"})",
       std::nullopt},
      {"effective_at with extra digits", "FamilyMembershipWidening",
       R"({"effective_at":"2026-01-02T00:00:00.000+00:00","family_key_id":"fam-a","member_key_id":"k-b"})",
       std::nullopt},
      {"asserted_at keeping the seventh digit", "LocationProof",
       R"({"asserted_at":"2026-03-01T12:00:00.1234567+00:00","subject_key_id":"k-a"})",
       std::nullopt},
      {"local-tier attestation", "Attestation", R"({"attestation_id":"att-l"})", std::nullopt},
      {"unknown key", "Key", R"({"key_id":"k-z"})", std::nullopt},
      {"revocation of another subject", "Revocation",
       R"({"revocation_id":"rev-1","revoked_key_sha256_ed25519_raw":"00"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<std::string> bytes =
        signed_wire_index_entry(*directory_, c.kind, c.record_key);
    // Fatal, so the needle can be dereferenced below: when bytes exist, a needle does as well.
    ASSERT_EQ(bytes.has_value(), c.needle.has_value());
    if (bytes) {
      EXPECT_NE(bytes->find(*c.needle), std::string::npos) << *bytes;
      // Reloading an unchanged record is stable.
      EXPECT_EQ(signed_wire_index_entry(*directory_, c.kind, c.record_key), bytes);
    }
  }
}

// Reload refusals reach the lookup unchanged; the index read's own failure carries its prefix.
TEST_F(WireLookupTest, ReloadAndIndexReadFailuresAreReturned) {
  // Shared start of the two unknown-kind messages; each case adds the kind as given and the
  // closing quote, so an empty kind ends in two quotes.
  const std::string unknown_kind = "signed_wire_index: unknown or unsupported kind '";
  // PartnerRecord is a known kind and fails just on its missing field. A key_id of the wrong JSON
  // type, or a record key that is an array, is reported as a missing field too. The empty
  // revocation key lacks both members, and the digest is the one named.
  const struct {
    std::string kind;
    std::string record_key;
    std::string message;
  } cases[] = {
      {"Keys", "{}", "backend: " + unknown_kind + "Keys'"},
      {"", "{}", "backend: " + unknown_kind + "'"},
      {"PartnerRecord", R"({"license_id":"p"})",
       "backend: signed_wire_index record_key missing field 'attestation_id'"},
      {"Key", R"({"key_id":7})", "backend: signed_wire_index record_key missing field 'key_id'"},
      {"Key", R"(["k-a"])", "backend: signed_wire_index record_key missing field 'key_id'"},
      {"Revocation", "{}",
       "backend: signed_wire_index record_key missing field 'revoked_key_sha256_ed25519_raw'"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.record_key);
    // A separate made-up hash per case makes each lookup hit its own planted row. It need not be a
    // real digest, since the reload fails before any bytes could be compared with it.
    const std::string hash = "hash-" + std::to_string(++row);
    // Planted directly in the table because the lookup has to find an index row before it gets as
    // far as the reload that is under test.
    on_writer([&](Connection& db) {
      db.prepare_uncached(
            "INSERT INTO signed_wire_index (kind, content_hash, record_key) VALUES (?1, ?2, ?3)")
          .bind(1, c.kind)
          .bind(2, hash)
          .bind(3, c.record_key)
          .run();
    });
    EXPECT_EQ(
        error_of([&] { directory_->lookup_signed_record_by_content_hash(c.kind, hash); }).what(),
        c.message);
  }
  on_writer([](Connection& db) {
    db.execute_batch("INSERT INTO signed_wire_index VALUES ('Family', 'h', 'not json')");
  });
  // Copied into a string at once, because the text returned by what() belongs to a temporary error
  // that ends with this statement.
  const std::string parse =
      error_of([&] { directory_->lookup_signed_record_by_content_hash("Family", "h"); }).what();
  // Just the prefix is checked; what follows is the JSON parser's own wording.
  EXPECT_EQ(parse.rfind("backend: signed_wire_index record_key parse: ", 0), 0u) << parse;

  // With the table gone the index query itself fails, so the message names the lookup and then
  // gives SQLite's own text, and no reload takes place.
  exec("DROP TABLE signed_wire_index");
  const std::string read =
      error_of([&] { directory_->lookup_signed_record_by_content_hash("Key", kDigest); }).what();
  EXPECT_EQ(read, "backend: signed_wire_index lookup: no such table: signed_wire_index") << read;
}

// A record the JSON writer refuses: the backend kind, its detail naming the kind exactly as the
// index does, then the writer's own message.
TEST(SignedWireIndexReloadError, NamesTheKindThenTheWritersMessage) {
  // Covers the seventeen kinds by name, including PartnerRecord, for which the seeded store holds
  // no record.
  const char* kinds[] = {"Key",
                         "Attestation",
                         "Revocation",
                         "IdentityOccurrence",
                         "IdentityOccurrenceRevocation",
                         "Family",
                         "Community",
                         "FamilyMembershipWidening",
                         "FamilyMembershipRevocation",
                         "CommunityMembershipWidening",
                         "CommunityMembershipRevocation",
                         "CommunityMembershipListing",
                         "LocationProof",
                         "TransportDestination",
                         "Organization",
                         "OrgMembership",
                         "PartnerRecord"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    const FederationError e =
        signed_wire_index_reload_error(kind, std::runtime_error("invalid float value: NaN"));
    EXPECT_EQ(e.kind_token(), "federation_backend");
    // detail() holds the text without the leading "backend: ", which what() puts in front of it.
    EXPECT_EQ(e.detail(),
              "signed_wire_index reload " + std::string(kind) + ": invalid float value: NaN");
    EXPECT_EQ(std::string(e.what()), "backend: " + e.detail());
  }
}

// A feed that fails ends the rebuild before anything is written, even the kinds read before it.
TEST_F(WireLookupTest, FailedScanWritesNothing) {
  // A content hash stored as text is a column-type error of the attestation row decoder.
  exec(
      "UPDATE federation_attestations SET original_content_hash = 'ab01' WHERE attestation_id = "
      "'att-f'");
  // The error carries the name of the feed that failed, not that of the rebuild, so a maintainer
  // can tell a read failure from the write failure tested next.
  const std::string message = error_of([&] { directory_->rebuild_signed_wire_index(); }).what();
  EXPECT_EQ(message.rfind("backend: list_attestations_since: ", 0), 0u) << message;
  // The three keys are valid and would have been indexed; an empty table shows that the feeds are
  // read before the first entry is written.
  EXPECT_TRUE(index_rows().empty());
}

// An upsert that fails stops the run; the entries before it stay written.
TEST_F(WireLookupTest, FailedUpsertKeepsTheEntriesBeforeIt) {
  // Refuses attestation entries alone, so the run fails partway through its writes although every
  // feed was read successfully.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON signed_wire_index WHEN NEW.kind = 'Attestation' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  // A write failure is reported under the rebuild's own name, followed by the message the trigger
  // raised.
  EXPECT_EQ(error_of([&] { directory_->rebuild_signed_wire_index(); }).what(),
            std::string("backend: rebuild_signed_wire_index: disk full"));
  std::vector<std::string> kinds;
  for (const auto& [kind, hash, key] : index_rows()) kinds.push_back(kind);
  // The surviving rows show that the entries are not written in one transaction that a failure
  // undoes. They also fix the order: the keys come before the attestation, and no other kind is
  // written ahead of it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Key", "Key", "Key"}));
}

}  // namespace
}  // namespace fenra::store::sqlite
