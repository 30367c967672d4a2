// The admission insert (put_public_key) and the scrub upgrade (adopt_scrub_upgrade) of key
// records on a real SQLite store: written through the directory, read back through it, and read
// from disk only where a test must see a column the record does not carry.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/adopt_scrub_outcome.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::at;
using key_test::stored_text;
using records::FederationError;

// The key bytes count up from the last character of the key id, so the same id gives the same key.
// For "k-1" that character is '1', 49, and the 32 bytes run from 49 to 80. Ids with the same last
// character share a key: "k-1" and "auth-1" do. An empty id counts from 0, and another length
// yields a key of the wrong size for the refusal cases.
std::string pubkey_of(std::string_view key_id, std::size_t length = 32) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i + (key_id.empty() ? 0 : key_id.back()));
  }
  return base::base64_encode(bytes);
}

// A self-signed record that passes every check.
records::KeyRecord admissible(std::string key_id, std::string identity_type = "agent") {
  // The fixture's own public key is replaced, because the insert decodes the field and demands
  // exactly 32 bytes.
  records::KeyRecord record = key_test::key_record(key_id, std::move(identity_type));
  record.pubkey_ed25519_base64 = pubkey_of(key_id);
  return record;
}

records::SignedKeyRecord signed_of(records::KeyRecord record) { return {std::move(record)}; }

// COUNT(*) without grouping yields exactly one row even on an empty table, so the result of step
// needs no check.
std::size_t row_count(SqliteBackend& backend) {
  return backend.run_writer_task([](Connection& db) {
    Statement s = db.prepare_uncached("SELECT COUNT(*) FROM federation_keys");
    s.step();
    return static_cast<std::size_t>(s.column_int64(0));
  });
}

// GoogleTest builds a new fixture object for each test, so each one starts on its own in-memory
// store. The directory is created from the store, so store_ has to stay declared before
// directory_: members are initialized in declaration order.
class KeyInsertTest : public ::testing::Test {
 protected:
  std::shared_ptr<SqliteBackend> store_ = key_test::memory_store();
  std::shared_ptr<SqliteDirectory> directory_ = SqliteDirectory::create(store_);

  void put(const records::KeyRecord& record) const {
    directory_->put_public_key(signed_of(record));
  }
  // Hands the refusal back so that a test can check both its kind and its wording. Only
  // FederationError is caught; another exception type escapes and fails the test. If the put
  // succeeds, the failure is recorded and a placeholder error is returned, so the caller's own
  // expectations then fail as well instead of crashing.
  FederationError put_refused(const records::KeyRecord& record) const {
    try {
      put(record);
    } catch (const FederationError& error) {
      return error;
    }
    ADD_FAILURE() << "put_public_key of " << record.key_id << " was not refused";
    return FederationError::backend("not refused");
  }
};

TEST_F(KeyInsertTest, StoredRecordReadsBackWithItsRecomputedHashAndDefaults) {
  records::KeyRecord record = admissible("k-1");
  // Nine fractional digits show that the column keeps nanoseconds. The "Z" given here is stored as
  // "+00:00".
  record.valid_until = at("2027-01-01T00:00:00.123456789Z");
  record.attestation_evidence = base::json::parse(R"({"kind":"tpm"})");
  put(record);

  std::optional<records::KeyRecord> stored = directory_->lookup_public_key("k-1");
  ASSERT_TRUE(stored);
  records::KeyRecord expected = record;
  expected.persist_row_hash = codecs::key_record_row_hash(record);  // never the given one
  // Guards the comparison below: if the fixture's hash happened to equal the computed one, a store
  // that kept the given hash would pass too.
  EXPECT_NE(expected.persist_row_hash, record.persist_row_hash);
  EXPECT_EQ(*stored, expected);

  // These columns are read from disk because the record hides the difference: a consent role that
  // was not given is stored as the word "unregistered", while absent roles stay NULL and absent
  // co-signatures become an empty array.
  EXPECT_EQ(stored_text(*store_, "k-1", "consent_role"), "unregistered");
  EXPECT_EQ(stored_text(*store_, "k-1", "roles"), std::nullopt);
  EXPECT_EQ(stored_text(*store_, "k-1", "additional_scrubs"), "[]");
  EXPECT_EQ(stored_text(*store_, "k-1", "mutated_at"), std::nullopt);
  EXPECT_EQ(stored_text(*store_, "k-1", "valid_until"), "2027-01-01T00:00:00.123456789+00:00");
  EXPECT_TRUE(stored_text(*store_, "k-1", "admitted_at"));
}

