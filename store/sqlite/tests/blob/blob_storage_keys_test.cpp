// The node's content master and content-KEM identity on SqliteBlobStorage: the posture of the
// first row (software without hardware-backed storage, hardware with it), the row never being
// replaced, the hardware key remembered only after a success, refusals of damaged rows, and the
// private halves never reaching the disk unsealed.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite/tests/blob_storage_test_store.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/x25519.hpp"

namespace fenra::store::sqlite {
namespace {

using blob_test::refusal_of;

// A hardware source double: a fixed key, counting derivations, failing while `fail` is set.
class FakeHardware : public HardwareContentMasterSource {
 public:
  // Both counters go up before the failure check, so an attempt that throws is counted as well.
  // The error thrown is a plain base::Error, and the storage is expected to turn it into its own
  // BlobError.
  Derived derive(bool allow_seed_creation) const override {
    ++calls;
    if (allow_seed_creation) ++creating_calls;
    if (fail) throw base::Error("seed unreachable");
    Derived out;
    out.descriptor =
        "hardware-blob-storage seed=fenralens-secrets-seed context=content-at-rest-master-v1";
    // A fixed, recognisable pattern lets a test compare the resolved key byte for byte without
    // reaching into the store.
    out.key.fill(0x5a);
    return out;
  }
  // derive is const in the interface, so the counters must be mutable to be changed from it.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> creating_calls{0};
  std::atomic<bool> fail{false};
};

TEST(ContentMasterTest, WithoutHardwareStorageTheFirstRowIsSoftwareAndStaysThatRow) {
  blob_test::Store store;
  const federation::ContentMasterRecord first = store.storage().load_or_init_content_master();
  EXPECT_EQ(first.key_kind, "software");
  ASSERT_TRUE(first.master_key_b64);
  // 32 bytes take 11 groups of four base64 characters, padding included, which makes 44.
  EXPECT_EQ(first.master_key_b64->size(), 44u);
  // The descriptor records why the software posture was chosen, so the reason can be read from the
  // row later.
  EXPECT_EQ(first.descriptor,
            "software content-at-rest master (hardware content master unavailable: no "
            "hardware-backed secure storage on this platform (no TPM / Keystore / Secure "
            "Enclave))");
  // The comparison covers the key text too, so a second call that made a new key would fail here
  // even if it had the same kind and descriptor.
  EXPECT_EQ(store.storage().load_or_init_content_master(), first);

  const federation::ContentMasterKey key = store.storage().resolve_content_master_key();
  const federation::BlobBytes decoded = base::base64_decode(*first.master_key_b64);
  // The form of std::equal with both ends also compares the lengths, so a decoded key of another
  // size fails rather than being read past its end.
  EXPECT_TRUE(std::equal(key.begin(), key.end(), decoded.begin(), decoded.end()));
}

TEST(ContentMasterTest, HardwarePostureKeepsOnlyTheDescriptorAndRemembersOnlySuccess) {
  // The test keeps its own share of the source, so it can switch the failure on and off and read
  // the counters while the store is using it.
  auto hardware = std::make_shared<FakeHardware>();
  SqliteBlobStorage::Options options;
  options.hardware_master = hardware;
  blob_test::Store store(std::nullopt, options);

  const federation::ContentMasterRecord row = store.storage().load_or_init_content_master();
  EXPECT_EQ(row, (federation::ContentMasterRecord{"hardware", std::nullopt,
                                      "hardware-blob-storage seed=fenralens-secrets-seed "
                                      "context=content-at-rest-master-v1"}));
  EXPECT_EQ(hardware->creating_calls, 1);
  // The text column is NULL, which reads back as nullopt: in the hardware posture the key bytes
  // are not written to the database at all.
  EXPECT_EQ(store.text("SELECT master_key_b64 FROM federation_content_master"), std::nullopt);

  // The failure is switched on before the first resolve. Creating the row has already derived the
  // key once, and the refusal below shows that this earlier derivation was not kept for later use.
  hardware->fail = true;
  const federation::BlobError unreachable = refusal_of([&] { store.storage().resolve_content_master_key(); });
  EXPECT_EQ(unreachable.kind(), federation::BlobError::Kind::Backend);
  EXPECT_EQ(unreachable.detail(),
            "at-rest crypto: content master is recorded hardware-rooted but the hardware-sealed "
            "seed cannot be reached on this host \u2014 refusing to re-mint over a corpus sealed "
            "under it (BLOB_ENCRYPTION_AT_REST.md \u00a711.7)");
  EXPECT_EQ(store.storage().load_or_init_content_master(), row);  // never re-minted

  hardware->fail = false;
  federation::ContentMasterKey expected{};
  expected.fill(0x5a);
  EXPECT_EQ(store.storage().resolve_content_master_key(), expected);
  // The count is taken after a successful resolve and before the source fails again, so that an
  // unchanged count proves that the next resolve did not ask the source.
  const int after_success = hardware->calls;
  hardware->fail = true;  // remembered: no further derivation
  EXPECT_EQ(store.storage().resolve_content_master_key(), expected);
  EXPECT_EQ(hardware->calls, after_success);
  // Of all the derivations so far, just the one that made the first row was allowed to create a
  // seed. A resolve that could create one might hand out a new key for data sealed under the old.
  EXPECT_EQ(hardware->creating_calls, 1);
}

TEST(ContentMasterTest, DamagedSoftwareRowsAreRefusedAsAtRestCrypto) {
  struct Case {
    const char* sql;
    const char* detail;
  };
  // The details are compared as prefixes because the base64 case goes on with the decoder's own
  // text. The last value encodes 31 bytes in 44 characters, as many as 32 bytes need, so a check
  // of the text's length alone would miss it.
  const std::vector<Case> cases = {
      {"UPDATE federation_content_master SET master_key_b64 = NULL",
       "at-rest crypto: content master row says software but carries no key bytes"},
      {"UPDATE federation_content_master SET master_key_b64 = '!!!!'",
       "at-rest crypto: content-master b64: "},
      {"UPDATE federation_content_master SET master_key_b64 = "
       "'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=='",
       "at-rest crypto: content master is 31 bytes, expected 32"},
  };
  for (const Case& c : cases) {
    blob_test::Store store;
    // The row has to exist before it is damaged; on an empty table the UPDATE would match nothing
    // and succeed. Each case gets its own store, so no damage carries over.
    store.storage().load_or_init_content_master();
    store.exec(c.sql);
    const federation::BlobError error = refusal_of([&] { store.storage().resolve_content_master_key(); });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend) << c.sql;
    EXPECT_TRUE(error.detail().starts_with(c.detail)) << error.detail();
  }
}

TEST(ContentKemIdentityTest, TheIdentityIsMintedOnceAndItsPrivateHalvesMatchIt) {
  blob_test::Store store;
  const federation::ContentKemPublicKeys first = store.storage().load_or_init_content_kem_identity();
  EXPECT_EQ(store.storage().load_or_init_content_kem_identity(), first);
  EXPECT_EQ(base::base64_decode(first.content_x25519_pubkey_b64).size(), 32u);
  // 1184 bytes is the length of an ML-KEM-768 encapsulation key.
  EXPECT_EQ(base::base64_decode(first.content_ml_kem_768_pubkey_b64).size(), 1184u);

  const federation::ContentKemPrivateHalves halves = store.storage().load_content_kem_private_halves();
  // The public key is computed again from the unsealed private half, which shows that the two
  // columns belong together and not merely that the unsealing worked.
  const crypto::X25519PublicKey derived = crypto::x25519_public_key(halves.x25519_private);
  EXPECT_EQ(base::base64_encode(derived), first.content_x25519_pubkey_b64);
  EXPECT_EQ(halves.ml_kem_768_public, base::base64_decode(first.content_ml_kem_768_pubkey_b64));
  // The private half is kept as the 64-byte seed from which the key pair is rebuilt, not as an
  // expanded decapsulation key. The length is asserted first because the rebuild depends on it.
  ASSERT_EQ(halves.ml_kem_768_private.size(), 64u);
  const crypto::MlKem768KeyPair rebuilt =
      crypto::mlkem768_keypair_from_seed(halves.ml_kem_768_private);
  EXPECT_TRUE(std::equal(rebuilt.encapsulation_key.begin(), rebuilt.encapsulation_key.end(),
                         halves.ml_kem_768_public.begin(), halves.ml_kem_768_public.end()));
}

TEST(ContentKemIdentityTest, DamagedSealedHalvesAreRefused) {
  blob_test::Store store;
  store.storage().load_or_init_content_kem_identity();
  const federation::ContentMasterKey master = store.storage().resolve_content_master_key();
  std::array<std::uint8_t, 12> nonce{};
  // The short key is sealed under the store's real master, so it unseals correctly and the refusal
  // must come from the length check after that.
  const federation::BlobBytes body = crypto::aes256_gcm_seal(master, nonce, federation::BlobBytes(31, 1));
  // The stored layout is the nonce first and then the output of the seal, all in one base64 text.
  // A change of that order would turn this case into an authentication failure.
  federation::BlobBytes short_key(nonce.begin(), nonce.end());
  short_key.insert(short_key.end(), body.begin(), body.end());

  struct Case {
    std::string sealed;
    std::string detail;
  };
  // The cases stop at different steps: text that is not base64 fails at decoding, 11 bytes are one
  // short of the nonce, 12 bytes are a nonce with nothing after it and fail in AES-GCM, and 31
  // bytes fail once opened.
  const std::vector<Case> cases = {
      {base::base64_encode(short_key),
       "load_content_kem_private_halves: x25519 private is 31 bytes, expected 32"},
      {base::base64_encode(federation::BlobBytes(11, 0)),
       "content-kem unseal: sealed value shorter than a nonce"},
      {base::base64_encode(federation::BlobBytes(12, 0)), "content-kem unseal: AES-256-GCM"},
      {"not base64!", "content-kem unseal base64: "},
  };
  for (const Case& c : cases) {
    // One store serves all cases because every UPDATE overwrites the damage of the one before. The
    // ML-KEM column stays intact, so the X25519 half is what gets refused.
    store.exec("UPDATE federation_content_kem_identity SET content_x25519_privkey_sealed_b64 = '" +
               c.sealed + "'");
    const federation::BlobError error = refusal_of([&] { store.storage().load_content_kem_private_halves(); });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
    EXPECT_TRUE(error.detail().starts_with(c.detail)) << error.detail();
  }
}

TEST(ContentKemIdentityTest, ConcurrentFirstCallsConvergeOnOneMasterAndOneIdentity) {
  blob_test::Store store(std::string("3"));
  constexpr int kCallers = 6;
  std::vector<federation::ContentMasterRecord> masters(kCallers);
  std::vector<federation::ContentKemPublicKeys> identities(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value, since the loop variable moves on while the threads run. Each
    // thread writes its own slot of vectors sized beforehand, so the results need no lock.
    callers.emplace_back([&, i] {
      masters[i] = store.storage().load_or_init_content_master();
      identities[i] = store.storage().load_or_init_content_kem_identity();
    });
  }
  // The joins must come before the comparisons: they make the results of the threads visible here
  // and end the writes to the slots.
  for (std::thread& caller : callers) caller.join();
  for (int i = 1; i < kCallers; ++i) {
    EXPECT_EQ(masters[i], masters[0]);
    EXPECT_EQ(identities[i], identities[0]);
  }
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM federation_content_master"), 1);
}

// Building the string from a range keeps zero bytes, so a private key that contains one is still
// searched for at its full length.
std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(AtRestDiskTest, PlaintextAndPrivateHalvesNeverReachTheDatabaseFiles) {
  blob_test::Store store(std::string("2"));
  const std::string marker = "MARKER-PLAINTEXT-7d1c4e";

  // Sealed community content: through a chunk append and through an adoption.
  federation::StreamAppend run;
  run.stream_id = "sealed-stream";
  run.cohort_scope = "community";
  run.community_key_id = "c-1";
  run.tier = federation::CryptoTier::CommunityDek;
  // The last field is the length of the plaintext, not of the sealed bytes: the marker has 23
  // characters and the suffix 6, which makes 29.
  run.chunks = {
      federation::ChunkAppend{0, federation::blob_body::Inline{blob_test::seal(marker + "-chunk")}, marker.size() + 6}};
  // A refused chunk comes back as a value in its slot of the result rather than as an exception,
  // so the alternative has to be checked for the append to count as done.
  ASSERT_TRUE(std::holds_alternative<federation::BlobHash>(store.storage().put_blob_chunk(run)[0]));
  store.storage().adopt_sealed_blob_at(blob_test::seal(marker + "-adopted", 9), std::nullopt,
                                       std::nullopt, "self", "author-1", std::nullopt,
                                       federation::CryptoTier::InvisibleEncrypted);
  // The same marker offered unsealed at a sealed tier is refused, not recorded.
  run.chunks = {federation::ChunkAppend{1, federation::blob_body::Inline{blob_test::bytes_of(marker + "-unsealed")}, 0}};
  // Had this chunk been written, its marker would be in the files, and the search below would find
  // it.
  EXPECT_TRUE(std::holds_alternative<federation::BlobError>(store.storage().put_blob_chunk(run)[0]));

  const federation::ContentKemPrivateHalves halves = store.storage().load_content_kem_private_halves();

  // The snapshot read runs its read transaction on a reader of this file store.
  EXPECT_EQ(store.storage().stream_chunks("sealed-stream").chunks.size(), 1u);
  // The files are read after the last write, so that everything this test stored has had its
  // chance to show up in them.
  const std::string disk = store.disk_bytes();
  // A search in an empty string finds nothing, so without this check the three searches below
  // would pass on a store that wrote no files.
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(disk.find(marker), std::string::npos);
  EXPECT_EQ(disk.find(as_text(halves.x25519_private)), std::string::npos);
  EXPECT_EQ(disk.find(as_text(halves.ml_kem_768_private)), std::string::npos);
  // What is on disk is the sealed form.
  EXPECT_NE(disk.find(*store.text("SELECT content_ml_kem_768_privkey_sealed_b64 FROM "
                                  "federation_content_kem_identity")),
            std::string::npos);
}

}  // namespace
}  // namespace fenra::store::sqlite
