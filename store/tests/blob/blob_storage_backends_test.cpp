// The BlobStorage cases run on every backend that has one (SQLite and PostgreSQL; the memory
// backend carries no blob storage). Each case states one behaviour of the interface and checks
// it on both stores through the interface alone, reading tables directly only for the rows whose
// writers live elsewhere.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/wire_rebuild_marker.hpp"
#include "fenra/store/sqlite/wire_rebuild_marker.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/x25519.hpp"
#include "federation/tests/blob/test_signer.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/blob/attested_write.hpp"
#include "fenra/federation/community_dek/key_states.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob/perceptual_hash.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/fixed_scorer.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using federation::CryptoTier;
using State = federation::CommunityDekKeyState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

BlobBytes bytes_of(std::string_view text) { return BlobBytes(text.begin(), text.end()); }
BlobHash sha_of(const BlobBytes& bytes) { return crypto::sha256(bytes); }
std::string hex_of(const BlobHash& sha) { return base::hex_encode(sha); }

// An at-rest envelope of `plaintext`: magic, nonce, AES-GCM body under a fixed test key.
BlobBytes seal(std::string_view plaintext, std::uint8_t nonce_byte = 7) {
  // Nothing here is random, so a test can call seal again with the same text and nonce to rebuild
  // the expected envelope or its digest. Callers that need distinct blobs vary the text, the nonce
  // byte or both.
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  std::array<std::uint8_t, 12> nonce{};
  nonce.fill(nonce_byte);
  BlobBytes out = {'F', 'N', 'B', 'L', 'O', 'B', 0x01, 0x00};
  out.insert(out.end(), nonce.begin(), nonce.end());
  const BlobBytes body = crypto::aes256_gcm_seal(key, nonce, bytes_of(plaintext));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A call that throws nothing records a test failure and still yields a placeholder error, so
// callers can read `kind()` or `what()` from the result without checking it first. Exceptions of
// other types are not caught here.
template <typename F>
BlobError refusal_of(F&& fn) {
  try {
    fn();
  } catch (const BlobError& error) {
    return error;
  }
  ADD_FAILURE() << "no BlobError thrown";
  return BlobError::backend("no error");
}

// A claim whose original_content_hash covers the holds_bytes envelope the store rebuilds.
federation::HoldsBytesClaim claim_for(const BlobHash& sha, std::uint64_t size,
                                      std::string id = "att-1") {
  // The hash is taken over the canonical JSON of the envelope, so the attester, id, time and size
  // used here must equal the fields set below. If one of them changed alone, the hash would no
  // longer cover the envelope rebuilt from the claim.
  const std::string canonical = base::json::jcs_canonical_bytes(federation::blob::holds_bytes_envelope(
      sha, "holder-a", id, base::parse_rfc3339("2026-01-02T03:04:05Z"), size));
  federation::HoldsBytesClaim claim;
  claim.attesting_key_id = "holder-a";
  // The id is moved only now because the envelope above still had to read it.
  claim.attestation_id = std::move(id);
  claim.original_content_hash = hex_of(sha_of(bytes_of(canonical)));
  claim.scrub_signature_classical = "sig";
  claim.scrub_key_id = "holder-a";
  // The size is whatever the caller passes, and the hash covers that same number. A test can
  // therefore build a claim that is consistent in itself but disagrees with the blob.
  claim.size = size;
  claim.scrub_timestamp = base::parse_rfc3339("2026-01-02T03:04:05Z");
  claim.asserted_at = base::parse_rfc3339("2026-01-02T03:04:05Z");
  return claim;
}

// The defaults describe a plaintext federation run by writer-a. Tests of sealed chunks start from
// this and then replace the scope, the tier and, where needed, the epoch, binding or slot.
federation::StreamAppend append_of(std::string stream, std::vector<federation::ChunkAppend> chunks,
                                   std::optional<std::string> writer = "writer-a") {
  federation::StreamAppend run;
  run.stream_id = std::move(stream);
  run.cohort_scope = "federation";
  run.tier = CryptoTier::Plaintext;
  run.chunks = std::move(chunks);
  run.writer_key_id = std::move(writer);
  return run;
}

// The declared plaintext size is the body's own length, which is what a plaintext chunk has to
// satisfy. A test that wants a mismatch changes the body afterwards.
federation::ChunkAppend plain_chunk(std::uint64_t seq, std::string_view text) {
  const BlobBytes bytes = bytes_of(text);
  return federation::ChunkAppend{seq, federation::blob_body::Inline{bytes}, bytes.size()};
}

// The base class depends on Store, so the compiler does not look into it for plain names; the
// using declarations make its members usable in the helpers below. Those helpers lay rows by SQL
// for tables whose writers are not part of the interface under test.
template <typename Store>
class BlobStorageCases : public BlobStorageOnBackends<Store> {
 protected:
  using Base = BlobStorageOnBackends<Store>;
  using Base::blobs;
  using Base::rows;
  using Base::store_;
  using Base::t;

  // Puts the attester that claim_for names into the directory. Tests that store such a claim call
  // this first.
  void register_holder() { put(*store_.directory, admissible("holder-a")); }

  // A key row this node minted, as the minting write stores it.
  void mint(std::string_view community, std::string_view minter, int epoch,
            std::string_view state = "enabled") {
    // The wrap text is built from the epoch, such as 'wrap-1' for epoch 1, so a test can tell
    // which row a self-retention read came from. A destroyed key is laid with a NULL wrap.
    const std::string wrap = state == "destroyed" ? "NULL" : "'wrap-" + std::to_string(epoch) + "'";
    store_.exec("INSERT INTO " + t("federation_community_dek") +
                " (community_key_id, minter_key_id, epoch, wrap_algorithm, wrapped_dek, "
                "key_state) VALUES ('" + std::string(community) + "', '" + std::string(minter) +
                "', " + std::to_string(epoch) + ", 'aes256_gcm_content_master', " + wrap + ", '" +
                std::string(state) + "')");
  }
  // A self stream's DEK epoch, as the sealing write stores it.
  void stream_dek(std::string_view stream, int epoch) {
    // The insert names no nonce counter, so the epoch starts from the table's own default. The
    // slot tests then take counter 0 first.
    store_.exec("INSERT INTO " + t("federation_stream_deks") +
                " (stream_id, epoch, owner_key_id, cohort_scope, group_key_id, "
                "self_retention_wrap) VALUES ('" + std::string(stream) + "', " +
                std::to_string(epoch) + ", 'writer-a', 'self', 'self-id', 'wrap')");
  }
  void evict(const BlobHash& sha) {
    // This only stamps the binding row: the blob row stays where it is. The time and the digest
    // are written in each store's own SQL form.
    store_.exec("UPDATE " + t("federation_community_blob_epoch") + " SET evicted_at = " +
                Store::now() + " WHERE at_rest_sha256 = " + Store::bytes_literal(hex_of(sha)));
  }
  // A ledger row as the grant write stores it, recorded at second `second` of a fixed minute.
  void pending(const BlobHash& sha, std::string_view id, std::string_view signer, int second) {
    // The second is appended after a literal 0, so it must be a single digit from 0 to 9; 12 would
    // produce the malformed time 00:00:012.
    store_.exec("INSERT INTO " + t("federation_key_grant_pending") +
                " (at_rest_sha256, cohort_scope, attestation_id, signer_key_id, created_at) "
                "VALUES (" + Store::bytes_literal(hex_of(sha)) + ", 'self', '" + std::string(id) +
                "', '" + std::string(signer) + "', '2026-01-01 00:00:0" + std::to_string(second) +
                ".000')");
  }

  // One sealed community chunk appended under a binding (the guarded form a writer uses).
  federation::ChunkSlotAnswer bound_chunk(std::string_view stream, std::uint64_t seq,
                                          std::uint64_t epoch, std::string_view text) {
    // The nonce byte follows the position, so chunks at neighbouring positions are sealed
    // differently even when their text is equal.
    const BlobBytes sealed = seal(text, static_cast<std::uint8_t>(seq + 1));
    federation::StreamAppend run = append_of(std::string(stream), {});
    run.cohort_scope = "community";
    run.community_key_id = "c1";
    run.tier = CryptoTier::CommunityDek;
    // The stream epoch and the binding's epoch are set to the same number here. They are separate
    // fields, and an adopted run may carry different values in them.
    run.epoch = epoch;
    run.chunks.push_back({seq, federation::blob_body::Inline{sealed}, text.size()});
    run.binding = federation::BlobEpochBinding{"c1", "m1", epoch};
    // The run has one chunk, so its outcome is the first answer. A refusal of that chunk comes
    // back as a BlobError inside the answer, while a refusal of the whole run is thrown.
    return blobs().put_blob_chunk(run).at(0);
  }
};

// Instantiates the cases below once for each store type in BlobBackends, with the store available
// in a test as TypeParam.
TYPED_TEST_SUITE(BlobStorageCases, BlobBackends);

// ---- Blob rows ----

TYPED_TEST(BlobStorageCases, BlobRowsAreWrittenOnceReadWithAccessCountsAndDeleted) {
  const BlobBytes bytes = bytes_of("hello blob");
  const BlobHash sha = sha_of(bytes);
  this->blobs().store_blob_local(sha, federation::blob_body::Inline{bytes}, "text/plain",
                                 "community", CryptoTier::Plaintext, "author-1");
  // A second write of the digest keeps the first row: scope, tier and author unchanged.
  this->blobs().store_blob_local(sha, federation::blob_body::Inline{bytes}, std::nullopt,
                                 "federation", CryptoTier::Plaintext, "author-2");
  // Both writes succeed but leave a single row, because the digest is the row's identity. The
  // reads that follow show the first write's scope and author, not those of the second.
  EXPECT_EQ(this->rows("federation_blobs"), 1);
  EXPECT_EQ(this->blobs().blob_head(sha),
            (federation::BlobHead{"inline", CryptoTier::Plaintext, "community", bytes.size()}));
  EXPECT_EQ(this->blobs().blob_provenance(sha),
            (federation::BlobProvenance{"author-1", "community", std::nullopt}));
  EXPECT_EQ(this->blobs().get_blob(sha), federation::BlobBody(federation::blob_body::Inline{bytes}));
  EXPECT_TRUE(this->blobs().has_blob(sha));
  // The two accesses are the get_blob and the has_blob above. The blob_head and blob_provenance
  // calls before them must not have counted.
  EXPECT_EQ(this->store_.count("SELECT access_count FROM " + TypeParam::access_stamps()), 2);

  const BlobHash absent = sha_of(bytes_of("absent"));
  EXPECT_FALSE(this->blobs().get_blob(absent));
  EXPECT_FALSE(this->blobs().has_blob(absent));
  EXPECT_FALSE(this->blobs().blob_head(absent));

  // The first delete reports that a row went; the second finds nothing and answers false instead
  // of throwing.
  EXPECT_TRUE(this->blobs().delete_blob(sha));
  EXPECT_FALSE(this->blobs().delete_blob(sha));
  EXPECT_EQ(this->rows("federation_blobs"), 0);
}

// A stored tier word outside the three, one of another case included, fails blob_head with the
// word quoted and escaped, on every store alike.
TYPED_TEST(BlobStorageCases, AStoredTierOutsideTheThreeFailsTheHeadWithTheWordQuoted) {
  const BlobBytes bytes = bytes_of("tiered");
  const BlobHash sha = sha_of(bytes);
  this->blobs().store_blob_local(sha, federation::blob_body::Inline{bytes}, std::nullopt,
                                 "federation", CryptoTier::Plaintext, std::nullopt);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plaintext", R"("Plaintext")"},
      {R"(pla"in\)", R"("pla\"in\\")"},
  };
  for (const auto& [word, shown] : cases) {
    SCOPED_TRACE(word);
    std::string literal;  // the word as an SQL string literal (no single quote in it)
    literal += '\'';
    literal += word;
    literal += '\'';
    // The schema refuses such a word; the row is damaged behind its back.
    if constexpr (std::is_same_v<TypeParam, SqliteBlobs>) {
      this->store_.exec("PRAGMA ignore_check_constraints = ON; UPDATE federation_blobs SET "
                        "crypto_tier = " + literal + "; PRAGMA ignore_check_constraints = OFF;");
    } else {
      // PostgreSQL has no such switch, so the constraint itself is dropped. IF EXISTS is needed
      // because the loop comes here twice and the second pass finds it already gone.
      this->store_.exec("ALTER TABLE fenralens.federation_blobs DROP CONSTRAINT IF EXISTS "
                        "federation_blobs_crypto_tier_check; UPDATE fenralens.federation_blobs "
                        "SET crypto_tier = " + literal);
    }
    try {
      this->blobs().blob_head(sha);
      ADD_FAILURE() << "blob_head";
    } catch (const BlobError& error) {
      EXPECT_EQ(std::string(error.what()), "backend: blob_head: row carries unknown tier " + shown);
    }
  }
}