TEST_F(KeyInsertTest, EnvelopeRolesAndCoSignaturesAreStored) {
  records::KeyRecord record = admissible("k-1");
  record.roles = {"steward"};
  // The envelope names "steward" again and adds "witness", with its members out of canonical
  // order. That one value exercises both the merging of roles and the canonical rewriting of the
  // envelope.
  record.registration_envelope = base::json::parse(R"({"roles":["witness","steward"],"n":1})");
  record.consent_role = "peer";
  record.additional_scrubs = {{"k-1", "c1", std::nullopt, "2026-03-04T00:00:00Z"}};
  put(record);

  // The column holds the union of the record's roles and the envelope's, without duplicates and
  // sorted: {"steward"} with ["witness","steward"] gives ["steward","witness"]. The envelope
  // itself keeps its array order, since canonical JSON sorts object members but not array
  // elements.
  EXPECT_EQ(stored_text(*store_, "k-1", "roles"), R"(["steward","witness"])");
  EXPECT_EQ(stored_text(*store_, "k-1", "consent_role"), "peer");
  // An absent optional member is left out of the stored JSON rather than written as null, which is
  // why no PQC signature appears here.
  EXPECT_EQ(stored_text(*store_, "k-1", "additional_scrubs"),
            R"([{"scrub_key_id":"k-1","scrub_signature_classical":"c1",)"
            R"("cosigned_at":"2026-03-04T00:00:00Z"}])");
  const auto stored = directory_->lookup_public_key("k-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->roles, (std::vector<std::string>{"steward", "witness"}));
  EXPECT_EQ(stored->additional_scrubs, record.additional_scrubs);
  // The envelope is stored in its canonical form, so the column hashes as signed.
  EXPECT_EQ(stored_text(*store_, "k-1", "registration_envelope"),
            R"({"n":1,"roles":["witness","steward"]})");
}

// A second put under a taken key id is decided by the recomputed row hash. An equal hash makes it
// a silent success that leaves the first row alone, so a caller can repeat a put without moving
// its admission time.
TEST_F(KeyInsertTest, IdenticalReputWritesNothing) {
  records::KeyRecord record = admissible("k-1");
  put(record);
  const auto admitted_at = stored_text(*store_, "k-1", "admitted_at");

  put(record);  // the same record again
  records::KeyRecord other_consent = record;
  other_consent.consent_role = "peer";  // outside the row hash
  // The hash that arrives with a record takes no part in the comparison; were it compared, this
  // put would be a conflict.
  other_consent.persist_row_hash = "whatever arrived";
  put(other_consent);

  EXPECT_EQ(stored_text(*store_, "k-1", "admitted_at"), admitted_at);
  // The "peer" offered by the second record is dropped, not merged: a repeated put cannot change
  // the consent role.
  EXPECT_EQ(stored_text(*store_, "k-1", "consent_role"), "unregistered");
  EXPECT_EQ(row_count(*store_), 1u);
}

TEST_F(KeyInsertTest, AnyContentDifferenceUnderATakenKeyIdIsAConflict) {
  const records::KeyRecord record = admissible("k-1");
  put(record);
  const auto stored_hash = stored_text(*store_, "k-1", "persist_row_hash");

  // Both variants change something the row hash covers, the end of validity in one and the roles
  // in the other. Compare the consent role in the test above, which the hash leaves out.
  records::KeyRecord later = record;
  later.valid_until = at("2030-01-01T00:00:00Z");
  records::KeyRecord with_role = record;
  with_role.roles = {"witness"};
  for (const records::KeyRecord& changed : {later, with_role}) {
    const FederationError error = put_refused(changed);
    EXPECT_EQ(error.kind_token(), "federation_conflict");
    EXPECT_EQ(std::string(error.what()),
              "conflicts with existing row: key_id k-1 already exists with different content");
  }
  EXPECT_EQ(stored_text(*store_, "k-1", "persist_row_hash"), stored_hash);
}

// Each refusal in the order the checks run; nothing is written by any of them.
TEST_F(KeyInsertTest, RefusedRecordsLeaveTheTableUnchanged) {
  // The text is the expected start of the message, not all of it, because several messages end in
  // detail from the decoder or canonicalizer below.
  struct Case {
    const char* name;
    records::KeyRecord record;
    const char* kind;
    std::string text;
  };
  std::vector<Case> cases;
  // Each case starts from a record that would be admitted and breaks only what its change names,
  // so the refusal can be traced to that change. Where a case breaks two things, the expected
  // message shows which check runs first.
  auto add = [&](const char* name, auto change, const char* kind, std::string text) {
    records::KeyRecord record = admissible("k-9");
    change(record);
    cases.push_back({name, std::move(record), kind, std::move(text)});
  };
  // 1e400 is valid JSON text but lies beyond the range of a double, and RFC 8785 writes numbers as
  // doubles. The parser accepts it here, and the refusal comes from canonicalization.
  add(
      "unstable envelope", [](auto& r) { r.registration_envelope = base::json::parse("[1e400]"); },
      "federation_invalid_argument",
      "invalid argument: envelope canonicalize: canonicalization byte-equivalence violated: jcs "
      "(rfc 8785): ");
  add(
      "key not base64", [](auto& r) { r.pubkey_ed25519_base64 = "not*base64"; },
      "federation_invalid_argument",
      "invalid argument: pubkey_ed25519_base64 is not valid base64 (key_id k-9): ");
  // The record is both too long in its key and fused in its identity type. Expecting the length
  // message fixes the order: the key is checked before node exclusivity.
  add(
      "65-byte key, also fused",
      [](auto& r) {
        r.pubkey_ed25519_base64 = pubkey_of("k-9", 65);
        r.identity_type = "node,agent";
      },
      "federation_invalid_argument",
      "invalid argument: pubkey_ed25519_base64 must decode to a 32-byte Ed25519 key, got 65 bytes "
      "(key_id k-9) \u2014 a non-Ed25519 key (e.g. a 65-byte P-256 point) cannot be admitted to "
      "federation_keys");
  // The space after the comma matters: members are trimmed before they are compared, while the
  // message quotes the text as it was given.
  add(
      "node with agent", [](auto& r) { r.identity_type = "node, agent"; },
      "federation_node_identity_not_exclusive",
      "key \"k-9\" identity_type \"node, agent\" fuses node with an actor role (VR 3.4.7.3 Clause "
      "A: "
      "node is exclusive of agent and user)");
  // The claim is made through the roles here, not through the identity type, and the fixture
  // record brings no attestation evidence.
  add(
      "accord holder without custody", [](auto& r) { r.roles = {"accord_holder"}; },
      "federation_accord_holder_requires_attestation_evidence",
      "accord_holder row requires non-null attestation_evidence (key_id=\"k-9\"): missing");
  // The consent role lies outside the row hash but is still held to a closed list of tokens.
  add(
      "unknown consent role", [](auto& r) { r.consent_role = "boss"; },
      "federation_invalid_argument",
      "invalid argument: consent_role 'boss' is not a recognized VR 3.4.7.2 token (expected one "
      "of: unregistered, temporary, partnered, anonymous, authorized_review, peer)");
  // The record's own roles stay untouched. The claim sits only in the envelope, so the admission
  // gate has to look at the envelope's roles too, or a claim could pass by being placed there.
  add(
      "canonical claim from the envelope",
      [](auto& r) { r.registration_envelope = base::json::parse(R"({"roles":["canonical"]})"); },
      "federation_no_constitutional_root_yet",
      "no constitutional trust root yet: canonical_role_admission resolves authority to the "
      "accord root");
  // Here the claim comes from one member of a comma-separated identity type. It gets the same kind
  // as the canonical claim but another message, so the text tells the two gates apart.
  add(
      "registry claim", [](auto& r) { r.identity_type = "agent,registry"; },
      "federation_no_constitutional_root_yet",
      "no constitutional trust root yet: accord_role_admission resolves");
  // Two faults again: the hash is decoded before the algorithm is compared, so the hex message
  // wins.
  add(
      "content hash not hex, algorithm also wrong",
      [](auto& r) {
        r.original_content_hash = "zz";
        r.algorithm = "ed25519";
      },
      "federation_invalid_argument", "invalid argument: original_content_hash hex: ");
  add(
      "algorithm", [](auto& r) { r.algorithm = "ed25519"; }, "federation_invalid_argument",
      "invalid argument: algorithm must be 'hybrid' (got 'ed25519')");

  for (const Case& c : cases) {
    const FederationError error = put_refused(c.record);
    EXPECT_EQ(error.kind_token(), c.kind) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << c.name << ": " << error.what();
  }
  EXPECT_EQ(row_count(*store_), 0u);
}

// The same record is refused by put_public_key and accepted by insert_key_record with kSkipped.
// The exemption therefore has to be asked for at the call, and the fused type is stored unchanged.
TEST_F(KeyInsertTest, NodeExclusivityIsSkippedOnlyWhenAsked) {
  const records::KeyRecord fused = admissible("k-2", "node,agent");
  EXPECT_EQ(put_refused(fused).kind_token(), "federation_node_identity_not_exclusive");
  directory_->insert_key_record(fused, SqliteDirectory::NodeExclusivity::kSkipped);
  ASSERT_TRUE(directory_->lookup_public_key("k-2"));
  EXPECT_EQ(directory_->lookup_public_key("k-2")->identity_type, "node,agent");
}

// A record may name itself as its scrub key, which lets the first row into an empty table, or a
// key that is already stored. That makes order matter: the scrubbing key has to be put before the
// records that name it.
TEST_F(KeyInsertTest, ScrubKeyMustNameAStoredKeyOrItself) {
  put(admissible("auth-1"));  // self-signed
  records::KeyRecord scrubbed = admissible("k-3");
  scrubbed.scrub_key_id = "auth-1";
  put(scrubbed);
  EXPECT_EQ(directory_->lookup_public_key("k-3")->scrub_key_id, "auth-1");

  records::KeyRecord dangling = admissible("k-4");
  dangling.scrub_key_id = "nobody";
  const FederationError error = put_refused(dangling);
  // The dangling reference is reported as a failure of the insert statement, so it has the backend
  // kind and not the invalid-argument kind of the checks that look at the record alone.
  EXPECT_EQ(error.kind_token(), "federation_backend");
  EXPECT_EQ(std::string(error.what()).rfind("backend: insert federation_keys: ", 0), 0u)
      << error.what();
  EXPECT_FALSE(directory_->lookup_public_key("k-4"));
  // Only auth-1 and k-3 are left; the failed insert leaves no row behind.
  EXPECT_EQ(row_count(*store_), 2u);
}

// The admission time doubles as a position in a sequence, so it may not repeat or go back when the
// clock is behind the newest row. With the newest row at 2999-01-01T00:00:00, k-1 gets that time
// plus 0.000001 s and k-2 plus 0.000002 s.
TEST_F(KeyInsertTest, AdmissionPositionsStrictlyIncreaseEvenBehindTheClock) {
  // A row placed in the future: the next admission goes one microsecond after it.
  key_test::RowExtras future;
  future.admitted_at = "2999-01-01T00:00:00+00:00";
  key_test::seed(*store_, admissible("future"), future);
  put(admissible("k-1"));
  put(admissible("k-2"));
  EXPECT_EQ(stored_text(*store_, "k-1", "admitted_at"), "2999-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(stored_text(*store_, "k-2", "admitted_at"), "2999-01-01T00:00:00.000002+00:00");
}

TEST_F(KeyInsertTest, TheStoredRecordIsIndexedByTheHashOfItsWireForm) {
  put(admissible("k-1"));
  // The wire text is built from the record read back, because the stored row carries a recomputed
  // row hash in place of the one given.
  const std::string wire = codecs::write_signed_key_record({*directory_->lookup_public_key("k-1")});
  const std::string hash = base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()}));
  // The index row is looked up by content hash alone, the way a caller holding only the hash
  // would. Its record_key is a small JSON object naming the key.
  const auto key = store_->run_writer_task([&](Connection& db) -> std::optional<std::string> {
    Statement s = db.prepare_uncached(
        "SELECT record_key FROM signed_wire_index WHERE kind = 'Key' AND content_hash = ?1");
    s.bind(1, hash);
    if (!s.step()) return std::nullopt;
    return s.column_text(0);
  });
  EXPECT_EQ(key, R"({"key_id":"k-1"})");
}

