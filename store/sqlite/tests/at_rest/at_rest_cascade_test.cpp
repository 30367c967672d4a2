// The self and family cascade, the sealed write and the write door on a real SQLite blob
// store, with the directory scripted: who receives a wrap, that every wrap opens to the blob's
// key for its device (and the self-retention grant under the content master), the fixed order
// of what is stored before a failure, and that no cleartext reaches the database files.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/at_rest/cascade.hpp"
#include "fenra/federation/at_rest/content_master.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/at_rest/sealed_write.hpp"
#include "fenra/federation/at_rest/write_door.hpp"
#include "federation/tests/at_rest/key_wrap_support.hpp"
#include "federation/tests/blob/test_signer.hpp"
#include "fenra/federation/blob/perceptual_hash.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::store::sqlite {
namespace {

namespace at_rest = federation::at_rest;
using at_rest::test::DeviceKeys;
using blob_test::bytes_of;
using blob_test::refusal_of;
using federation::BlobError;
using federation::BlobHash;

// Identities with their occurrences, families with their live members, communities, and the
// attestations each key authored (replication grants).
class CascadeDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, std::vector<records::IdentityOccurrence>> occurrences;
  std::map<std::string, std::vector<std::string>> families;
  std::map<std::string, records::Community> communities;
  // Makes the occurrence lookup throw, to stand for a directory that is down; the other lookups
  // keep working.
  bool fail_occurrences = false;

  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view identity) const override {
    if (fail_occurrences) throw records::FederationError(records::federation_error::Backend{"occurrences down"});
    auto it = occurrences.find(std::string(identity));
    // An unknown identity has an empty list and is no error. That is how a roster member ends up
    // reported as absent.
    return it == occurrences.end() ? std::vector<records::IdentityOccurrence>{} : it->second;
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    // With no revocations, every scripted occurrence counts as live.
    return {};
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view) const override {
    return {};
  }
  // Fills in the id alone; the members are listed by active_family_members.
  std::optional<records::Family> lookup_family(std::string_view id) const override {
    if (families.count(std::string(id)) == 0) return std::nullopt;
    records::Family family;
    family.family_key_id = std::string(id);
    return family;
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view id) const override {
    std::vector<records::FamilyMember> out;
    // at() throws for a family that is not scripted, so the code under test has to ask
    // lookup_family first.
    for (const std::string& key : families.at(std::string(id))) out.push_back({key, {}, std::nullopt});
    return out;
  }
  std::optional<records::Community> lookup_community(std::string_view id) const override {
    auto it = communities.find(std::string(id));
    return it == communities.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view) const override {
    return std::nullopt;
  }

  // Adds an occurrence of `identity`; with keys, a device whose private halves the test keeps.
  void add(const std::string& identity, const std::string& key, const std::string& device_class,
           const DeviceKeys* keys) {
    records::IdentityOccurrence occurrence;
    occurrence.identity_key_id = identity;
    occurrence.occurrence_key_id = key;
    occurrence.device_class = device_class;
    // With null keys the occurrence exists but has nothing to wrap to, which the cascade reports
    // as excluded.
    if (keys != nullptr) occurrence.encryption_pubkeys = records::EncryptionPubkeys{keys->x25519_b64, keys->ml_kem_b64};
    occurrences[identity].push_back(occurrence);
  }
};

std::string hex(const BlobHash& sha) { return base::hex_encode(sha); }

// gtest builds a new fixture for each test, so the store, the directory and the device keys start
// fresh and row counts begin at zero.
class AtRestCascadeTest : public ::testing::Test {
 protected:
  blob_test::Store store{std::string("2")};  // a file store, so its bytes can be read
  CascadeDirectory directory;
  DeviceKeys phone = DeviceKeys::generate();
  DeviceKeys own = DeviceKeys::generate();
  DeviceKeys server = DeviceKeys::generate();

  SqliteBlobStorage& blobs() { return store.storage(); }