// One rule on every store: a row is written with a fresh stamp and no access; each whole read,
// presence check and range read (an unsatisfiable one included) stamps one more; the head,
// provenance and misses stamp nothing; eviction takes the least recently, then least often,
// accessed first; a deleted blob leaves no stamp behind.
TYPED_TEST(BlobStorageCases, AccessStampsOrderEvictionAlike) {
  using Store = TypeParam;
  // The blob's size doubles as its name: `put(2)` stores two bytes of value 2. In the eviction
  // strings below, "2:1" is thus the two-byte blob with one access.
  const auto put = [&](std::size_t size) {
    const BlobBytes bytes(size, static_cast<std::uint8_t>(size));
    this->blobs().store_blob_local(sha_of(bytes), federation::blob_body::Inline{bytes},
                                   std::nullopt, "federation", CryptoTier::Plaintext, std::nullopt);
    return sha_of(bytes);
  };
  const BlobHash a = put(1);
  const BlobHash b = put(2);
  const BlobHash c = put(3);
  // None of the three has been accessed yet, so they stand in the order in which they were
  // written.
  EXPECT_EQ(this->eviction_order(), "1:0 2:0 3:0");

  EXPECT_TRUE(this->blobs().get_blob(a));
  EXPECT_TRUE(this->blobs().has_blob(b));
  EXPECT_TRUE(this->blobs().blob_head(c));
  EXPECT_TRUE(this->blobs().blob_provenance(c));
  EXPECT_FALSE(this->blobs().get_blob(sha_of(bytes_of("absent"))));
  // The range starts beyond the one-byte blob, so the read throws, yet it still counts as an
  // access to `a`.
  EXPECT_THROW(this->blobs().get_blob_range(a, 5, 9), federation::BlobError);
  // `c` had only its head and provenance read, so it keeps 0 accesses and its old stamp and comes
  // first. `b` was checked once, and `a` was read once and then refused a range, which makes two
  // and the latest stamp.
  EXPECT_EQ(this->eviction_order(), "3:0 2:1 1:2");

  EXPECT_TRUE(this->blobs().get_blob_range(c, 0, 0));
  // The range read moves `c` to the end with one access. `a`, with two, now stands before it,
  // which shows that recency is compared before the count.
  EXPECT_EQ(this->eviction_order(), "2:1 1:2 3:1");

  EXPECT_TRUE(this->blobs().delete_blob(a));
  EXPECT_EQ(this->eviction_order(), "2:1 3:1");
  // Two stamps for two remaining blobs: the stamp of the deleted `a` went with its row.
  EXPECT_EQ(this->store_.count("SELECT COUNT(*) FROM " + Store::access_stamps()), 2);
}

TYPED_TEST(BlobStorageCases, RowRefusalsComeBeforeAnyWrite) {
  const BlobBytes bytes = bytes_of("payload");
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string text;
  };
  // Each case is built to break one rule, so the expected text identifies the check that answered.
  // The lambdas capture by reference and run while `bytes` and the fixture are still alive.
  const std::vector<Case> cases = {
      {"floor",
       [&] {
         this->blobs().store_blob_local(sha_of(bytes), federation::blob_body::Inline{bytes},
                                        std::nullopt, "self", CryptoTier::Plaintext, std::nullopt);
       },
       "invalid argument: storage floor: a \"self\" row cannot be recorded at tier Plaintext"},
      {"digest",
       [&] {
         // The body is "payload" while the address is the digest of "other"; scope and tier are
         // acceptable, which leaves the digest as the mismatch.
         this->blobs().store_blob_local(sha_of(bytes_of("other")),
                                        federation::blob_body::Inline{bytes}, std::nullopt,
                                        "federation", CryptoTier::Plaintext, std::nullopt);
       },
       "blob hash mismatch"},
      {"dag",
       [&] {
         // A manifest body is turned away by its kind. The DAG test below writes manifests through
         // put_blob_chunks instead.
         this->blobs().store_blob_local(sha_of(bytes), federation::blob_body::ChunkDag{},
                                        std::nullopt, "federation", CryptoTier::Plaintext,
                                        std::nullopt);
       },
       "store_blob_local does not accept a ChunkDag body"},
      {"cap",
       [&] {
         // One byte over the fixture's cap gives 4097 bytes. The digest is computed from these
         // same bytes, so the size is what gets refused.
         const BlobBytes big(TestFixture::kInlineCap + 1, 'x');
         this->blobs().store_blob_local(sha_of(big), federation::blob_body::Inline{big},
                                        std::nullopt, "federation", CryptoTier::Plaintext,
                                        std::nullopt);
       },
       "exceeds deployment cap 4096 bytes"},
  };
  for (const Case& c : cases) {
    const BlobError error = refusal_of(c.call);
    EXPECT_THAT(std::string(error.what()), HasSubstr(c.text)) << c.name;
  }
  // Checked once after the loop: none of the four refusals may have left a row.
  EXPECT_EQ(this->rows("federation_blobs"), 0);
}

// The cap is the backend's, set by its opening, unless the storage names its own (as every other
// case here does, at kInlineCap); a body exactly at the cap is taken, one byte more refused.
TYPED_TEST(BlobStorageCases, TheInlineCapIsTheOpenedBackendsUnlessTheStorageNamesItsOwn) {
  // Takes the storage as a parameter because this test compares several storages, not just the
  // fixture's own.
  const auto store_local = [](const federation::BlobStorage& storage, std::size_t length) {
    const BlobBytes body(length, 'c');
    storage.store_blob_local(sha_of(body), federation::blob_body::Inline{body}, std::nullopt,
                             "federation", CryptoTier::Plaintext, std::nullopt);
  };
  // This storage names no cap itself, so the 16 given when its backend was opened has to show
  // through it.
  const auto capped = this->store_.storage_over_backend_opened_with(16);
  EXPECT_EQ(capped->inline_cap(), 16u);
  EXPECT_EQ(capped->inline_bytes_cap(), 16u);
  // The boundary is inclusive: 16 bytes fit a cap of 16, and 17 are refused with both numbers in
  // the message.
  EXPECT_NO_THROW(store_local(*capped, 16));
  const BlobError over = refusal_of([&] { store_local(*capped, 17); });
  EXPECT_EQ(over.kind(), BlobError::Kind::InlineSizeExceeded);
  EXPECT_THAT(std::string(over.what()),
              HasSubstr("inline blob size 17 exceeds deployment cap 16 bytes"));

  // A backend opened without a cap falls back to 8 MiB, which is 8388608 bytes.
  EXPECT_EQ(this->store_.storage_over_backend_opened_with(std::nullopt)->inline_cap(),
            8u * 1024 * 1024);
  // The fixture's own storage names kInlineCap, whatever its backend holds.
  EXPECT_EQ(this->blobs().inline_bytes_cap(), TestFixture::kInlineCap);
}