// ---- adopt_scrub_upgrade -------------------------------------------------------------------

class AdoptScrubUpgradeTest : public KeyInsertTest {
 protected:
  // Both possible anchors have to exist before a record can be scrubbed by them. k-1 goes in last
  // as a self-signed node, the state that an upgrade starts from.
  void SetUp() override {
    put(admissible("auth-1"));
    put(admissible("auth-2"));
    put(admissible("k-1", "node"));
  }
  // The anchor-scrubbed record of k-1 by `scrubber`, with the ML-DSA-65 key completed.
  static records::KeyRecord scrubbed_by(std::string scrubber) {
    // Key id, Ed25519 key and identity type equal those of the stored row, since both come from
    // the same helper call. Only the scrub fields and the ML-DSA-65 key differ, which is what an
    // upgrade may bring in.
    records::KeyRecord record = admissible("k-1", "node");
    record.scrub_key_id = std::move(scrubber);
    record.scrub_signature_classical = "anchor-sig";
    record.pubkey_ml_dsa_65_base64 = "mldsa-k-1";
    return record;
  }
  // Works like put_refused: the refusal is returned for inspection, and a call that succeeds is
  // recorded as a test failure.
  FederationError adopt_refused(const records::KeyRecord& record) const {
    try {
      directory_->adopt_scrub_upgrade(record);
    } catch (const FederationError& error) {
      return error;
    }
    ADD_FAILURE() << "adopt_scrub_upgrade was not refused";
    return FederationError::backend("not refused");
  }
};