  // Reads the grants straight from the table, so a test sees what was stored and not only what the
  // report says. The rows are sorted, so "__persist_self__" comes before lower-case names: '_' is
  // 0x5F and 'a' is 0x61.
  std::vector<std::string> recipients(const BlobHash& sha) {
    std::vector<std::string> out;
    store.backend().run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "SELECT recipient_key_id FROM federation_blob_key_grants WHERE at_rest_sha256 = ?1 "
          "ORDER BY recipient_key_id");
      s.bind_blob(1, sha);
      while (s.step()) out.push_back(s.column_text(0));
    });
    return out;
  }
  std::int64_t rows() { return store.count("SELECT COUNT(*) FROM federation_blobs"); }
  std::int64_t grants() { return store.count("SELECT COUNT(*) FROM federation_blob_key_grants"); }

  // The blob's key as one recipient's grant yields it.
  at_rest::Dek dek_for(const BlobHash& sha, const std::string& recipient, const DeviceKeys* keys) {
    const std::optional<federation::WrappedDek> grant = blobs().get_at_rest_grant(sha, recipient);
    EXPECT_TRUE(grant) << recipient;
    // Null keys select the node's own grant, which is wrapped under the store's content master and
    // not to a device. Each branch also checks the algorithm label, because the label tells a
    // reader which way to unwrap.
    if (keys == nullptr) {
      EXPECT_EQ(grant->wrap_algorithm, "aes256_gcm_content_master");
      return at_rest::unwrap_self_wrapped_dek(blobs().resolve_content_master_key(), grant->wrapped_dek);
    }
    EXPECT_EQ(grant->wrap_algorithm, "x25519_mlkem768_aes256_gcm_hkdf_sha256");
    return at_rest::unwrap_key_grant_v2(keys->halves, grant->wrapped_dek);
  }

  // Opens the stored body with a key and associated data. GCM authenticates both, so a wrong key
  // or different data throws and does not return garbage. std::get also throws if the body is not
  // held inline.
  std::string open_with(const BlobHash& sha, const at_rest::Dek& dek,
                        const std::optional<at_rest::ByteView>& aad) {
    const std::optional<federation::BlobBody> body = blobs().get_blob(sha);
    const auto& bytes = std::get<federation::blob_body::Inline>(*body).bytes;
    const federation::BlobBytes plain =
        at_rest::aes_gcm_open(dek.bytes(), aad, at_rest::parse_at_rest_envelope(bytes));
    return std::string(plain.begin(), plain.end());
  }
};

TEST_F(AtRestCascadeTest, SelfWriteReachesTheOwnersPersonalDevicesAndTheNodeOnly) {
  // This occurrence has the class "server", yet it receives a grant because its key is the
  // identity's own. alice-server below has the same class and receives none, so the two together
  // pin down the exception.
  directory.add("alice", "alice", "server", &own);  // the identity's own occurrence
  directory.add("alice", "alice-phone", "phone", &phone);
  directory.add("alice", "alice-server", "server", &server);
  directory.add("alice", "alice-laptop", "laptop", nullptr);  // no encryption keys

  const std::string marker = "MARKER-cleartext-7f3a9c";
  const federation::BlobBytes aad = bytes_of("row-42");
  // The associated data ties the body to "row-42"; the last argument names the author.
  const at_rest::SealedWrite written = at_rest::store_invisible_encrypted_blob(
      blobs(), directory, "self", "alice", at_rest::ByteView(bytes_of(marker)), "text/plain",
      at_rest::ByteView(aad), "node-author");

  // alice-server appears in neither list: a device filtered out by its class is not reported,
  // whereas alice-laptop is reported because it qualified but had no keys.
  EXPECT_EQ(written.report.granted, (std::vector<std::string>{"alice", "alice-phone"}));
  EXPECT_EQ(written.report.excluded, (std::vector<std::string>{"alice-laptop"}));
  // The same grants grouped by identity. Alice has devices that were reached, so her laptop
  // without keys does not put her among the excluded members.
  EXPECT_EQ(written.report.roster_granted,
            (std::vector<at_rest::RosterGranted>{{"alice", {"alice", "alice-phone"}}}));
  EXPECT_TRUE(written.report.roster_excluded.empty());
  EXPECT_TRUE(written.report.roster_absent.empty());
  // The table holds one row more than the report lists: the node's own grant, which is not counted
  // as a recipient.
  EXPECT_EQ(recipients(written.at_rest_sha256),
            (std::vector<std::string>{"__persist_self__", "alice", "alice-phone"}));

  // The row: the whole envelope, at its own digest, at the encrypted tier.
  const std::optional<federation::BlobHead> head = blobs().blob_head(written.at_rest_sha256);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->crypto_tier, federation::CryptoTier::InvisibleEncrypted);
  // The envelope adds 36 bytes to the cleartext, so the 23-byte marker is stored as 59.
  EXPECT_EQ(head->size_bytes, marker.size() + 36);
  const auto body = std::get<federation::blob_body::Inline>(*blobs().get_blob(written.at_rest_sha256));
  // The address is the digest of the envelope and not of the cleartext, so it can be checked
  // without the key.
  EXPECT_EQ(crypto::sha256(body.bytes), written.at_rest_sha256);

  // Every grant opens to the one key, and that key opens the body only under its data.
  const at_rest::Dek by_node = dek_for(written.at_rest_sha256, "__persist_self__", nullptr);
  // The self grant serves as the reference, and each device must unwrap to the same bytes through
  // its own private halves.
  for (const auto& [recipient, keys] : {std::pair<std::string, const DeviceKeys*>{"alice", &own},
                                        {"alice-phone", &phone}}) {
    const at_rest::Dek dek = dek_for(written.at_rest_sha256, recipient, keys);
    EXPECT_TRUE(std::equal(dek.bytes().begin(), dek.bytes().end(), by_node.bytes().begin()));
  }
  EXPECT_EQ(open_with(written.at_rest_sha256, by_node, at_rest::ByteView(aad)), marker);
  const federation::BlobBytes other = bytes_of("row-43");
  // One changed character in the associated data is enough for the right key to be refused.
  EXPECT_THROW(open_with(written.at_rest_sha256, by_node, at_rest::ByteView(other)),
               at_rest::AtRestCryptoError);

  // The cleartext never reaches the database files; the envelope does.
  const std::string disk = store.disk_bytes();
  EXPECT_EQ(disk.find(marker), std::string::npos);
  // Shows that disk_bytes really covers the stored row. Without it, the search for the marker
  // would also pass on an empty or incomplete read.
  EXPECT_NE(disk.find(std::string(body.bytes.begin(), body.bytes.end())), std::string::npos);
}