TYPED_TEST(BlobStorageCases, PutBlobStoresTheRebuiltClaimAndRefusesWhatItDoesNotHold) {
  this->register_holder();
  const BlobBytes bytes = bytes_of("held bytes");
  const BlobHash sha = sha_of(bytes);
  // The author is passed as nullopt here, so the provenance read further down shows what the write
  // fills in for it.
  this->blobs().put_blob(sha, federation::blob_body::Inline{bytes}, std::nullopt, "federation",
                         CryptoTier::Plaintext, std::nullopt, claim_for(sha, bytes.size()));
  EXPECT_EQ(this->rows("federation_attestations"), 1);
  // The stored claim is the row the claim signs: no weight, so a peer that receives it admits
  // it against its signed envelope.
  const std::optional<records::Attestation> stored = this->store_.directory->get_attestation("att-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->weight, std::nullopt);
  // The author defaults to the attester.
  EXPECT_EQ(this->blobs().blob_provenance(sha)->author_key_id, "holder-a");

  // The same attestation id again: the whole write fails, the second blob included.
  const BlobBytes second = bytes_of("second bytes");
  // The claim reuses the default id att-1 for a different blob. The blob itself is acceptable, so
  // its absence afterwards shows that blob and claim are stored together or not at all.
  const BlobError collision = refusal_of([&] {
    this->blobs().put_blob(sha_of(second), federation::blob_body::Inline{second}, std::nullopt,
                           "federation", CryptoTier::Plaintext, std::nullopt,
                           claim_for(sha_of(second), second.size()));
  });
  EXPECT_EQ(collision.kind(), BlobError::Kind::AttestationEmissionFailed);
  EXPECT_FALSE(this->blobs().has_blob(sha_of(second)));

  // A claim of another size, and an announcement of sealed bytes this node never stored.
  const BlobError size = refusal_of([&] {
    // The body has 12 bytes and the claim says 3. Since claim_for hashes the envelope with that
    // same 3, the claim is consistent in itself and disagrees only with the body. Its new id rules
    // out another collision with att-1.
    this->blobs().put_blob(sha_of(second), federation::blob_body::Inline{second}, std::nullopt,
                           "federation", CryptoTier::Plaintext, std::nullopt,
                           claim_for(sha_of(second), 3, "att-2"));
  });
  EXPECT_THAT(std::string(size.what()), HasSubstr("holds_bytes claim declares size 3"));
  const BlobBytes sealed = seal("never stored");
  const BlobError not_held = refusal_of([&] {
    // Unlike the plaintext writes above, put_blob does not store this sealed body as new content:
    // it announces bytes that must already be held, and no earlier local write stored these.
    this->blobs().put_blob(sha_of(sealed), federation::blob_body::Inline{sealed}, std::nullopt,
                           "self", CryptoTier::InvisibleEncrypted, std::nullopt,
                           claim_for(sha_of(sealed), sealed.size(), "att-3"));
  });
  EXPECT_EQ(not_held.kind(), BlobError::Kind::NotHeld);
  // After the three refusals the first claim is still the only attestation row.
  EXPECT_EQ(this->rows("federation_attestations"), 1);
}

// The trust gate installed on the backend asks about the claim's attester before anything is
// stored: a refusal or a failing scorer leaves neither the blob row nor the claim, and the same
// write under no gate stores both.
TYPED_TEST(BlobStorageCases, TheBackendsTrustGateDecidesEveryHolderClaim) {
  this->register_holder();
  // The counter gives each round its own bytes and attestation id, so a round's result cannot come
  // from a blob or claim that an earlier round stored.
  int n = 0;
  // Counts the claims that should exist by now. It goes up once per round: under the gate when the
  // write is admitted, or after the gate is removed when it was refused.
  std::int64_t stored = 0;
  for (const TrustGateCase& c : trust_gate_cases("holder-a")) {
    SCOPED_TRACE(c.name);
    const BlobBytes bytes = bytes_of("gated bytes " + std::to_string(n));
    const BlobHash sha = sha_of(bytes);
    const std::string id = "att-gated-" + std::to_string(n++);
    // Kept as a lambda so that the identical write can run twice, first under the gate and then,
    // if it was refused, without one.
    auto put = [&] {
      this->blobs().put_blob(sha, federation::blob_body::Inline{bytes}, std::nullopt,
                             "federation", CryptoTier::Plaintext, std::nullopt,
                             claim_for(sha, bytes.size(), id));
    };
    auto scorer = std::make_shared<FixedScorer>(c.answer);
    // The gate is installed on the backend after the storage was already built over it, so the
    // storage has to consult the backend at the time of the write.
    this->store_.backend->install_admission_gate(std::make_shared<federation::AdmissionGate>(
        federation::AdmissionGate{scorer, c.threshold}));
    if (c.refusal.empty()) {
      put();
      ++stored;
    } else {
      const BlobError refused = refusal_of(put);
      // Two kinds of refusal share the table. A text that begins with "trust score" means the
      // score was too low; other refusal texts are expected as Backend errors.
      EXPECT_EQ(refused.kind(), c.refusal.starts_with("trust score")
                                    ? BlobError::Kind::TrustBelowThreshold
                                    : BlobError::Kind::Backend);
      EXPECT_THAT(std::string(refused.what()), HasSubstr(c.refusal));
      EXPECT_FALSE(this->blobs().has_blob(sha));
    }
    EXPECT_EQ(this->rows("federation_attestations"), stored);
    // The scorer records whom it was asked about. Where the case expects a question, it must be
    // one single question about the attester; otherwise the list stays empty.
    EXPECT_EQ(scorer->asked(), c.asks ? std::vector<std::string>{"holder-a"}
                                      : std::vector<std::string>{});
    this->store_.backend->install_admission_gate(nullptr);
    // Admitted writes are not repeated: their attestation id is already stored and a second
    // attempt would collide.
    if (!c.refusal.empty()) {
      put();
      EXPECT_TRUE(this->blobs().has_blob(sha));
      EXPECT_EQ(this->rows("federation_attestations"), ++stored);
    }
  }
}

namespace {

// A matcher that refuses every body.
class RefusingMatcher final : public federation::blob::PerceptualHashMatcher {
 public:
  // The verdict depends on neither the digest nor the body, so whatever reaches the matcher is
  // refused with this reason text.
  federation::blob::PerceptualHashVerdict check(const BlobHash& /*sha*/,
                                                std::span<const std::uint8_t> /*body*/) const override {
    return federation::blob::perceptual_hash_verdict::Rejected{"known bad"};
  }
  // The test below relies on Enforce mode, where the rejection turns into a refusal of the write.
  federation::blob::PerceptualHashMode mode() const override {
    return federation::blob::PerceptualHashMode::Enforce;
  }
  bool fails_open() const override { return false; }
};

}  // namespace

TYPED_TEST(BlobStorageCases, AttestedWriteSignsItsClaimAndTheGateRefusesFirst) {
  const auto signer = federation::blob_test::make_signer("holder", 5);
  const std::string key_id = federation::blob_test::key_id_of(*signer);
  // The signer's key id must be known to the directory before it appears as the attester of a
  // stored claim, so it is admitted first.
  put(*this->store_.directory, admissible(key_id));
  federation::blob::AttestedBlobWrite write;
  write.body = federation::blob_body::Inline{bytes_of("attested")};
  write.sha256 = sha_of(bytes_of("attested"));
  write.cohort_scope = "federation";
  // The id is drawn at random because the flagged write further down reuses this structure and
  // needs an id that differs from this one.
  write.attestation_id = federation::blob::random_claim_id();
  write.now = base::Instant::now();
  federation::blob::put_blob_attested(this->blobs(), *signer, write);
  EXPECT_EQ(this->rows("federation_attestations"), 1);
  // The write set no author, so the signer's key id has to appear as the author.
  EXPECT_EQ(this->blobs().blob_provenance(write.sha256)->author_key_id, key_id);

  // Installed only after the first write, which therefore passes without a matcher. From here on
  // the storage consults it for attested writes.
  this->store_.storage->install_perceptual_hash_matcher(std::make_shared<RefusingMatcher>());
  // The copy keeps the scope and time but gets its own body, digest and id, so that neither a
  // digest mismatch nor a repeated id can be the cause of the refusal.
  federation::blob::AttestedBlobWrite flagged = write;
  flagged.body = federation::blob_body::Inline{bytes_of("flagged")};
  flagged.sha256 = sha_of(bytes_of("flagged"));
  flagged.attestation_id = federation::blob::random_claim_id();
  EXPECT_STREQ(refusal_of([&] { federation::blob::put_blob_attested(this->blobs(), *signer, flagged); })
                   .what(),
               "invalid argument: perceptual_hash matcher rejected body: known bad");
  EXPECT_FALSE(this->blobs().has_blob(flagged.sha256));
  EXPECT_EQ(this->rows("federation_attestations"), 1);
}

// ---- Stream key rows ----

TYPED_TEST(BlobStorageCases, StreamKeyRowsAreInsertedOnceAndReadWithTheirEpochState) {
  // The row offers 7, true and true in its last three fields, and the insert answers 0, false and
  // false. That state belongs to the store and is not taken from the caller.
  federation::StreamKeyRow row{"s-k", 1, "writer-a", "family", "fam-1", "wrap-first", 7, true, true};
  EXPECT_EQ(this->blobs().stream_dek_insert(row),
            (federation::StreamKeyRow{"s-k", 1, "writer-a", "family", "fam-1", "wrap-first", 0,
                                      false, false}));
  federation::StreamKeyRow second = row;
  second.self_retention_wrap = "wrap-second";
  // The second insert has the same stream and epoch but another wrap. It is not an error: the
  // caller gets back the wrap already stored, and must use that one.
  EXPECT_EQ(this->blobs().stream_dek_insert(second).self_retention_wrap, "wrap-first");
  // Epoch 4 skips 2 and 3, so the state read below can tell the highest epoch from the number of
  // rows.
  row.epoch = 4;
  this->blobs().stream_dek_insert(row);
  // This is 2 to the power 63, one more than a signed 64-bit column can hold. It is refused, not
  // wrapped to a negative epoch.
  row.epoch = 9223372036854775808ULL;
  EXPECT_STREQ(refusal_of([&] { this->blobs().stream_dek_insert(row); }).what(),
               "invalid argument: stream epoch exceeds i64");

  // The key rows name writer-a as owner, but the stream has no chunk yet. Its state must therefore
  // report neither chunks nor an owner: a key row alone does not make someone the stream's owner.
  const federation::StreamKeyState state = this->blobs().stream_key_state("s-k");
  ASSERT_TRUE(state.latest_epoch);
  EXPECT_EQ(state.latest_epoch->epoch, 4U);
  EXPECT_FALSE(state.has_chunks);
  EXPECT_FALSE(state.owner_key_id);
  const auto listed = this->blobs().stream_dek_list("s-k");
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].epoch, 1U);
  EXPECT_TRUE(this->blobs().stream_dek_list("s-none").empty());

  // Grant sets keep the first wrap per recipient and list in byte order.
  const std::string algorithm = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
  // The result counts newly added rows. Both recipients are new here, so it is 2; the next call
  // repeats r-b with another wrap and gets 0.
  EXPECT_EQ(this->blobs().stream_dek_put_grants(
                "s-k", 1, "writer-a", "family",
                {{"r-b", algorithm, "wrap-b"}, {"R-a", algorithm, "wrap-a"}}),
            2U);
  EXPECT_EQ(this->blobs().stream_dek_put_grants("s-k", 1, "writer-a", "family",
                                                {{"r-b", algorithm, "wrap-b2"}}),
            0U);
  const auto grants = this->blobs().stream_dek_grants("s-k", 1, "writer-a");
  ASSERT_EQ(grants.size(), 2U);
  // In byte order the capital R (0x52) sorts before the small r (0x72), so R-a leads although it
  // was passed second.
  EXPECT_EQ(grants[0].recipient_key_id, "R-a");
  EXPECT_EQ(grants[1].wrapped_dek, "wrap-b");
  // The sealing owner is part of the lookup: the same stream and epoch under another owner has no
  // grants.
  EXPECT_TRUE(this->blobs().stream_dek_grants("s-k", 1, "someone").empty());
}

// ---- Chunk DAGs and ranges ----

TYPED_TEST(BlobStorageCases, ChunkDagIsWrittenWholeAndRangesWalkItsChunks) {
  // Parts of 4, 4 and 2 bytes put the chunk boundaries at offsets 4 and 8 and make a total of 10,
  // which the ranges below rely on.
  const std::vector<BlobBytes> parts = {bytes_of("abcd"), bytes_of("efgh"), bytes_of("ij")};
  federation::ChunkManifest manifest;
  for (const BlobBytes& part : parts) {
    manifest.chunks.push_back({sha_of(part), static_cast<std::uint32_t>(part.size()), {}, {}});
    manifest.total_size += part.size();
  }
  std::vector<federation::BlobBody> bodies;
  for (const BlobBytes& part : parts) bodies.emplace_back(federation::blob_body::Inline{part});

  // A body that does not hash to its entry fails the whole DAG as a hash mismatch.
  std::vector<federation::BlobBody> wrong = bodies;
  // The replacement has two bytes just like "ij", so the size still agrees with the manifest and
  // the digest is what fails.
  wrong[2] = federation::blob_body::Inline{bytes_of("zz")};
  const BlobError mismatch = refusal_of([&] { this->blobs().put_blob_chunks(manifest, wrong); });
  EXPECT_EQ(mismatch.kind(), BlobError::Kind::HashMismatch);
  EXPECT_THAT(std::string(mismatch.what()),
              HasSubstr("expected sha256=" + base::hex_encode(manifest.chunks[2].sha256)));
  // The first two bodies were right, yet they are not stored either: the DAG is written as a whole
  // or not at all.
  EXPECT_EQ(this->rows("federation_blobs"), 0);

  this->blobs().put_blob_chunks(manifest, bodies);
  // Three chunks and the manifest make four rows; the manifest is a blob of its own.
  EXPECT_EQ(this->rows("federation_blobs"), 4);
  // The root's address is the digest of the manifest's canonical JSON, with sorted keys and no
  // spaces. Writing it out by hand pins the exact bytes; a change in key order or number format
  // would move the address.
  const std::string canonical =
      "{\"chunks\":[{\"sha\":\"" + hex_of(manifest.chunks[0].sha256) + "\",\"size\":4},{\"sha\":\"" +
      hex_of(manifest.chunks[1].sha256) + "\",\"size\":4},{\"sha\":\"" +
      hex_of(manifest.chunks[2].sha256) + "\",\"size\":2}],\"total_size\":10,\"v\":1}";
  const BlobHash root = sha_of(bytes_of(canonical));
  EXPECT_EQ(this->blobs().get_blob(root),
            federation::BlobBody(federation::blob_body::ChunkDag{manifest}));

  struct Case {
    std::uint64_t start, end;
    std::string bytes;
  };
  // Both ends are inclusive. 3..4 takes the last byte of the first chunk and the first of the
  // second, "de"; 5..100 is cut to 5..9 and spans the last two chunks, "fghij".
  for (const Case& c : std::vector<Case>{{0, 9, "abcdefghij"}, {3, 4, "de"}, {5, 100, "fghij"},
                                         {9, 9, "j"}}) {
    EXPECT_EQ(this->blobs().get_blob_range(root, c.start, c.end),
              federation::BlobRange(federation::blob_range::Bytes{bytes_of(c.bytes)}))
        << c.start << ".." << c.end;
  }
  // With ten bytes the last offset is 9, so a start of 10 cannot be satisfied. An end before the
  // start is a different error, a bad argument.
  EXPECT_EQ(refusal_of([&] { this->blobs().get_blob_range(root, 10, 12); }).kind(),
            BlobError::Kind::RangeNotSatisfiable);
  EXPECT_EQ(refusal_of([&] { this->blobs().get_blob_range(root, 4, 3); }).kind(),
            BlobError::Kind::InvalidArgument);
}

// Deleting a DAG root takes along the children only it names, with their epoch bindings; a
// child another root also names keeps its row and binding, so the other DAG still reads whole.
TYPED_TEST(BlobStorageCases, DeletingARootLeavesTheChildrenAnotherRootShares) {
  using Store = TypeParam;
  // Roots and children are ordinary inline blobs here. What makes one a root is the relation row
  // laid by `relate`, not its content.
  const auto put = [&](std::string_view text) {
    const BlobBytes bytes = bytes_of(text);
    this->blobs().store_blob_local(sha_of(bytes), federation::blob_body::Inline{bytes},
                                   std::nullopt, "federation", CryptoTier::Plaintext, std::nullopt);
    return sha_of(bytes);
  };
  const BlobHash root_a = put("root a");
  const BlobHash root_b = put("root b");
  const BlobHash shared = put("shared child");
  const BlobHash only_a = put("a's own child");
  // Writes the relation directly, without a manifest behind it, so the test controls which child
  // stands at which index.
  const auto relate = [&](const BlobHash& root, int index, const BlobHash& child) {
    this->store_.exec("INSERT INTO " + this->t("federation_manifest_children") +
                      " (root_sha256, child_index, child_sha256) VALUES (" +
                      Store::bytes_literal(hex_of(root)) + ", " + std::to_string(index) + ", " +
                      Store::bytes_literal(hex_of(child)) + ")");
  };
  // a names the shared child twice, as a repeated chunk would.
  relate(root_a, 0, shared);
  // After the four inserts, root a has three relation rows for two distinct children, and root b
  // has one.
  relate(root_a, 1, only_a);
  relate(root_a, 2, shared);
  relate(root_b, 0, shared);
  // Both children get a binding, so the test can see that a binding follows its blob: gone for the
  // private child, kept for the shared one.
  for (const BlobHash& sha : {shared, only_a}) {
    this->store_.exec("INSERT INTO " + this->t("federation_community_blob_epoch") +
                      " (at_rest_sha256, community_key_id, minter_key_id, epoch) VALUES (" +
                      Store::bytes_literal(hex_of(sha)) + ", 'c1', 'm1', 1)");
  }

  // Removing a drops its three relations, including both that name the shared child. What keeps
  // that child alive is b's relation, which must be seen as belonging to another root.
  EXPECT_TRUE(this->blobs().delete_blob(root_a));
  EXPECT_FALSE(this->blobs().has_blob(root_a));
  EXPECT_FALSE(this->blobs().has_blob(only_a));
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(only_a), std::nullopt);
  EXPECT_TRUE(this->blobs().has_blob(shared));
  EXPECT_TRUE(this->blobs().community_dek_blob_epoch(shared).has_value());
  EXPECT_EQ(this->rows("federation_manifest_children"), 1);  // b's relation stays

  // Once no other root names it, the child goes with the last one.
  EXPECT_TRUE(this->blobs().delete_blob(root_b));
  EXPECT_FALSE(this->blobs().has_blob(shared));
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(shared), std::nullopt);
  EXPECT_EQ(this->rows("federation_manifest_children"), 0);
  // Four blobs were stored and two deletes were made: the children had to go with their last root.
  EXPECT_EQ(this->rows("federation_blobs"), 0);
}