TEST_F(AdoptScrubUpgradeTest, SelfSignedRowBecomesAnchoredOnce) {
  const auto admitted_at = stored_text(*store_, "k-1", "admitted_at");
  const auto auth_admitted = stored_text(*store_, "auth-1", "admitted_at");
  EXPECT_EQ(directory_->adopt_scrub_upgrade(scrubbed_by("auth-1")),
            records::AdoptScrubOutcome::Upgraded);

  const auto stored = directory_->lookup_public_key("k-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->scrub_key_id, "auth-1");
  EXPECT_EQ(stored->pubkey_ml_dsa_65_base64, "mldsa-k-1");
  // The upgrade recomputes the row hash over the adopted content, so the hash of the self-signed
  // row is gone.
  EXPECT_EQ(stored->persist_row_hash, codecs::key_record_row_hash(scrubbed_by("auth-1")));
  // An upgrade is a change, not a new admission: admitted_at keeps its value and the time of the
  // change goes to mutated_at, which is NULL until then.
  EXPECT_EQ(stored_text(*store_, "k-1", "admitted_at"), admitted_at);
  const auto mutated_at = stored_text(*store_, "k-1", "mutated_at");
  ASSERT_TRUE(mutated_at);
  // The times are compared as instants, so the number of fractional digits in the stored texts has
  // no influence.
  EXPECT_GT(base::parse_rfc3339(*mutated_at), base::parse_rfc3339(*admitted_at));
  EXPECT_GT(base::parse_rfc3339(*mutated_at), base::parse_rfc3339(*auth_admitted));

  // The same record again: nothing written; another anchor's record: refused.
  EXPECT_EQ(directory_->adopt_scrub_upgrade(scrubbed_by("auth-1")),
            records::AdoptScrubOutcome::AlreadyAdopted);
  // An unchanged mutated_at shows that the repeat stopped before the write, not that it wrote
  // equal content again.
  EXPECT_EQ(stored_text(*store_, "k-1", "mutated_at"), mutated_at);
  // auth-2 is a stored key and the record is well formed; it is refused only because k-1 already
  // has an anchor. Adoption goes one way, from self-signed to anchored.
  const FederationError error = adopt_refused(scrubbed_by("auth-2"));
  EXPECT_EQ(std::string(error.what()),
            "conflicts with existing row: adopt_scrub_upgrade k-1: already anchored to a "
            "different record (downgrade/replace refused)");
  EXPECT_EQ(directory_->lookup_public_key("k-1")->scrub_key_id, "auth-1");
}

TEST_F(AdoptScrubUpgradeTest, RefusalsLeaveTheRowAsItWas) {
  struct Case {
    const char* name;
    records::KeyRecord record;
    const char* kind;
    const char* text;
  };
  // This equals the stored row in content. It is still refused and not reported as already
  // adopted, because a record scrubbed by its own key grants nothing.
  records::KeyRecord self_signed = admissible("k-1", "node");
  records::KeyRecord absent = scrubbed_by("auth-1");
  absent.key_id = "k-none";
  records::KeyRecord swapped = scrubbed_by("auth-1");
  // The helper's key for "k-other" starts at 'r', 114, where that of "k-1" starts at 49, so the
  // Ed25519 keys differ under the same key id.
  swapped.pubkey_ed25519_base64 = pubkey_of("k-other");
  records::KeyRecord demoted = scrubbed_by("auth-1");
  // Only the node member goes away here. The fixed part of the identity type is whether it
  // contains node, and the error names both the stored and the offered text.
  demoted.identity_type = "agent";
  records::KeyRecord wrong_algorithm = scrubbed_by("auth-1");
  wrong_algorithm.algorithm = "ed25519";
  const Case cases[] = {
      {"self-signed", self_signed, "federation_invalid_argument",
       "invalid argument: adopt_scrub_upgrade requires a granting-authority record "
       "(scrub_key_id != key_id)"},
      {"no row", absent, "federation_invalid_argument",
       "invalid argument: adopt_scrub_upgrade: no existing row for k-none \u2014 use "
       "register_federation_key"},
      {"pubkey swap", swapped, "federation_conflict",
       "conflicts with existing row: adopt_scrub_upgrade k-1: pubkey change refused (different "
       "identity)"},
      {"node dropped", demoted, "federation_node_identity_immutable",
       "key \"k-1\": a rewrite may not move `node` in or out of identity_type (stored \"node\", "
       "offered \"agent\"); node is fixed at mint"},
      {"algorithm", wrong_algorithm, "federation_invalid_argument",
       "invalid argument: adopt_scrub_upgrade algorithm must be 'hybrid' (got 'ed25519')"},
  };
  // The whole record is captured before the refusals and compared afterwards, so a partial update
  // of a field that no case mentions would show up too.
  const auto before = directory_->lookup_public_key("k-1");
  for (const Case& c : cases) {
    const FederationError error = adopt_refused(c.record);
    EXPECT_EQ(error.kind_token(), c.kind) << c.name;
    EXPECT_EQ(std::string(error.what()), c.text) << c.name;
  }
  EXPECT_EQ(directory_->lookup_public_key("k-1"), before);
  EXPECT_EQ(stored_text(*store_, "k-1", "mutated_at"), std::nullopt);
}

}  // namespace
}  // namespace fenra::store::sqlite