// Sealing the same text for the same owner twice must give two unrelated blobs, so equal content
// cannot be recognised from its address.
TEST_F(AtRestCascadeTest, EveryWriteIsSealedUnderItsOwnKey) {
  directory.add("alice", "alice-phone", "phone", &phone);
  const auto write = [&] {
    return at_rest::store_invisible_encrypted_blob(blobs(), directory, "self", "alice",
                                                   at_rest::ByteView(bytes_of("same")), std::nullopt,
                                                   std::nullopt, "node-author");
  };
  const at_rest::SealedWrite first = write();
  const at_rest::SealedWrite second = write();
  EXPECT_NE(first.at_rest_sha256, second.at_rest_sha256);
  // Nothing is deduplicated here, in contrast to the plaintext tier, where equal text shares one
  // row.
  EXPECT_EQ(rows(), 2);
  const at_rest::Dek a = dek_for(first.at_rest_sha256, "alice-phone", &phone);
  const at_rest::Dek b = dek_for(second.at_rest_sha256, "alice-phone", &phone);
  // The digests could differ through a fresh nonce alone; comparing the unwrapped keys shows that
  // the key is new as well.
  EXPECT_FALSE(std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin()));

  // An empty cleartext is a 36-byte envelope, cascaded like any other.
  const at_rest::SealedWrite empty = at_rest::store_invisible_encrypted_blob(
      blobs(), directory, "self", "alice", at_rest::ByteView(), std::nullopt, std::nullopt, "me");
  // 0 bytes of text plus 36 of envelope.
  EXPECT_EQ(blobs().blob_head(empty.at_rest_sha256)->size_bytes, 36u);
  EXPECT_EQ(recipients(empty.at_rest_sha256), (std::vector<std::string>{"__persist_self__", "alice-phone"}));
}