// The bodies a DAG read places in memory of its own: each row answers in the form get_blobs
// gives it, only inline bodies are placed (byte for byte), every found row counts one access,
// and memory of the wrong size is refused before anything is written into it.
TYPED_TEST(BlobStorageCases, PlacedBodiesAnswerAsGetBlobsAndCountOneAccessEach) {
  using Placed = federation::BlobStorage::PlacedBody;
  // The DAG supplies two of the kinds asked for below: a chunk, which is an inline body, and the
  // manifest root, which is not.
  const std::vector<BlobBytes> parts = {bytes_of("abcd"), bytes_of("efgh")};
  federation::ChunkManifest manifest;
  std::vector<federation::BlobBody> bodies;
  for (const BlobBytes& part : parts) {
    manifest.chunks.push_back({sha_of(part), static_cast<std::uint32_t>(part.size()), {}, {}});
    manifest.total_size += part.size();
    bodies.emplace_back(federation::blob_body::Inline{part});
  }
  this->blobs().put_blob_chunks(manifest, bodies);
  const std::string canonical =
      "{\"chunks\":[{\"sha\":\"" + hex_of(manifest.chunks[0].sha256) + "\",\"size\":4},{\"sha\":\"" +
      hex_of(manifest.chunks[1].sha256) + "\",\"size\":4}],\"total_size\":8,\"v\":1}";
  const BlobHash root = sha_of(bytes_of(canonical));
  BlobBytes large(4000);  // under the inline cap
  // The byte pattern changes at each step and wraps within a byte, so a copy that is shifted or
  // cut short would not compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  const BlobHash large_sha = sha_of(large);
  this->blobs().store_blob_local(large_sha, federation::blob_body::Inline{large}, std::nullopt,
                                 "community", CryptoTier::Plaintext, std::nullopt);
  // The sum is cast because PostgreSQL may return a wider type for SUM than the 64-bit count read
  // here, and COALESCE turns the NULL of an empty table into 0.
  const std::string accesses =
      "SELECT CAST(COALESCE(SUM(access_count), 0) AS BIGINT) FROM " + TypeParam::access_stamps();
  // Taken as a baseline so that the check below sees just the accesses made by the placed read.
  const std::int64_t before = this->store_.count(accesses);

  // One request covers the four situations by index: a large inline body at 0, a manifest at 1, a
  // missing digest at 2 and a small chunk at 3.
  const std::vector<BlobHash> hashes = {large_sha, root, sha_of(bytes_of("absent")),
                                        manifest.chunks[1].sha256};
  std::vector<BlobBytes> placed(hashes.size());
  std::vector<std::size_t> asked;
  // The callback receives the request's index and the body's size and must return memory of
  // exactly that size. The memory belongs to the caller and has to outlive the call.
  const std::vector<Placed> forms =
      this->blobs().get_blobs_into(hashes, [&](std::size_t index, std::size_t size) {
        asked.push_back(index);
        // The memory is filled with 0xee first, so bytes the store fails to write would show up in
        // the comparison.
        placed.at(index).assign(size, 0xee);
        return std::span<std::uint8_t>(placed[index]);
      });
  EXPECT_EQ(forms, (std::vector<Placed>{Placed::Inline, Placed::NotInline, Placed::Absent,
                                        Placed::Inline}));
  // Memory is requested only for the inline rows. The manifest and the missing digest are reported
  // by their form and never reach the callback.
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(placed[0], large);
  EXPECT_EQ(placed[3], parts[1]);
  // Three of the four digests were found, the manifest among them, so three accesses are added;
  // the missing one adds none.
  EXPECT_EQ(this->store_.count(accesses) - before, 3);

  // One byte too short, 3999 for a body of 4000. After the refusal the fill must still be intact,
  // which shows that no partial copy was made.
  BlobBytes short_memory(large.size() - 1, 0xee);
  const BlobError refused = refusal_of([&] {
    this->blobs().get_blobs_into(std::vector<BlobHash>{large_sha},
                                 [&](std::size_t, std::size_t) {
                                   return std::span<std::uint8_t>(short_memory);
                                 });
  });
  EXPECT_EQ(refused.kind(), BlobError::Kind::Backend);
  EXPECT_EQ(short_memory, BlobBytes(large.size() - 1, 0xee));
}

TYPED_TEST(BlobStorageCases, RangesOfInlineAndExternalBlobsClampToTheirSize) {
  const BlobBytes bytes = bytes_of("0123456789");
  this->blobs().store_blob_local(sha_of(bytes), federation::blob_body::Inline{bytes}, std::nullopt,
                                 "federation", CryptoTier::Plaintext, std::nullopt);
  // The last offset of ten bytes is 9, so 7..50 becomes 7..9 and yields "789".
  EXPECT_EQ(this->blobs().get_blob_range(sha_of(bytes), 7, 50),
            federation::BlobRange(federation::blob_range::Bytes{bytes_of("789")}));
  // The address is the digest of an unrelated text. An external body brings no bytes to hash, so
  // the write accepts it as given.
  const BlobHash external = sha_of(bytes_of("far away"));
  this->blobs().store_blob_local(external,
                                 federation::blob_body::External{"s3://bucket/key", 100, "video/x"},
                                 std::nullopt, "federation", CryptoTier::Plaintext, std::nullopt);
  // For an external blob the answer is the reference with the range the caller should fetch, not
  // bytes. With a size of 100, 90..1000 is cut to 90..99.
  EXPECT_EQ(this->blobs().get_blob_range(external, 90, 1000),
            federation::BlobRange(
                federation::blob_range::External{"s3://bucket/key", std::nullopt, 100, 90, 99}));
  EXPECT_EQ(this->blobs().blob_head(external)->storage_kind, "s3");
  // A missing blob gives an empty answer; exceptions are kept for ranges that cannot be served
  // from a blob that exists.
  EXPECT_FALSE(this->blobs().get_blob_range(sha_of(bytes_of("none")), 0, 1));
}

// ---- Streams ----

TYPED_TEST(BlobStorageCases, AppendRunAnswersEachChunkAndTheStreamBelongsToItsFirstAppend) {
  federation::StreamAppend run =
      append_of("stream-1", {plain_chunk(0, "zero"), plain_chunk(1, "one"), plain_chunk(2, "two")});
  // The body grows to four bytes while the declared size stays 3, so the middle chunk breaks the
  // size rule and its neighbours stay valid.
  std::get<federation::blob_body::Inline>(run.chunks[1].body).bytes = bytes_of("ONE!");  // size 4 != 3
  const std::vector<federation::ChunkSlotAnswer> answers = this->blobs().put_blob_chunk(run);
  // There is one answer per chunk in the order given, so the refusal is found at index 1 and does
  // not stop the chunk after it.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(std::get<BlobHash>(answers[0]), sha_of(bytes_of("zero")));
  EXPECT_THAT(std::string(std::get<BlobError>(answers[1]).what()),
              HasSubstr("chunk floor: a plaintext chunk of 4 bytes declared plaintext_size 3"));
  EXPECT_EQ(std::get<BlobHash>(answers[2]), sha_of(bytes_of("two")));

  const federation::StreamChunks snapshot = this->blobs().stream_chunks("stream-1");
  // Positions 0 and 2 are stored and 1 stays empty: a refused chunk leaves a gap, and later
  // positions do not move up.
  ASSERT_EQ(snapshot.chunks.size(), 2u);
  EXPECT_EQ(snapshot.chunks[0].seq, 0u);
  EXPECT_EQ(snapshot.chunks[1].seq, 2u);
  EXPECT_EQ(snapshot.chunks[1].plaintext_size, 3u);
  // The stream row was created by this first append, so it carries that run's scope and writer.
  // Later appends are compared with it.
  EXPECT_EQ(snapshot.stream, (federation::StreamRow{"federation", std::nullopt, "writer-a"}));
  EXPECT_FALSE(snapshot.sth_tree_size);
  EXPECT_EQ(this->blobs().stream_chunk_at("stream-1", 2)->chunk_sha, sha_of(bytes_of("two")));
  EXPECT_FALSE(this->blobs().stream_chunk_at("stream-1", 1));
  const std::vector<federation::StreamPosition> positions =
      this->blobs().stream_positions_of_chunk(sha_of(bytes_of("zero")));
  // The lookup also works from the chunk's digest back to the streams that hold it.
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].stream_id, "stream-1");

  // A taken position is that chunk's refusal; another writer, scope or a digest-shaped id
  // refuses the whole run.
  const auto taken = this->blobs().put_blob_chunk(append_of("stream-1", {plain_chunk(2, "again")}));
  EXPECT_THAT(std::string(std::get<BlobError>(taken[0]).what()),
              HasSubstr("stream stream-1 seq 2 already exists"));
  struct Case {
    federation::StreamAppend run;
    std::string text;
  };
  // Position 5 is free, so the position cannot be what refuses this run or the one by writer-b;
  // the cause has to be the scope or the writer.
  federation::StreamAppend other_scope = append_of("stream-1", {plain_chunk(5, "five")});
  other_scope.cohort_scope = "species";
  // These refusals concern the stream as a whole and are therefore thrown, while the taken
  // position above came back as that chunk's answer. The last id is 64 hexadecimal digits, the
  // length of a SHA-256 in text.
  const std::vector<Case> cases = {
      {append_of("stream-1", {plain_chunk(5, "five")}, "writer-b"), "belongs to another writer"},
      {other_scope, "belongs to cohort federation, community None; this append names cohort species"},
      {append_of(std::string(64, 'a'), {plain_chunk(0, "x")}), "is shaped like a SHA-256"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(std::string(refusal_of([&] { this->blobs().put_blob_chunk(c.run); }).what()),
                HasSubstr(c.text));
  }
  // The width refusals name the store's own integer type; the epoch refuses the run, the
  // sequence number its chunk.
  const std::string word = TypeParam::kNeedsServer ? "BIGINT" : "INTEGER";
  federation::StreamAppend wide_epoch = append_of("stream-w", {plain_chunk(0, "w")});
  // One past the largest signed 64-bit value. The epoch applies to the whole run, so this is
  // thrown and not returned as an answer.
  wide_epoch.epoch = 9223372036854775808ULL;
  EXPECT_EQ(std::string(refusal_of([&] { this->blobs().put_blob_chunk(wide_epoch); }).what()),
            "invalid argument: put_blob_chunk: epoch exceeds i64 \u2014 "
            "federation_stream_chunks.epoch is " + word);
  const auto wide_seq =
      this->blobs().put_blob_chunk(append_of("stream-w", {plain_chunk(9223372036854775808ULL, "w")}));
  // The same number as a position belongs to a single chunk, so the call returns normally with the
  // error in that chunk's answer.
  ASSERT_TRUE(std::holds_alternative<BlobError>(wide_seq.at(0)));
  EXPECT_EQ(std::string(std::get<BlobError>(wide_seq[0]).what()),
            "invalid argument: put_blob_chunk: seq exceeds i64 \u2014 "
            "federation_stream_chunks.seq is " + word);
  // None of the refused runs added a chunk to stream-1.
  EXPECT_EQ(this->blobs().stream_chunks("stream-1").chunks.size(), 2u);
}

TYPED_TEST(BlobStorageCases, NonceSlotsAdvanceOnceAndTheLastChunkClosesTheEpoch) {
  // A slotted chunk needs the key row of its epoch, so it is laid first. The keyless stream at the
  // end shows what happens without it.
  this->stream_dek("slots", 0);
  // `seq` is the place in the stream and `counter` is the nonce slot the writer sealed under. They
  // are independent, and the tests below move them separately.
  const auto slotted = [&](std::uint64_t seq, std::uint32_t counter, bool last) {
    const std::string text = "chunk " + std::to_string(seq);
    const BlobBytes sealed = seal(text, static_cast<std::uint8_t>(seq + 1));
    federation::StreamAppend run = append_of("slots", {});
    run.cohort_scope = "self";
    run.tier = CryptoTier::InvisibleEncrypted;
    run.chunks.push_back({seq, federation::blob_body::Inline{sealed}, text.size()});
    run.slot = federation::StreamNonceSlot{counter, last};
    return this->blobs().put_blob_chunk(run).at(0);
  };
  EXPECT_TRUE(std::holds_alternative<BlobHash>(slotted(0, 0, false)));
  // The counter has moved past 0: re-sealing at 0 stores nothing.
  EXPECT_THAT(std::string(std::get<BlobError>(slotted(1, 0, false)).what()),
              HasSubstr("stream_counter_moved: (stream_id=slots, epoch=0) is no longer at counter 0"));
  // The refused attempt took neither the position nor the slot, so position 1 can be written now
  // at counter 1. `last` closes the epoch together with this chunk.
  EXPECT_TRUE(std::holds_alternative<BlobHash>(slotted(1, 1, true)));
  // Counter 2 would be the next slot, so a moved counter is not the reason here; the closed epoch
  // is.
  EXPECT_THAT(std::string(std::get<BlobError>(slotted(2, 2, false)).what()),
              HasSubstr("stream_epoch_closed"));
  // Two of the four attempts were stored.
  EXPECT_EQ(this->blobs().stream_chunks("slots").chunks.size(), 2u);
  // An epoch without a stream DEK takes no slotted chunk.
  federation::StreamAppend keyless = append_of("keyless", {});
  // Apart from the missing key row the run is like those above: a self-scoped sealed chunk at slot
  // 0.
  keyless.cohort_scope = "self";
  keyless.tier = CryptoTier::InvisibleEncrypted;
  keyless.chunks.push_back({0, federation::blob_body::Inline{seal("k")}, 1});
  keyless.slot = federation::StreamNonceSlot{0, false};
  EXPECT_TRUE(std::holds_alternative<BlobError>(this->blobs().put_blob_chunk(keyless).at(0)));
  EXPECT_FALSE(this->blobs().stream_chunks("keyless").stream);  // the run rolled back whole
}