// The four members cover the possible outcomes: alice and bob are reached, carol has a device
// without keys, and dave has no occurrence in the directory.
TEST_F(AtRestCascadeTest, FamilyWritesResolveLiveMembersUnderTheFamilyContext) {
  DeviceKeys bob_laptop = DeviceKeys::generate();
  directory.add("alice", "alice-phone", "phone", &phone);
  directory.add("alice", "alice-server", "server", &server);  // a service device: not for family
  directory.add("bob", "bob-laptop", "laptop", &bob_laptop);
  directory.add("carol", "carol-phone", "phone", nullptr);
  directory.families["fam"] = {"alice", "bob", "carol", "dave"};  // dave has no device at all

  const at_rest::SealedWrite written = at_rest::store_invisible_encrypted_blob(
      blobs(), directory, "family", "fam", at_rest::ByteView(bytes_of("family photo")),
      std::nullopt, std::nullopt, "node-author");
  // As with a self write, alice-server is dropped without a mention. Here its class is the only
  // difference from alice-phone that matters, since both have keys.
  EXPECT_EQ(written.report.granted, (std::vector<std::string>{"alice-phone", "bob-laptop"}));
  EXPECT_EQ(written.report.excluded, (std::vector<std::string>{"carol-phone"}));
  EXPECT_EQ(written.report.roster_granted,
            (std::vector<at_rest::RosterGranted>{{"alice", {"alice-phone"}}, {"bob", {"bob-laptop"}}}));
  // Excluded means that devices were found but none could take a wrap; absent means that no device
  // was found. A caller can tell a missing key from a missing device by this.
  EXPECT_EQ(written.report.roster_excluded, (std::vector<std::string>{"carol"}));
  EXPECT_EQ(written.report.roster_absent, (std::vector<std::string>{"dave"}));
  EXPECT_EQ(recipients(written.at_rest_sha256),
            (std::vector<std::string>{"__persist_self__", "alice-phone", "bob-laptop"}));
  // bob's device opens the body with its own keys. The blob was sealed without associated data, so
  // it must be opened without any.
  EXPECT_EQ(open_with(written.at_rest_sha256, dek_for(written.at_rest_sha256, "bob-laptop", &bob_laptop),
                      std::nullopt),
            "family photo");
}

// One store serves all the steps, so the counts add up from one failure to the next: rows go 1, 1,
// 2 and grants 1, 1, 3. Moving or adding a step changes the numbers expected after it.
TEST_F(AtRestCascadeTest, FailuresLeaveWhatWasStoredBeforeThem) {
  // An unknown family: the row and the self-retention grant are stored, then the refusal.
  const BlobError unknown = refusal_of([&] {
    at_rest::store_invisible_encrypted_blob(blobs(), directory, "family", "no-such-family",
                                            at_rest::ByteView(bytes_of("x")), std::nullopt,
                                            std::nullopt, "me");
  });
  EXPECT_EQ(unknown.kind(), BlobError::Kind::InvalidArgument);
  EXPECT_EQ(std::string(unknown.what()),
            "invalid argument: cohort_scope:family write names unknown family_key_id \"no-such-family\"");
  // The family is looked up after the blob and the node's own grant are stored, and neither is
  // rolled back. The node can still open the row.
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(grants(), 1);

  // A community scope at this tier: sealed, then refused by the storage floor; nothing stored.
  const BlobError floor = refusal_of([&] {
    at_rest::store_invisible_encrypted_blob(blobs(), directory, "community", "c1",
                                            at_rest::ByteView(bytes_of("x")), std::nullopt,
                                            std::nullopt, "me");
  });
  EXPECT_EQ(std::string(floor.what()),
            "invalid argument: storage floor: a \"community\" row cannot be recorded at tier "
            "InvisibleEncrypted (BLOB_ENCRYPTION_AT_REST.md \u00a711.1)");
  // Both counts are unchanged: the storage floor refuses the row itself, so the grants that would
  // follow are not written either.
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(grants(), 1);

  // A recipient whose key is not base64 stops the cascade after the grants before it.
  directory.add("erin", "erin-phone", "phone", &phone);
  // Starts from a copy of the phone and is appended after it, so the cascade reaches the good
  // device first.
  records::IdentityOccurrence broken = directory.occurrences["erin"].front();
  broken.occurrence_key_id = "erin-laptop";
  broken.device_class = "laptop";
  // The occurrence still has keys, so it is not excluded beforehand; the fault shows up only when
  // the wrap is attempted.
  broken.encryption_pubkeys->x25519_base64 = "not base64!";
  directory.occurrences["erin"].push_back(broken);
  const BlobError crypto = refusal_of([&] {
    at_rest::store_invisible_encrypted_blob(blobs(), directory, "self", "erin",
                                            at_rest::ByteView(bytes_of("y")), std::nullopt,
                                            std::nullopt, "me");
  });
  EXPECT_EQ(crypto.kind(), BlobError::Kind::Backend);
  // rfind with position 0 returns 0 only when the message starts with this text. The rest comes
  // from the base64 decoder and is left open.
  EXPECT_EQ(std::string(crypto.what()).rfind(
                "backend: at-rest cascade crypto: at-rest envelope decode: recipient x25519 base64: ", 0),
            0u)
      << crypto.what();
  // erin's blob stays stored, although its cascade stopped at the second device.
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(grants(), 3);  // the first failure's self grant, this blob's self grant and erin-phone

  // A directory failure during recipient resolution.
  directory.fail_occurrences = true;
  const BlobError down = refusal_of([&] {
    // Called directly with the directory and no blob store, so the failure can come from resolving
    // the recipients alone.
    at_rest::encrypt_and_cascade(directory, "self", "erin");
  });
  // Each layer adds its own prefix: the first "backend:" belongs to the BlobError, the second to
  // the directory's error inside it.
  EXPECT_EQ(std::string(down.what()), "backend: at-rest cascade directory: backend: occurrences down");

  // Only self and family cascade, refused before any read.
  const BlobError scope = refusal_of([&] { at_rest::encrypt_and_cascade(directory, "community", "c1"); });
  // fail_occurrences is still set, so getting the scope message and not "occurrences down" shows
  // that the occurrences were not asked for.
  EXPECT_EQ(std::string(scope.what()),
            "invalid argument: encrypt_and_cascade is only for self/family, got cohort_scope \"community\"");
}

// Repeating a cascade must leave the grants that exist untouched. A new wrap of the same key would
// be just as valid but would replace a stored row for nothing.
TEST_F(AtRestCascadeTest, SelfRetentionAndMultiBlobWrapsKeepExistingGrants) {
  // An empty list still creates the store's content master, and writes nothing else.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM federation_content_master"), 0);
  at_rest::retain_deks_for_self(blobs(), {}, "self");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM federation_content_master"), 1);
  EXPECT_EQ(grants(), 0);

  // No blob is stored at these digests. They only serve as grant keys, and different fill bytes
  // keep the two apart.
  BlobHash first{};
  first.fill(1);
  BlobHash second{};
  second.fill(2);
  std::array<std::uint8_t, 32> key_a{};
  key_a.fill(0xa);
  std::array<std::uint8_t, 32> key_b{};
  key_b.fill(0xb);
  const std::vector<at_rest::BlobDek> deks = {{first, at_rest::Dek(key_a)}, {second, at_rest::Dek(key_b)}};
  at_rest::retain_deks_for_self(blobs(), deks, "self");
  const std::string kept = blobs().get_at_rest_grant(first, "__persist_self__")->wrapped_dek;
  EXPECT_EQ(kept.size(), 80u);
  // Wrapping again would normally give different text for the same key, so an unchanged string
  // shows that the first grant was kept.
  at_rest::retain_deks_for_self(blobs(), deks, "self");
  EXPECT_EQ(blobs().get_at_rest_grant(first, "__persist_self__")->wrapped_dek, kept);

  // With two blobs, a device that already holds a grant for the first is wrapped only for the
  // second.
  const std::vector<at_rest::WrapTarget> targets = {{"dev", phone.x25519_b64, phone.ml_kem_b64}};
  // Deliberately not a real wrap: if the cascade overwrote or tried to open this grant, the checks
  // below would notice.
  blobs().put_at_rest_grant(first, "dev", "x25519_mlkem768_aes256_gcm_hkdf_sha256", "existing", "self");
  // The return value lists the digests that got a new grant, so the first blob is missing from it.
  EXPECT_EQ(at_rest::wrap_deks_to_recipients(blobs(), deks, "self", targets), (std::vector<BlobHash>{second}));
  EXPECT_EQ(blobs().get_at_rest_grant(first, "dev")->wrapped_dek, "existing");
  const at_rest::Dek opened = at_rest::unwrap_key_grant_v2(phone.halves, blobs().get_at_rest_grant(second, "dev")->wrapped_dek);
  // Comparing with key_b also shows that the key was paired with the right digest; the two keys
  // hold different bytes.
  EXPECT_TRUE(std::equal(key_b.begin(), key_b.end(), opened.bytes().begin()));
}