TYPED_TEST(BlobStorageCases, OfTwoWritersOfOneNonceSlotExactlyOneStores) {
  // The outcome depends on thread timing, so the race is repeated on a fresh stream in each round.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string stream = "race-" + std::to_string(round);
    this->stream_dek(stream, 0);
    std::atomic<int> stored{0};
    std::atomic<int> moved{0};
    std::vector<std::thread> writers;
    // The two writers use different positions and different texts but the same counter 0. They
    // cannot collide on the position or the digest, which leaves the nonce slot as the point of
    // conflict.
    for (std::uint64_t seq = 0; seq < 2; ++seq) {
      // `seq` is captured by value because the loop goes on changing it. The other names are
      // captured by reference, which holds because the threads are joined before the round's
      // variables go away.
      writers.emplace_back([&, seq] {
        const std::string text = "racer " + std::to_string(seq);
        federation::StreamAppend run = append_of(stream, {});
        run.cohort_scope = "self";
        run.tier = CryptoTier::InvisibleEncrypted;
        run.chunks.push_back({seq, federation::blob_body::Inline{seal(text, static_cast<std::uint8_t>(seq + 3))},
                              text.size()});
        run.slot = federation::StreamNonceSlot{0, false};
        const federation::ChunkSlotAnswer answer = this->blobs().put_blob_chunk(run).at(0);
        // Just two outcomes are counted. An answer with some other error would raise neither
        // counter, and the sums checked below would then fall short.
        if (std::holds_alternative<BlobHash>(answer)) {
          ++stored;
        } else if (std::string(std::get<BlobError>(answer).what()).find("stream_counter_moved") !=
                   std::string::npos) {
          ++moved;
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    // One stored and one moved account for both writers: the loser must be told that the counter
    // moved, not merely fail.
    EXPECT_EQ(stored.load(), 1) << stream;
    EXPECT_EQ(moved.load(), 1) << stream;
    EXPECT_EQ(this->blobs().stream_chunks(stream).chunks.size(), 1u) << stream;
  }
}

// A holding claim is advertised under the hash of the bytes the attestation listing serves for
// it; the content-hash lookup must answer that hash with those bytes, whichever write stored it.
TYPED_TEST(BlobStorageCases, AHoldingClaimIsIndexedUnderTheHashOfTheBytesServedForIt) {
  this->register_holder();
  const BlobBytes bytes = bytes_of("held bytes");
  this->blobs().put_blob(sha_of(bytes), federation::blob_body::Inline{bytes}, std::nullopt,
                         "federation", CryptoTier::Plaintext, std::nullopt,
                         claim_for(sha_of(bytes), bytes.size()));
  // The stored row of att-1 serves as a template for a second claim under a new id, so that the
  // adopting write can be checked beside put_blob.
  std::optional<records::Attestation> adopted = this->store_.directory->get_attestation("att-1");
  ASSERT_TRUE(adopted);
  adopted->attestation_id = "att-adopted";
  const BlobBytes envelope = seal("adopted with a claim");
  // This is the second path that stores a claim. The claimed size must equal the envelope's
  // length, or the adoption would be refused.
  this->blobs().adopt_sealed_blob_at(envelope, std::nullopt,
                                     federation::SignedHoldsBytesClaim{*adopted, envelope.size()},
                                     "self", "holder-a", std::nullopt,
                                     CryptoTier::InvisibleEncrypted);

  // For each served claim this writes its wire form, hashes those bytes and looks the hash up in
  // the index. The lookup must return the same bytes, so listing and index are held to one
  // serialisation.
  auto served_claims_are_found = [&](std::string_view when) {
    std::vector<std::string> seen;
    // No cursor means the listing starts from the beginning; the limit of 100 is far above the two
    // claims stored.
    for (const records::ServedAttestation& served :
         this->store_.directory->list_attestations_since(std::nullopt, 100)) {
      const std::string wire = codecs::write_attestation(served.attestation);
      const BlobBytes wire_bytes(wire.begin(), wire.end());
      const std::optional<std::vector<std::uint8_t>> found =
          this->store_.directory->lookup_signed_record_by_content_hash(
              "Attestation", hex_of(sha_of(wire_bytes)));
      EXPECT_EQ(found, std::optional<std::vector<std::uint8_t>>(wire_bytes))
          << when << ": " << served.attestation.attestation_id;
      seen.push_back(served.attestation.attestation_id);
    }
    // Checking the ids seen keeps the loop from passing on an empty or partial listing.
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre("att-1", "att-adopted")) << when;
  };
  served_claims_are_found("as written");
  // An index without the claims' entries (one written before their hash was taken from the
  // stored row) is brought back by the rebuild.
  this->store_.exec("DELETE FROM " + this->t("signed_wire_index"));
  // The rebuild starts from an empty index, so the entries found afterwards were derived again
  // from the stored rows.
  this->store_.directory->rebuild_signed_wire_index();
  served_claims_are_found("after the rebuild");
}

// A store migrated to this release owes one full rebuild of the wire index: the boot runs it
// while the reason is filed, which finds a holding claim filed under a hash nobody asks again,
// and clears the reason so that later boots skip it.
TYPED_TEST(BlobStorageCases, TheOwedWireIndexRebuildRunsOnceAndFindsAMisIndexedClaim) {
  using sqlite::wire_rebuild_marker;
  using postgres::wire_rebuild_marker;
  // Both stores offer a function of this name, and the two using declarations let the backend's
  // type pick the right one.
  const WireRebuildMarker marker = wire_rebuild_marker(*this->store_.backend);
  // A freshly opened store already has the reason filed, so the test does not have to file it.
  EXPECT_EQ(marker.due(), std::vector<std::string>{"holding_claim_wire_hash"});
  this->register_holder();
  const BlobBytes bytes = bytes_of("held before the fix");
  this->blobs().put_blob(sha_of(bytes), federation::blob_body::Inline{bytes}, std::nullopt,
                         "federation", CryptoTier::Plaintext, std::nullopt,
                         claim_for(sha_of(bytes), bytes.size()));
  const std::optional<records::Attestation> claim =
      this->store_.directory->get_attestation("att-1");
  ASSERT_TRUE(claim);
  // The hash is taken from the claim as read back from the store, since those are the bytes a peer
  // would be served and would ask for.
  const std::string wire = codecs::write_attestation(*claim);
  const BlobBytes wire_bytes(wire.begin(), wire.end());
  const std::string hash = hex_of(sha_of(wire_bytes));
  auto found = [&] {
    return this->store_.directory->lookup_signed_record_by_content_hash("Attestation", hash);
  };
  // Confirms that the entry is correct before it is spoiled. Without this, the later miss would
  // prove nothing.
  ASSERT_EQ(found(), std::optional<std::vector<std::uint8_t>>(wire_bytes));
  // What an earlier release left: every entry under a hash that is not its row's.
  const std::string misfile = "UPDATE " + this->t("signed_wire_index") +
                              " SET content_hash = 'stale-' || content_hash";
  // Prefixing the hashes keeps the rows and their number but makes them unreachable by their real
  // hash.
  this->store_.exec(misfile);
  ASSERT_EQ(found(), std::nullopt);

  // The capture has to exist before the rebuild runs, as it collects the events logged from then
  // on.
  base::log::Capture capture;
  // The result holds the number of entries written when the rebuild ran, and is empty when none
  // was owed.
  const std::optional<std::uint64_t> entries =
      rebuild_wire_index_if_due(*this->store_.directory, marker);
  ASSERT_TRUE(entries);
  EXPECT_GE(*entries, 2u);  // the holder's key record and its claim at least
  EXPECT_EQ(found(), std::optional<std::vector<std::uint8_t>>(wire_bytes));
  // The reason is gone after the successful run, which is what makes the second call below do
  // nothing.
  EXPECT_TRUE(marker.due().empty());
  bool logged = false;
  for (const auto& event : capture.events()) {
    logged = logged || event.message.starts_with("signed_wire_index REBUILT once at boot");
  }
  EXPECT_TRUE(logged);

  // Owed no more: a later boot neither rebuilds nor writes.
  this->store_.exec("DELETE FROM " + this->t("signed_wire_index"));
  // The index was emptied just before, so a rebuild would have brought the entry back. The empty
  // result and the failed lookup together show that none ran.
  EXPECT_EQ(rebuild_wire_index_if_due(*this->store_.directory, marker), std::nullopt);
  EXPECT_EQ(found(), std::nullopt);
}

// A rebuild that fails leaves the reason filed: the next boot runs it again.
TYPED_TEST(BlobStorageCases, AFailedWireIndexRebuildStaysOwed) {
  using sqlite::wire_rebuild_marker;
  using postgres::wire_rebuild_marker;
  const WireRebuildMarker marker = wire_rebuild_marker(*this->store_.backend);
  this->register_holder();  // one row to index, so the rebuild has a write to fail
  // With the index table gone the rebuild's write must fail; the marker is kept elsewhere and can
  // still be read.
  this->store_.exec("DROP TABLE " + this->t("signed_wire_index"));
  EXPECT_THROW(rebuild_wire_index_if_due(*this->store_.directory, marker),
               records::FederationError);
  // The reason may be cleared only after a rebuild that succeeded. Clearing it earlier would leave
  // the index broken with no later boot to repair it.
  EXPECT_EQ(marker.due(), std::vector<std::string>{"holding_claim_wire_hash"});
}

// ---- Adoption ----

TYPED_TEST(BlobStorageCases, AdoptionStoresTheEnvelopeVerbatimAndKeepsTheFirstBinding) {
  const BlobBytes envelope = seal("adopted");
  // The address returned is the digest of the envelope as received, header and nonce included, so
  // the same envelope has the same address on every node.
  const BlobHash address = this->blobs().adopt_sealed_blob_at(
      envelope, federation::BlobEpochBinding{"c1", "m1", 3}, std::nullopt, "community", "author-x",
      "image/png", CryptoTier::CommunityDek);
  EXPECT_EQ(address, sha_of(envelope));
  // The second adoption brings the same envelope with another binding, author and media type. It
  // succeeds, but the reads below must still show the values of the first.
  this->blobs().adopt_sealed_blob_at(envelope, federation::BlobEpochBinding{"c9", "m9", 9},
                                     std::nullopt, "community", "author-y", std::nullopt,
                                     CryptoTier::CommunityDek);
  EXPECT_EQ(this->blobs().get_blob(address), federation::BlobBody(federation::blob_body::Inline{envelope}));
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(address),
            (federation::BlobEpochBinding{"c1", "m1", 3}));
  // The community in the provenance is c1, the community of the first binding; the call passes it
  // nowhere else.
  EXPECT_EQ(this->blobs().blob_provenance(address),
            (federation::BlobProvenance{"author-x", "community", "c1"}));
  EXPECT_EQ(this->blobs().minter_of_blob(address), "m1");

  // A claim announcing another size refuses before anything is stored.
  const BlobBytes other = seal("other", 9);
  // The attestation is left blank apart from its id. The announced size of 1 is checked first, so
  // the rest is not needed to get the refusal.
  records::Attestation attestation;
  attestation.attestation_id = "adopt-claim";
  const BlobError refused = refusal_of([&] {
    this->blobs().adopt_sealed_blob_at(other, std::nullopt,
                                       federation::SignedHoldsBytesClaim{attestation, 1}, "self",
                                       "author-x", std::nullopt, CryptoTier::InvisibleEncrypted);
  });
  EXPECT_THAT(std::string(refused.what()), HasSubstr("holds_bytes claim declares size 1"));
  EXPECT_FALSE(this->blobs().has_blob(sha_of(other)));
}

TYPED_TEST(BlobStorageCases, AnEvictedAdoptedChunkIsRestoredAtItsIndexedPlace) {
  // Two sealed community chunks adopted from a peer at stream epoch 5 under the author's binding.
  auto adopt_run = [&](std::uint64_t epoch,
                       std::vector<std::pair<std::uint64_t, std::string>> chunks) {
    // The run starts without chunks and is filled below. The writer is the remote author, not this
    // node, which is what `adopt` stands for.
    federation::StreamAppend run = append_of("talk", {}, "author-x");
    run.cohort_scope = "community";
    run.community_key_id = "c1";
    run.tier = CryptoTier::CommunityDek;
    run.epoch = epoch;
    // The binding's epoch 2 is the community key's epoch, while `run.epoch` is the stream's. They
    // differ here so that a mix-up of the two would show.
    run.binding = federation::BlobEpochBinding{"c1", "m1", 2};
    run.adopt = true;
    for (const auto& [seq, text] : chunks) {
      // The nonce byte is the position plus one, so position 1 is sealed with 2 each time. The
      // same text then gives the same digest, and another text a different one.
      run.chunks.push_back(
          {seq, federation::blob_body::Inline{seal(text, static_cast<std::uint8_t>(seq + 1))},
           text.size()});
    }
    return this->blobs().put_blob_chunk(run);
  };
  const auto first = adopt_run(5, {{0, "chunk zero"}, {1, "chunk one"}});
  ASSERT_EQ(first.size(), 2u);
  const BlobHash lost = std::get<BlobHash>(first[1]);
  const std::string index_rows = "SELECT COUNT(*) FROM " + this->t("federation_stream_chunks");
  // Matches the index row by stream, position, epoch and digest at once, so a count of 1 proves
  // that none of these changed.
  const std::string indexed_lost =
      index_rows + " WHERE stream_id = 'talk' AND seq = 1 AND epoch = 5 AND chunk_sha = " +
      TypeParam::bytes_literal(hex_of(lost));
  const std::string chunk_count =
      "SELECT chunk_count FROM " + this->t("federation_stream_epoch_counts") + " WHERE epoch = 5";

  // An eviction deletes the blob row and its binding; the stream keeps the chunk's place.
  ASSERT_TRUE(this->blobs().delete_blob(lost));
  EXPECT_FALSE(this->blobs().has_blob(lost));
  EXPECT_FALSE(this->blobs().community_dek_blob_epoch(lost));
  // Both index rows remain although one blob is gone. This remembered digest is what a returning
  // chunk is compared with.
  EXPECT_EQ(this->store_.count(index_rows), 2);
  EXPECT_FALSE(this->blobs().stream_chunk_at("talk", 1));  // the index reads only held chunks

  // The same bytes at that place come back, whether the run names the indexed epoch or, as a
  // pull of a manifest without chunk epochs does, epoch 0; a different chunk there is refused.
  struct Case {
    std::uint64_t epoch;
    std::string text;
    bool restored;
  };
  // The foreign chunk is tried first at both epochs, while the place is empty, and must not fill
  // it. The right bytes follow, first under epoch 0 and then under the indexed epoch 5.
  for (const Case& c : {Case{5, "another chunk", false}, Case{0, "another chunk", false},
                        Case{0, "chunk one", true}, Case{5, "chunk one", true}}) {
    const std::string when = "epoch " + std::to_string(c.epoch) + ", " + c.text;
    // The result is ignored on purpose: in the early cases the blob is already absent and the call
    // answers false.
    this->blobs().delete_blob(lost);  // lost again, when a case before restored it
    const auto again = adopt_run(c.epoch, {{1, c.text}});
    ASSERT_EQ(again.size(), 1u) << when;
    EXPECT_EQ(this->blobs().has_blob(lost), c.restored) << when;
    if (c.restored) {
      // A null pointer means that the answer is a digest. The message dereferences it only when
      // the assertion has failed, which is when it is set.
      const BlobError* refused = std::get_if<BlobError>(&again[0]);
      ASSERT_FALSE(refused) << when << ": " << refused->what();
      EXPECT_EQ(std::get<BlobHash>(again[0]), lost) << when;
      // The binding was deleted with the blob, so the restoring run has to write it again from its
      // own binding.
      EXPECT_EQ(this->blobs().community_dek_blob_epoch(lost),
                (federation::BlobEpochBinding{"c1", "m1", 2}))
          << when;
    } else {
      ASSERT_TRUE(std::holds_alternative<BlobError>(again[0])) << when;
      EXPECT_THAT(std::string(std::get<BlobError>(again[0]).what()),
                  HasSubstr("stream talk seq 1 already exists"))
          << when;
      // Position 1 seals with nonce byte 2, so this is the address the refused envelope would have
      // had.
      EXPECT_FALSE(this->blobs().has_blob(sha_of(seal(c.text, 2)))) << when;
    }
    // The index row is the first one, untouched: its address and epoch, and no second count.
    EXPECT_EQ(this->store_.count(indexed_lost), 1) << when;
    EXPECT_EQ(this->store_.count(index_rows), 2) << when;
    // The epoch's counter stays at two chunks. Restoring fills an existing place and must not
    // count as a new append.
    EXPECT_EQ(this->store_.count(chunk_count), 2) << when;
  }
  EXPECT_EQ(this->blobs().get_blob(lost),
            federation::BlobBody(federation::blob_body::Inline{seal("chunk one", 2)}));
}

TYPED_TEST(BlobStorageCases, ManifestChildrenAreRecordedOncePerIndexBetweenHeldRows) {
  using Kind = federation::ManifestChildOutcome::Kind;
  // Different nonce bytes and texts give three distinct blobs. The relation looks at held rows
  // only, so sealed blobs of any content will do.
  auto adopt = [&](std::string_view text, std::uint8_t nonce) {
    return this->blobs().adopt_sealed_blob_at(seal(text, nonce), std::nullopt, std::nullopt,
                                              "self", "author-x", std::nullopt,
                                              CryptoTier::InvisibleEncrypted);
  };
  const BlobHash root = adopt("root", 1);
  const BlobHash child = adopt("child 0", 2);
  const BlobHash other = adopt("child 1", 3);
  const BlobHash absent = sha_of(bytes_of("never stored"));
  auto record = [&](const BlobHash& r, std::uint64_t index, const BlobHash& c) {
    return this->blobs().record_manifest_child(r, index, c);
  };
  auto relations = [&] { return this->rows("federation_manifest_children"); };

  // Root and child are checked separately, and the outcome says which of the two is not held.
  // Neither case writes a relation.
  EXPECT_EQ(record(absent, 0, child).kind, Kind::kRootNotHeld);
  EXPECT_EQ(record(root, 0, absent).kind, Kind::kChildNotHeld);
  EXPECT_EQ(relations(), 0);

  // The same child at the same index again is the same answer, with one row.
  EXPECT_EQ(record(root, 0, child).kind, Kind::kRecorded);
  EXPECT_EQ(record(root, 0, child).kind, Kind::kRecorded);
  EXPECT_EQ(relations(), 1);
  // An index holds one child for good: another is refused naming the one recorded.
  EXPECT_EQ(record(root, 0, other), (federation::ManifestChildOutcome{Kind::kConflict, child}));
  // Index 1 was free, so the child refused at index 0 is accepted here; the conflict concerned the
  // index, not the child.
  EXPECT_EQ(record(root, 1, other).kind, Kind::kRecorded);
  EXPECT_EQ(relations(), 2);
  // The largest signed index is a row; one past it is refused before the store is touched.
  EXPECT_EQ(record(root, 9223372036854775807ULL, other).kind, Kind::kRecorded);
  // One past the largest signed value is thrown as a bad argument, unlike the outcomes above,
  // which are returned.
  EXPECT_STREQ(refusal_of([&] { record(root, 9223372036854775808ULL, other); }).what(),
               "invalid argument: child index exceeds i64");
  // The three rows are indexes 0, 1 and the largest one; the repeated, conflicting and oversized
  // calls added none.
  EXPECT_EQ(relations(), 3);

  // A page belongs to the root it is related to, at whatever index; nothing else does.
  EXPECT_TRUE(this->blobs().is_manifest_child(root, child));
  EXPECT_TRUE(this->blobs().is_manifest_child(root, other));
  // The relation has a direction: the root is not a child of its own child, and two children of
  // one root are not related to each other.
  EXPECT_FALSE(this->blobs().is_manifest_child(other, root));
  EXPECT_FALSE(this->blobs().is_manifest_child(root, absent));
  EXPECT_FALSE(this->blobs().is_manifest_child(child, other));
}

// ---- At-rest grants and the pending ledger ----

TYPED_TEST(BlobStorageCases, AtRestGrantsAreOnlyAddedAndThePendingLedgerListsOldestFirst) {
  // No blob row is stored for this digest. The grants and the ledger are keyed by the digest and
  // take it as it is.
  const BlobHash sha = sha_of(bytes_of("sealed self blob"));
  const std::string v2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
  EXPECT_EQ(this->blobs().put_at_rest_grants(
                sha, {{"alice", v2, "w-a"}, {"__persist_self__", "aes256_gcm_content_master", "w-s"}},
                "self"),
            2u);
  // alice already has a wrap, so only bob is new and the count is 1. The check that follows makes
  // sure alice's first wrap was not replaced.
  EXPECT_EQ(this->blobs().put_at_rest_grants(sha, {{"alice", v2, "w-other"}, {"bob", v2, "w-b"}},
                                             "self"),
            1u);
  EXPECT_EQ(this->store_.count("SELECT COUNT(*) FROM " + this->t("federation_blob_key_grants") +
                               " WHERE wrapped_dek = 'w-a'"),
            1);
  // A wrap the table refuses fails the whole set.
  EXPECT_EQ(refusal_of([&] {
              // carol's wrap is acceptable and stands before the refused one. The total of three
              // rows below, for alice, bob and the self-retention entry, shows that she was not
              // kept.
              this->blobs().put_at_rest_grants(sha, {{"carol", v2, "w-c"}, {"dave", "rot13", "w"}},
                                               "self");
            }).kind(),
            BlobError::Kind::Backend);
  EXPECT_EQ(this->rows("federation_blob_key_grants"), 3);

  // Oldest first; rows of one instant by attestation id.
  this->pending(sha, "grant-2", "signer-b", 1);
  // The rows are laid out of order. grant-2 has the highest id but the earliest second, so it must
  // lead; grant-1 is laid before grant-0 in the same second, so the id has to decide between them.
  this->pending(sha, "grant-1", "signer-a", 2);
  this->pending(sha, "grant-0", "signer-c", 2);
  EXPECT_EQ(this->blobs().key_grant_pending_list(sha, "self"),
            (std::vector<federation::PendingKeyGrant>{
                {"grant-2", "signer-b"}, {"grant-0", "signer-c"}, {"grant-1", "signer-a"}}));
  // The scope is part of the ledger's key: the same digest under another scope has no pending
  // grants.
  EXPECT_TRUE(this->blobs().key_grant_pending_list(sha, "family").empty());
  this->blobs().key_grant_pending_delete(sha, "self", "grant-2");
  EXPECT_EQ(this->blobs().key_grant_pending_list(sha, "self"),
            (std::vector<federation::PendingKeyGrant>{{"grant-0", "signer-c"}, {"grant-1", "signer-a"}}));
}

// ---- Content master and KEM identity ----

TYPED_TEST(BlobStorageCases, ContentMasterAndKemIdentityAreMintedOnceAndOpenUnderTheMaster) {
  const federation::ContentMasterRecord master = this->blobs().load_or_init_content_master();
  EXPECT_EQ(master.key_kind, "software");
  EXPECT_THAT(master.descriptor, HasSubstr("no hardware-backed secure storage on this platform (no TPM / Keystore / Secure Enclave)"));
  // The second call must return the record made by the first. A newly made master could not open
  // what was wrapped under the old one.
  EXPECT_EQ(this->blobs().load_or_init_content_master(), master);
  const federation::ContentMasterKey key = this->blobs().resolve_content_master_key();
  // The resolved key is compared with the stored record by encoding it back to base64.
  EXPECT_EQ(base::base64_encode(key), *master.master_key_b64);

  const federation::ContentKemPublicKeys identity = this->blobs().load_or_init_content_kem_identity();
  EXPECT_EQ(this->blobs().load_or_init_content_kem_identity(), identity);
  const federation::ContentKemPrivateHalves halves = this->blobs().load_content_kem_private_halves();
  // The public half is derived again from the unwrapped private half, which shows that the
  // published key and the stored private key are a pair.
  const crypto::X25519PublicKey derived = crypto::x25519_public_key(halves.x25519_private);
  EXPECT_EQ(base::base64_encode(derived), identity.content_x25519_pubkey_b64);
  EXPECT_EQ(base::base64_encode(halves.ml_kem_768_public), identity.content_ml_kem_768_pubkey_b64);
  // The private half is 64 bytes long, not the 2400 of an expanded ML-KEM-768 decapsulation key,
  // so code that uses it must expect the short form.
  EXPECT_EQ(halves.ml_kem_768_private.size(), 64u);
  EXPECT_EQ(this->rows("federation_content_kem_identity"), 1);

  // A software row whose key is not 32 bytes never yields a key.
  this->store_.exec("UPDATE " + this->t("federation_content_master") +
                    " SET master_key_b64 = 'AAAA' WHERE id = 0");
  // "AAAA" is valid base64 for three bytes, so the decoding succeeds and the length check has to
  // catch it.
  EXPECT_THAT(std::string(refusal_of([&] { this->blobs().resolve_content_master_key(); }).what()),
              HasSubstr("at-rest crypto: content master is 3 bytes, expected 32"));
}

// ---- Community DEK epochs, states, grants and bindings ----

TYPED_TEST(BlobStorageCases, EpochPointersBumpAndListPerMinter) {
  // Without a pointer row the current epoch reads as 0, and the first bump gives 1. m2's first
  // bump also gives 1, because each minter of a community has its own pointer.
  EXPECT_EQ(this->blobs().community_dek_current_epoch("c1", "m1"), 0u);
  EXPECT_EQ(this->blobs().community_dek_bump_epoch("c1", "m1"), 1u);
  EXPECT_EQ(this->blobs().community_dek_bump_epoch("c1", "m1"), 2u);
  EXPECT_EQ(this->blobs().community_dek_bump_epoch("c1", "m2"), 1u);
  EXPECT_EQ(this->blobs().community_dek_current_epoch("c1", "m1"), 2u);
  this->mint("c1", "m1", 1, "disabled");
  this->mint("c1", "m1", 2);
  // A community is listed because a key row exists for it; this one has no pointer row at all.
  this->mint("B-community", "m1", 1);
  EXPECT_THAT(this->blobs().community_dek_epochs("c1", "m1"),
              ElementsAre(std::pair{std::uint64_t{1}, State::Disabled},
                          std::pair{std::uint64_t{2}, State::Enabled}));
  // Byte order: upper case before lower case.
  EXPECT_THAT(this->blobs().community_dek_communities(), ElementsAre("B-community", "c1"));
  EXPECT_TRUE(this->blobs().community_dek_minted_at("c1", "m1", 2));
  // Whether an epoch was minted is answered from the key rows, so an epoch without one is simply
  // false.
  EXPECT_FALSE(this->blobs().community_dek_minted_at("c1", "m1", 7));
  // c2 has neither a pointer nor a key, so setting the retention has to create its row. The
  // current epoch must still read 0 afterwards: the setting does not move the pointer.
  this->blobs().community_dek_set_retain_past_epochs("c2", "m1", 3);
  EXPECT_EQ(this->store_.count("SELECT CAST(retain_past_epochs AS BIGINT) FROM " +
                               this->t("federation_community_dek_epoch") +
                               " WHERE community_key_id = 'c2'"),
            3);
  EXPECT_EQ(this->blobs().community_dek_current_epoch("c2", "m1"), 0u);
}

TYPED_TEST(BlobStorageCases, KeyStateTransitionsAreGuardedAndRefusalsSayWhy) {
  this->blobs().community_dek_bump_epoch("c1", "m1");
  this->blobs().community_dek_bump_epoch("c1", "m1");  // current epoch 2
  this->mint("c1", "m1", 1);
  this->mint("c1", "m1", 2);
  // The member grant exists only to be checked at the end, where destroying the epoch must have
  // removed it.
  this->blobs().community_dek_put_member_grant("c1", "m1", 1, "member-a",
                                               "x25519_mlkem768_aes256_gcm_hkdf_sha256", "w");
  struct Case {
    std::uint64_t epoch;
    State target;
    std::string refusal;  // empty: the transition happens
  };
  // The cases run in order against the same rows. Epoch 1 is disabled, enabled again and then
  // destroyed, and the last case shows that nothing leads back from there. Epoch 2 is current, and
  // epoch 7 has no key.
  const std::vector<Case> cases = {
      {2, State::Disabled, "it is the CURRENT epoch"},
      {7, State::Disabled, "no community DEK at (\"c1\", minter \"m1\", epoch 7)"},
      {1, State::Disabled, ""},
      {1, State::Enabled, ""},
      {1, State::Destroyed, ""},
      {1, State::Enabled, "is destroyed; the key material is gone"},
  };
  for (const Case& c : cases) {
    if (c.refusal.empty()) {
      this->blobs().community_dek_set_key_state("c1", "m1", c.epoch, c.target);
      // The state is read back through the store, so a transition that returned without writing
      // would be noticed.
      EXPECT_EQ(this->blobs().community_dek_key_state("c1", "m1", c.epoch), c.target);
    } else {
      EXPECT_THAT(std::string(refusal_of([&] {
                                this->blobs().community_dek_set_key_state("c1", "m1", c.epoch,
                                                                          c.target);
                              }).what()),
                  HasSubstr(c.refusal));
    }
  }
  // The destroy took the wrap and the epoch's member grants with it.
  EXPECT_FALSE(this->blobs().community_dek_get_self_retention("c1", "m1", 1));
  // The member could otherwise still unwrap the key from its own grant after the epoch was
  // destroyed.
  EXPECT_FALSE(this->blobs().community_dek_has_member_grant("c1", "m1", 1, "member-a"));
}

// An epoch-0 key whose counter has no pointer row yet: the current epoch reads as 0, so that key
// is current. The move's own checks name the target, and the CURRENT refusal comes before any
// count of live objects.
TYPED_TEST(BlobStorageCases, AnEpochZeroKeyWithoutAPointerIsTheCurrentEpoch) {
  this->mint("c1", "m1", 0);
  // Asserted first because the rest depends on it: with no pointer row the epoch reads as 0, the
  // epoch of the key just laid.
  ASSERT_EQ(this->blobs().community_dek_current_epoch("c1", "m1"), 0u);
  // Goes through the transition function rather than the store's setter, so its own check is the
  // one answering. The setter is tested directly further down.
  const auto refusal = [&](State target) {
    return std::string(refusal_of([&] {
                         federation::community_dek::transition_community_dek_key_state(
                             this->blobs(), "c1", "m1", 0, target);
                       }).what());
  };
  const std::string current =
      "invalid argument: refusing to move community \"c1\" epoch 0 to {}: it is the CURRENT "
      "epoch. The pointer would keep naming it and every later write would fail \u2014 rotate "
      "first (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)";
  // Puts the target state in place of the two-character {} in the template, so both refusals are
  // compared word for word against one text.
  const auto naming = [&](const char* target) {
    std::string text = current;
    text.replace(text.find("{}"), 2, target);
    return text;
  };
  EXPECT_EQ(refusal(State::Disabled), naming("Disabled"));
  EXPECT_EQ(refusal(State::Destroyed), naming("Destroyed"));
  // The store's own guard says the same without the door.
  EXPECT_THAT(std::string(refusal_of([&] {
                            this->blobs().community_dek_set_key_state("c1", "m1", 0,
                                                                      State::Disabled);
                          }).what()),
              HasSubstr("epoch 0 to Disabled: it is the CURRENT epoch"));
  // Enabling the current epoch is allowed, and changes nothing.
  federation::community_dek::transition_community_dek_key_state(this->blobs(), "c1", "m1", 0,
                                                                State::Enabled);
  EXPECT_EQ(this->blobs().community_dek_key_state("c1", "m1", 0), State::Enabled);
  // The wrap is still present after the refusals and the repeated enabling, so none of them
  // touched the key material.
  EXPECT_TRUE(this->blobs().community_dek_get_self_retention("c1", "m1", 0));
}

TYPED_TEST(BlobStorageCases, DestroyIsRefusedWhileLiveBlobsAreSealedUnderTheEpoch) {
  this->blobs().community_dek_bump_epoch("c1", "m1");  // current epoch 1
  this->mint("c1", "m1", 1);
  // Epoch 1 is current and enabled at this point, which a bound write requires. The chunk creates
  // the one live object counted below.
  const federation::ChunkSlotAnswer bound = this->bound_chunk("cs", 0, 1, "community bytes");
  ASSERT_TRUE(std::holds_alternative<BlobHash>(bound));
  const BlobHash sha = std::get<BlobHash>(bound);
  EXPECT_EQ(this->blobs().community_dek_epoch_object_count("c1", "m1", 1), 1u);

  // The pointer moves to 2, so epoch 1 can no longer be refused for being current. What blocks its
  // destruction now is the live object.
  this->blobs().community_dek_bump_epoch("c1", "m1");  // epoch 1 is no longer current
  // A write under the old epoch is refused: the pointer moved.
  EXPECT_EQ(std::get<BlobError>(this->bound_chunk("cs", 1, 1, "late bytes")).kind(),
            BlobError::Kind::EpochNotCurrent);
  // Destroying the key now would leave that object impossible to open, so the refusal reports how
  // many objects still depend on it.
  EXPECT_THAT(std::string(refusal_of([&] {
                            this->blobs().community_dek_set_key_state("c1", "m1", 1,
                                                                      State::Destroyed);
                          }).what()),
              HasSubstr("1 object(s) on this node are still sealed under it"));

  // Eviction stamps the binding and the count leaves stamped bindings out, so the epoch drops to 0
  // objects although the binding row is still there.
  this->evict(sha);
  const std::optional<federation::CommunityBlobBinding> binding =
      this->blobs().community_dek_blob_binding(sha);
  ASSERT_TRUE(binding && binding->evicted_at);
  // The helper wrote the time in the store's own SQL form. Reading it through the interface must
  // give strict RFC 3339 on both stores.
  EXPECT_NO_THROW(base::parse_rfc3339_strict(*binding->evicted_at));
  EXPECT_EQ(this->blobs().community_dek_epoch_object_count("c1", "m1", 1), 0u);
  this->blobs().community_dek_set_key_state("c1", "m1", 1, State::Destroyed);
  EXPECT_EQ(this->blobs().community_dek_key_state("c1", "m1", 1), State::Destroyed);
}

TYPED_TEST(BlobStorageCases, MemberGrantsKeepTheFirstWrapAndListInByteOrder) {
  const std::string v2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
  // The result says whether a row was added: true for a new recipient, false on the next line,
  // where the recipient already has a wrap for that minter and epoch.
  EXPECT_TRUE(this->blobs().community_dek_put_member_grant("c1", "m1", 1, "b-member", v2, "w-1"));
  EXPECT_FALSE(this->blobs().community_dek_put_member_grant("c1", "m1", 1, "b-member", v2, "w-2"));
  EXPECT_TRUE(this->blobs().community_dek_put_member_grant("c1", "m1", 1, "A-member", v2, "w-3"));
  EXPECT_TRUE(this->blobs().community_dek_put_member_grant("c1", "m0", 4, "b-member", v2, "w-4"));
  EXPECT_TRUE(this->blobs().community_dek_put_member_grant("c1", "m1", 2, "c-member", v2, "w-5"));
  // The algorithm name is refused by the table, so the error is a Backend one and the recipient d
  // does not appear in the list below.
  EXPECT_EQ(refusal_of([&] {
              this->blobs().community_dek_put_member_grant("c1", "m1", 1, "d", "rot13", "w");
            }).kind(),
            BlobError::Kind::Backend);

  EXPECT_TRUE(this->blobs().community_dek_has_member_grant("c1", "m1", 1, "b-member"));
  // The grant is looked up by its exact epoch: b-member holds one for m1's epoch 1 but none for
  // epoch 2.
  EXPECT_FALSE(this->blobs().community_dek_has_member_grant("c1", "m1", 2, "b-member"));
  EXPECT_EQ(this->blobs().community_dek_member_grant_wrap("c1", "m1", 1, "b-member"),
            (federation::WrappedDek{v2, "w-1"}));
  EXPECT_THAT(this->blobs().community_dek_member_grant_recipients("c1", "m1", 1),
              ElementsAre("A-member", "b-member"));
  // The result merges the grants of both recipients, ordered by minter and then by epoch. b-member
  // gives m0's epoch 4 and m1's epoch 1, and c-member gives m1's epoch 2.
  EXPECT_EQ(this->blobs().community_dek_member_grant_epochs("c1", {"b-member", "c-member"}),
            (std::vector<federation::MinterEpoch>{{"m0", 4}, {"m1", 1}, {"m1", 2}}));
  EXPECT_TRUE(this->blobs().community_dek_member_grant_epochs("c1", {}).empty());
  // m0 also granted to b-member, but at epoch 4, so for epoch 1 the answer is m1 alone.
  EXPECT_THAT(this->blobs().community_dek_minters_granting("c1", 1, "b-member"), ElementsAre("m1"));

  this->mint("c1", "m1", 1);
  // The wrap text 'wrap-1' was laid by `mint` for this epoch. It is the minter's own copy and is
  // separate from the member grants above.
  EXPECT_EQ(this->blobs().community_dek_get_self_retention("c1", "m1", 1), "wrap-1");
  EXPECT_FALSE(this->blobs().community_dek_get_self_retention("c1", "m1", 9));
  EXPECT_FALSE(this->blobs().minter_of_blob(sha_of(bytes_of("unbound"))));
}

// The minters an adopt derives its binding's minter from, at the edge of the signed range: the
// largest signed epoch is looked up as it is; one past it is refused by PostgreSQL, whose epoch
// column is BIGINT, and looked up by SQLite as the negative number its 64 bits make, which no
// grant holds.
TYPED_TEST(BlobStorageCases, TheMintersGrantingAnEpochPastTheSignedRange) {
  // The largest signed 64-bit value held in an unsigned variable, so that adding 1 below is well
  // defined and gives 2 to the power 63.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string v2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
  ASSERT_TRUE(this->blobs().community_dek_put_member_grant("c1", "m1", kMax, "me", v2, "w"));
  EXPECT_THAT(this->blobs().community_dek_minters_granting("c1", kMax, "me"), ElementsAre("m1"));
  if (TypeParam::kNeedsServer) {
    const BlobError refused =
        refusal_of([&] { this->blobs().community_dek_minters_granting("c1", kMax + 1, "me"); });
    EXPECT_EQ(refused.kind(), BlobError::Kind::InvalidArgument);
    EXPECT_STREQ(refused.what(), "invalid argument: epoch exceeds i64");
  } else {
    EXPECT_THAT(this->blobs().community_dek_minters_granting("c1", kMax + 1, "me"), IsEmpty());
  }
}

// ---- Stream key epochs ----

TYPED_TEST(BlobStorageCases, StreamKeyEpochsAreWrittenOnceAndTheirGrantsCountOnlyNewRows) {
  federation::StreamKeyRow row;
  row.stream_id = "keyed";
  row.epoch = 0;
  row.owner_key_id = "writer-a";
  row.cohort_scope = "self";
  row.group_key_id = "self-id";
  row.self_retention_wrap = "first";
  EXPECT_EQ(this->blobs().stream_dek_insert(row).self_retention_wrap, "first");
  federation::StreamKeyRow again = row;
  again.self_retention_wrap = "second";
  // The key of an epoch is fixed by its first insert. A writer that loses here has to seal under
  // the returned wrap.
  EXPECT_EQ(this->blobs().stream_dek_insert(again).self_retention_wrap, "first");
  row.epoch = 1;
  this->blobs().stream_dek_insert(row);
  row.epoch = std::uint64_t{1} << 63;
  EXPECT_THAT(std::string(refusal_of([&] { this->blobs().stream_dek_insert(row); }).what()),
              HasSubstr("stream epoch exceeds i64"));

  federation::StreamKeyState state = this->blobs().stream_key_state("keyed");
  ASSERT_TRUE(state.latest_epoch);
  EXPECT_EQ(state.latest_epoch->epoch, 1u);
  // The key rows name an owner, but the state takes the owner from the stream row, which the first
  // chunk creates. Both checks are repeated after the append.
  EXPECT_FALSE(state.has_chunks);
  EXPECT_FALSE(state.owner_key_id);
  ASSERT_EQ(this->blobs().stream_dek_list("keyed").size(), 2u);

  // A chunk sealed under epoch 1 shows in its count and in the stream's state.
  federation::StreamAppend run = append_of("keyed", {});
  run.cohort_scope = "self";
  run.tier = CryptoTier::InvisibleEncrypted;
  run.epoch = 1;
  run.chunks.push_back({0, federation::blob_body::Inline{seal("k0")}, 2});
  // Nonce counters belong to an epoch, so the first chunk under epoch 1 uses slot 0.
  run.slot = federation::StreamNonceSlot{0, false};
  ASSERT_TRUE(std::holds_alternative<BlobHash>(this->blobs().put_blob_chunk(run).at(0)));
  state = this->blobs().stream_key_state("keyed");
  EXPECT_TRUE(state.has_chunks);
  EXPECT_EQ(state.owner_key_id, "writer-a");
  // The chunk is counted under the epoch it was sealed with, here the latest one; `closed` stays
  // false because the slot was not marked as the last.
  EXPECT_EQ(state.latest_epoch->chunk_count, 1u);
  EXPECT_FALSE(state.latest_epoch->closed);

  const std::string v2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
  EXPECT_EQ(this->blobs().stream_dek_put_grants("keyed", 1, "writer-a", "self",
                                                {{"r-b", v2, "1"}, {"r-a", v2, "2"}}),
            2u);
  // r-a already holds a wrap and keeps it, so only r-c is new. The listing below shows r-a with
  // "2" from the first call.
  EXPECT_EQ(this->blobs().stream_dek_put_grants("keyed", 1, "writer-a", "self",
                                                {{"r-a", v2, "3"}, {"r-c", v2, "4"}}),
            1u);
  EXPECT_EQ(this->blobs().stream_dek_grants("keyed", 1, "writer-a"),
            (std::vector<federation::StreamDekGrant>{{"r-a", v2, "2"}, {"r-b", v2, "1"}, {"r-c", v2, "4"}}));
  EXPECT_TRUE(this->blobs().stream_dek_grants("keyed", 1, "someone-else").empty());
  // Epoch 1 is listed because it received grants that were not yet emitted. Epoch 0 exists too but
  // has no grants, so it is absent.
  EXPECT_EQ(this->blobs().stream_dek_list_key_grant_dirty("writer-a"),
            (std::vector<federation::StreamDekEpochRef>{{"keyed", 1, "self", "writer-a"}}));
  // The watermark is read first and handed back, so the epoch is marked as emitted up to that
  // point. The optional holds a value because the epoch has grants.
  this->blobs().stream_dek_mark_key_grant_emitted(
      "keyed", 1, *this->blobs().stream_dek_key_grant_watermark("keyed", 1));
  EXPECT_TRUE(this->blobs().stream_dek_list_key_grant_dirty("writer-a").empty());

  // Re-keying finds the epochs whose owner-sealed set reaches a recipient, and the blobs of a
  // scope granted to one that also keep this node's own wrap.
  EXPECT_EQ(this->blobs().stream_dek_list_for_recipients("self", {"r-c", "nobody"}).size(), 1u);
  // The scope must match too, although r-c does hold a grant under "self". An empty list of
  // recipients finds nothing.
  EXPECT_TRUE(this->blobs().stream_dek_list_for_recipients("family", {"r-c"}).empty());
  EXPECT_TRUE(this->blobs().stream_dek_list_for_recipients("self", {}).empty());
  const BlobHash kept = sha_of(bytes_of("kept"));
  const BlobHash unkept = sha_of(bytes_of("unkept"));
  // `kept` also has a wrap under this node's content master, while `unkept` has a member's wrap
  // alone. Without its own wrap the node could not recover the key to wrap it for someone else.
  this->blobs().put_at_rest_grants(
      kept, {{"r-b", v2, "x"}, {"__persist_self__", "aes256_gcm_content_master", "s"}, {"R-a", v2, "y"}},
      "self");
  this->blobs().put_at_rest_grants(unkept, {{"r-b", v2, "x"}}, "self");
  // The node's self-retention entry is left out of the recipients, and R-a comes before r-b in
  // byte order.
  EXPECT_THAT(this->blobs().list_at_rest_grant_recipients(kept), ElementsAre("R-a", "r-b"));
  // r-b has a grant on both blobs, but the one without this node's own wrap is not returned.
  EXPECT_EQ(this->blobs().list_at_rest_blobs_for_recipients("self", {"r-b"}),
            std::vector<BlobHash>{kept});
  EXPECT_TRUE(this->blobs().list_at_rest_blobs_for_recipients("family", {"r-b"}).empty());
}

// The claim here was asserted long before the test runs (more than 24 hours).
TYPED_TEST(BlobStorageCases, TheClaimIndexKeepsAnOldClaimOnlyWhileTheBytesAreHere) {
  this->register_holder();
  const BlobBytes bytes = bytes_of("claimed bytes");
  const BlobHash sha = sha_of(bytes);
  // With no claim stored there is no holder, so the name found after put_blob comes from its
  // claim.
  EXPECT_TRUE(this->blobs().list_holders(sha).empty());
  this->blobs().put_blob(sha, federation::blob_body::Inline{bytes}, std::nullopt, "federation",
                         CryptoTier::Plaintext, std::nullopt, claim_for(sha, bytes.size()));
  // The claim carries a fixed past time, yet the holder is named because the bytes are present on
  // this node.
  EXPECT_EQ(this->blobs().list_holders(sha), std::vector<std::string>{"holder-a"});
  // The bytes go; the claim stays in the directory, but without the bytes here only a claim of
  // the last 24 hours names a holder.
  ASSERT_TRUE(this->blobs().delete_blob(sha));
  EXPECT_FALSE(this->blobs().has_blob(sha));
  EXPECT_TRUE(this->blobs().list_holders(sha).empty());
  // A claim on another blob sharing the first eight digits is not a holder of this one.
  BlobHash other = sha;
  // Flips the lowest bit of the last byte, so the two digests agree in every leading digit and
  // differ only in the final one. The lookup has to compare the whole digest, not just its start.
  other[31] ^= 1;
  EXPECT_TRUE(this->blobs().list_holders(other).empty());
}

}  // namespace
}  // namespace fenra::store::test