// ---- The write door ----

// A matcher that passes everything and counts what it is shown.
class CountingMatcher final : public federation::blob::PerceptualHashMatcher {
 public:
  federation::blob::PerceptualHashVerdict check(const BlobHash& sha,
                                                std::span<const std::uint8_t>) const override {
    // Keeps the digest as hex, so a test can tell whether the door showed the matcher the
    // cleartext or the envelope.
    seen.push_back(hex(sha));
    return federation::blob::perceptual_hash_verdict::Clean{};
  }
  federation::blob::PerceptualHashMode mode() const override {
    return federation::blob::PerceptualHashMode::Enforce;
  }
  bool fails_open() const override { return false; }
  // mutable because check() is const in the interface. The list keeps the order of the calls.
  mutable std::vector<std::string> seen;
};

// Adds a signer and a matcher to the cascade fixture, so its helpers can inspect blobs that were
// written through put_blob_scoped.
class WriteDoorTest : public AtRestCascadeTest {
 protected:
  std::shared_ptr<const records::LocalSigner> signer =
      federation::blob_test::make_signer("door", 5);
  // Shared with the storage, so the test can read what was seen after the storage has used it.
  std::shared_ptr<CountingMatcher> matcher = std::make_shared<CountingMatcher>();

  void SetUp() override {
    // gtest runs SetUp after the members are constructed, so the store and the signer are ready.
    // The signer's key is on record before any test writes with it.
    key_test::seed(store.backend(), key_test::key_record(federation::blob_test::key_id_of(*signer)));
    blobs().install_perceptual_hash_matcher(matcher);
    records::Community community;
    community.community_key_id = "c1";
    // A community with nothing but its id set, so that "c1" is known and other ids are not.
    directory.communities["c1"] = community;
  }

  // Counts every row of the attestation table. The tests create none themselves, so a rise comes
  // from a write through the door.
  std::int64_t claims() { return store.count("SELECT COUNT(*) FROM federation_attestations"); }

  // key_id carries a different meaning by scope: the owner for self, the family for family and the
  // community for community.
  at_rest::ScopedWriteOutcome write(std::string scope, std::string text,
                                    std::optional<std::string> key_id = std::nullopt,
                                    std::optional<std::string> aad = std::nullopt) {
    at_rest::ScopedWrite w;
    w.cohort_scope = std::move(scope);
    w.plaintext = bytes_of(text);
    w.community_key_id = std::move(key_id);
    // Left unset when no data is given, which is not the same as empty data: the plaintext tier
    // refuses data that is present.
    if (aad) w.associated_data = bytes_of(*aad);
    return at_rest::put_blob_scoped(blobs(), directory, *signer, w);
  }
};

// Plaintext content is addressed by its own digest, so a second write finds the row already there
// and adds only a claim.
TEST_F(WriteDoorTest, PlaintextScopesStoreTheCleartextOnceAndRefuseAssociatedData) {
  const BlobError refused = refusal_of([&] { write("species", "hello", std::nullopt, "aad"); });
  EXPECT_EQ(std::string(refused.what()),
            "invalid argument: cohort_scope \"species\" resolves to the plaintext tier; associated "
            "data has nothing to bind to \u2014 a plaintext row is not sealed");
  // The refusal comes before the row and the claim are written.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(claims(), 0);

  // A key id has no role in the federation scope. It is accepted, and the outcome has the same
  // address as the call without one.
  const at_rest::ScopedWriteOutcome first = write("federation", "hello", std::string("ignored"));
  const at_rest::ScopedWriteOutcome second = write("federation", "hello");
  // The digest of the text itself, unlike the sealed tiers, where it is the digest of the
  // envelope.
  EXPECT_EQ(first.at_rest_sha256, crypto::sha256(bytes_of("hello")));
  EXPECT_EQ(first.at_rest_sha256, second.at_rest_sha256);
  EXPECT_EQ(first.tier, federation::CryptoTier::Plaintext);
  // Nothing was wrapped, so there is no key grant axis to report. The blob still does not count as
  // readable by nobody, although its report has no grants.
  EXPECT_FALSE(first.axis);
  EXPECT_FALSE(first.readable_by_nobody());
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(claims(), 2);  // each write announces this node's holding
  EXPECT_EQ(matcher->seen.size(), 2u);  // once per write, inside the attested write
  // The author recorded is the signer's key, with no separate author argument as in the direct
  // sealed write.
  EXPECT_EQ(blobs().blob_provenance(first.at_rest_sha256)->author_key_id,
            federation::blob_test::key_id_of(*signer));
}

TEST_F(WriteDoorTest, SelfAndFamilyAreSealedCascadedAndNotAnnounced) {
  // Without an id there is nobody to wrap for. Both scopes are refused with the same wording,
  // which differs only in the label.
  EXPECT_EQ(std::string(refusal_of([&] { write("self", "x"); }).what()),
            "invalid argument: cohort_scope \"self\" requires the owner (self) or family key id in "
            "the community_key_id argument");
  EXPECT_EQ(std::string(refusal_of([&] { write("family", "x"); }).what()),
            "invalid argument: cohort_scope \"family\" requires the owner (self) or family key id in "
            "the community_key_id argument");
  // The matcher has seen nothing, so the missing id is caught before the content is screened.
  EXPECT_TRUE(matcher->seen.empty());

  directory.add("alice", "alice-phone", "phone", &phone);
  const at_rest::ScopedWriteOutcome sealed = write("self", "secret", std::string("alice"), "aad");
  EXPECT_EQ(sealed.tier, federation::CryptoTier::InvisibleEncrypted);
  EXPECT_EQ(sealed.report.granted, (std::vector<std::string>{"alice-phone"}));
  // The axis names the envelope's digest, the scope and the owner.
  EXPECT_EQ(sealed.axis, (std::optional<federation::key_grants::KeyGrantAxis>(
                             federation::key_grants::key_grant_axis::Content{hex(sealed.at_rest_sha256), "self", "alice"})));
  EXPECT_FALSE(sealed.readable_by_nobody());
  // A claim would announce to others that this node holds the blob, and content of this tier is
  // kept out of such announcements.
  EXPECT_EQ(claims(), 0);  // no holds-bytes claim at this tier
  // The matcher gets the digest of the cleartext, so screening happens before sealing. Afterwards
  // only the envelope would be left, and its digest matches no known content.
  EXPECT_EQ(matcher->seen, (std::vector<std::string>{hex(crypto::sha256(bytes_of("secret")))}));
  // The data given to the door must have reached the seal, or opening with "aad" would fail.
  EXPECT_EQ(open_with(sealed.at_rest_sha256, dek_for(sealed.at_rest_sha256, "alice-phone", &phone),
                      at_rest::ByteView(bytes_of("aad"))),
            "secret");

  // An identity with no admitted device: stored sealed, readable by nobody but this node.
  const at_rest::ScopedWriteOutcome nobody = write("self", "secret", std::string("ghost"));
  // "ghost" is not in the directory at all. The write still succeeds, and the report is what tells
  // the caller that no device was reached.
  EXPECT_EQ(nobody.report.roster_absent, (std::vector<std::string>{"ghost"}));
  EXPECT_TRUE(nobody.readable_by_nobody());
  // The text is the same as before, but a new key gives it another address.
  EXPECT_NE(nobody.at_rest_sha256, sealed.at_rest_sha256);
  // The node's own grant is the only one, so the key is not lost.
  EXPECT_EQ(recipients(nobody.at_rest_sha256), (std::vector<std::string>{"__persist_self__"}));
}

TEST_F(WriteDoorTest, TierRefusalsComeBeforeAnythingIsTouched) {
  EXPECT_EQ(std::string(refusal_of([&] { write("community", "p"); }).what()),
            "invalid argument: cohort_scope \"community\" requires community_key_id: the tier of "
            "community content is a property of the community record, not of the label");
  // "c1" exists, so the capital letter alone causes the refusal: scope labels are matched with
  // their case.
  EXPECT_EQ(refusal_of([&] { write("Community", "p", std::string("c1")); }).kind(),
            BlobError::Kind::InvalidArgument);
  // An id that is given but unknown gets its own message, different from the one for a missing id.
  EXPECT_EQ(std::string(refusal_of([&] { write("community", "p", std::string("c9")); }).what()),
            "invalid argument: unknown community_key_id \"c9\"");
  // Checked once after all three refusals: none of them reached the matcher or stored a row.
  EXPECT_TRUE(matcher->seen.empty());
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace fenra::store::sqlite
