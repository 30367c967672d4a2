// put_blob's announcement of sealed bytes and its write steps. On both relational stores: which
// author a sealed row ends up with, and which announcements are not held. On PostgreSQL: a
// community_dek announcement takes its community's lock before the presence check, and every
// failing step of the write names itself and leaves nothing behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using federation::CryptoTier;
using ::testing::HasSubstr;
using ::testing::StartsWith;

BlobBytes bytes_of(std::string_view text) { return BlobBytes(text.begin(), text.end()); }
BlobHash sha_of(const BlobBytes& bytes) { return crypto::sha256(bytes); }
std::string hex_of(const BlobHash& sha) { return base::hex_encode(sha); }

// An at-rest envelope of `plaintext` under a fixed test key.
BlobBytes seal(std::string_view plaintext, std::uint8_t nonce_byte) {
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

template <typename F>
std::optional<BlobError> refusal_of(F&& fn) {
  try {
    fn();
  } catch (const BlobError& error) {
    return error;
  }
  return std::nullopt;
}

// A claim by holder-a whose original_content_hash covers the envelope the store rebuilds.
federation::HoldsBytesClaim claim_for(const BlobHash& sha, std::uint64_t size, std::string id) {
  const std::string canonical =
      base::json::jcs_canonical_bytes(federation::blob::holds_bytes_envelope(
          sha, "holder-a", id, base::parse_rfc3339("2026-01-02T03:04:05Z"), size));
  federation::HoldsBytesClaim claim;
  claim.attesting_key_id = "holder-a";
  claim.attestation_id = std::move(id);
  claim.original_content_hash = hex_of(sha_of(bytes_of(canonical)));
  claim.scrub_signature_classical = "sig";
  claim.scrub_key_id = "holder-a";
  claim.size = size;
  claim.scrub_timestamp = base::parse_rfc3339("2026-01-02T03:04:05Z");
  claim.asserted_at = base::parse_rfc3339("2026-01-02T03:04:05Z");
  return claim;
}

template <typename Store>
class BlobAnnounceCases : public BlobStorageOnBackends<Store> {
 protected:
  using Base = BlobStorageOnBackends<Store>;
  using Base::blobs;
  using Base::rows;
  using Base::store_;
  using Base::t;

  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(*store_.directory, admissible("holder-a"));
  }

  // Sealed bytes as the sealing write leaves them before any claim: the row at its tier and, for
  // community_dek, its epoch binding in community c1.
  BlobBytes stored_sealed(std::string_view text, std::uint8_t nonce, CryptoTier tier,
                          std::optional<std::string> author) {
    const BlobBytes sealed = seal(text, nonce);
    if (tier == CryptoTier::CommunityDek) {
      blobs().adopt_sealed_blob_at(sealed, federation::BlobEpochBinding{"c1", "m1", 0},
                                   std::nullopt, "community", author.value_or("placeholder"),
                                   std::nullopt, tier);
      if (!author) set_null_author(sha_of(sealed));
    } else {
      blobs().store_blob_local(sha_of(sealed), federation::blob_body::Inline{sealed}, std::nullopt,
                               "self", tier, author);
    }
    return sealed;
  }
  void set_null_author(const BlobHash& sha) {
    store_.exec("UPDATE " + t("federation_blobs") +
                " SET author_key_id = NULL WHERE sha256 = " + Store::bytes_literal(hex_of(sha)));
  }
  void evict(const BlobHash& sha) {
    store_.exec("UPDATE " + t("federation_community_blob_epoch") + " SET evicted_at = " +
                Store::now() + " WHERE at_rest_sha256 = " + Store::bytes_literal(hex_of(sha)));
  }
  void announce(const BlobBytes& sealed, CryptoTier tier, std::optional<std::string> author,
                std::string attestation_id) {
    blobs().put_blob(sha_of(sealed), federation::blob_body::Inline{sealed}, std::nullopt,
                     tier == CryptoTier::CommunityDek ? "community" : "self", tier,
                     std::move(author), claim_for(sha_of(sealed), sealed.size(), attestation_id));
  }
};

TYPED_TEST_SUITE(BlobAnnounceCases, BlobBackends);

TYPED_TEST(BlobAnnounceCases, ASealedRowWithoutAnAuthorTakesTheNamedOneAndKeepsAStoredOne) {
  struct Case {
    const char* name;
    CryptoTier tier;
    std::optional<std::string> stored_author;
    std::optional<std::string> given_author;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"invisible, no author, one given", CryptoTier::InvisibleEncrypted, std::nullopt, "author-x",
       "author-x"},
      {"invisible, no author, none given", CryptoTier::InvisibleEncrypted, std::nullopt,
       std::nullopt, "holder-a"},
      {"invisible, stored author kept", CryptoTier::InvisibleEncrypted, "author-s", "author-x",
       "author-s"},
      {"community, no author, one given", CryptoTier::CommunityDek, std::nullopt, "author-x",
       "author-x"},
      {"community, no author, none given", CryptoTier::CommunityDek, std::nullopt, std::nullopt,
       "holder-a"},
      {"community, stored author kept", CryptoTier::CommunityDek, "author-s", std::nullopt,
       "author-s"},
  };
  std::uint8_t nonce = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlobBytes sealed = this->stored_sealed(c.name, nonce, c.tier, c.stored_author);
    this->announce(sealed, c.tier, c.given_author, "att-" + std::to_string(nonce));
    ++nonce;
    const auto provenance = this->blobs().blob_provenance(sha_of(sealed));
    ASSERT_TRUE(provenance);
    EXPECT_EQ(provenance->author_key_id, c.expected);
  }
  EXPECT_EQ(this->rows("federation_attestations"), static_cast<std::int64_t>(cases.size()));
}

TYPED_TEST(BlobAnnounceCases, AnnouncementsOfBytesNotHeldHereStoreNothing) {
  // A community_dek row whose only binding was evicted, and one never bound; an invisible row
  // needs no binding, so only its absence refuses.
  const BlobBytes evicted = this->stored_sealed("evicted", 1, CryptoTier::CommunityDek, "a");
  this->evict(sha_of(evicted));
  const BlobBytes unbound = seal("unbound", 2);
  this->blobs().store_blob_local(sha_of(unbound), federation::blob_body::Inline{unbound},
                                 std::nullopt, "community", CryptoTier::CommunityDek, "a");
  const BlobBytes absent = seal("absent", 3);
  struct Case {
    const char* name;
    const BlobBytes* sealed;
    CryptoTier tier;
  };
  const std::vector<Case> cases = {
      {"evicted binding", &evicted, CryptoTier::CommunityDek},
      {"no binding", &unbound, CryptoTier::CommunityDek},
      {"no row", &absent, CryptoTier::InvisibleEncrypted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<BlobError> error =
        refusal_of([&] { this->announce(*c.sealed, c.tier, "author-x", "att-1"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), BlobError::Kind::NotHeld);
    EXPECT_EQ(std::string(error->what()),
              "blob " + hex_of(sha_of(*c.sealed)) + " is not held by this substrate");
  }
  EXPECT_EQ(this->rows("federation_attestations"), 0);
  EXPECT_EQ(this->blobs().blob_provenance(sha_of(unbound))->author_key_id, "a");
}

// ---- PostgreSQL: the community lock and the step labels ----

class PostgresAnnounce : public BlobAnnounceCases<PostgresBlobs> {
 protected:
  // Advisory locks of this scratch database that a session is waiting for.
  std::int64_t waiting_advisory_locks() {
    return store_.count(
        "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database())");
  }
  // Polls until a session of this database waits on an advisory lock; false after the deadline.
  bool await_waiting_lock() {
    return test_support::eventually([&] { return waiting_advisory_locks() > 0; },
                                    std::chrono::seconds(120));
  }
};

TEST_F(PostgresAnnounce, ACommunityAnnouncementWaitsForItsCommunitysLockAndNoOther) {
  const BlobBytes first = stored_sealed("first", 1, CryptoTier::CommunityDek, std::nullopt);
  const BlobBytes second = stored_sealed("second", 2, CryptoTier::CommunityDek, std::nullopt);

  // Another community's lock held elsewhere does not hold the announcement up.
  {
    postgres::PgConnection holder = store_.scratch->connect();
    holder.exec_script(
        "BEGIN; SELECT pg_advisory_xact_lock(hashtext('community_dek'), hashtext('c2'))");
    announce(first, CryptoTier::CommunityDek, std::nullopt, "att-1");
    EXPECT_EQ(rows("federation_attestations"), 1);
    holder.exec_script("ROLLBACK");
  }

  // c1's lock held elsewhere: the announcement waits on it with nothing committed, then stores
  // its claim once the holder's transaction ends.
  postgres::PgConnection holder = store_.scratch->connect();
  holder.exec_script(
      "BEGIN; SELECT pg_advisory_xact_lock(hashtext('community_dek'), hashtext('c1'))");
  std::optional<BlobError> failure;
  std::thread writer([&] {
    failure = refusal_of([&] { announce(second, CryptoTier::CommunityDek, "author-x", "att-2"); });
  });
  const bool waited = await_waiting_lock();
  const std::int64_t claims_while_waiting = rows("federation_attestations");
  holder.exec_script("COMMIT");
  writer.join();
  EXPECT_TRUE(waited) << "the announcement never waited on c1's lock";
  EXPECT_EQ(claims_while_waiting, 1);
  EXPECT_FALSE(failure) << failure->what();
  EXPECT_EQ(rows("federation_attestations"), 2);
  EXPECT_EQ(blobs().blob_provenance(sha_of(second))->author_key_id, "author-x");
}

TEST_F(PostgresAnnounce, AFailingStepNamesItselfAndLeavesNothingBehind) {
  store_.exec(
      "CREATE FUNCTION fenralens.refuse_for_test() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$");
  struct Case {
    const char* name;
    const char* trigger;  // table and event the refusing trigger fires on
    CryptoTier tier;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"plaintext row insert", "BEFORE INSERT ON fenralens.federation_blobs", CryptoTier::Plaintext,
       "insert federation_blobs: "},
      {"sealed author stamp", "BEFORE UPDATE ON fenralens.federation_blobs",
       CryptoTier::InvisibleEncrypted, "announce author: "},
      {"community author stamp, after the lock", "BEFORE UPDATE ON fenralens.federation_blobs",
       CryptoTier::CommunityDek, "announce author: "},
      {"claim insert", "BEFORE INSERT ON fenralens.federation_attestations", CryptoTier::Plaintext,
       "insert holds_bytes attestation: "},
  };
  std::uint8_t nonce = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlobBytes bytes;
    std::string scope = "federation";
    if (c.tier == CryptoTier::Plaintext) {
      bytes = bytes_of(std::string("plain ") + c.name);
    } else {
      bytes = stored_sealed(c.name, nonce, c.tier, std::nullopt);
      scope = c.tier == CryptoTier::CommunityDek ? "community" : "self";
    }
    ++nonce;
    store_.exec(std::string("CREATE TRIGGER refuse ") + c.trigger +
                " FOR EACH ROW EXECUTE FUNCTION fenralens.refuse_for_test()");
    const std::optional<BlobError> error = refusal_of([&] {
      blobs().put_blob(sha_of(bytes), federation::blob_body::Inline{bytes}, std::nullopt, scope,
                       c.tier, "author-x", claim_for(sha_of(bytes), bytes.size(), "att-1"));
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), BlobError::Kind::Backend);
    EXPECT_THAT(error->detail(), StartsWith(c.label));
    EXPECT_THAT(error->detail(), HasSubstr("refused by the test"));
    std::string table = c.trigger;
    table = table.substr(table.find(" ON ") + 4);
    store_.exec("DROP TRIGGER refuse ON " + table);
    // Nothing of the failed write remains: no claim, no new row, no author stamped.
    EXPECT_EQ(rows("federation_attestations"), 0);
    if (c.tier == CryptoTier::Plaintext) {
      EXPECT_FALSE(blobs().has_blob(sha_of(bytes)));
    } else {
      EXPECT_EQ(blobs().blob_provenance(sha_of(bytes))->author_key_id, std::nullopt);
    }
    // The failed write's rollback released any community lock it took: another session takes
    // c1's at once.
    postgres::PgConnection other = store_.scratch->connect();
    other.exec_script("BEGIN");
    EXPECT_TRUE(
        other.exec("SELECT pg_try_advisory_xact_lock(hashtext('community_dek'), hashtext('c1'))")
            .boolean(0, 0));
    other.exec_script("ROLLBACK");
  }
}

// The server ends the session while a community_dek announcement holds its community's lock
// and has stamped the row's author (at the claim insert, as a restart or pg_terminate_backend
// would): the call fails with the step's label, the author stamp is rolled back, no claim
// stays, the lock is free, and the same announcement then succeeds on a fresh pooled connection.
TEST_F(PostgresAnnounce, ASessionEndedUnderTheCommunityLockLeavesNothingAndTheRetryStores) {
  const BlobBytes sealed = stored_sealed("locked", 9, CryptoTier::CommunityDek, std::nullopt);
  store_.exec(
      "CREATE FUNCTION fenralens.end_session_for_test() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$;"
      "CREATE TRIGGER end_session BEFORE INSERT ON fenralens.federation_attestations FOR EACH "
      "ROW EXECUTE FUNCTION fenralens.end_session_for_test()");
  const std::optional<BlobError> error =
      refusal_of([&] { announce(sealed, CryptoTier::CommunityDek, "author-x", "att-1"); });
  store_.exec("DROP TRIGGER end_session ON fenralens.federation_attestations");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BlobError::Kind::Backend);
  EXPECT_THAT(error->detail(), StartsWith("insert holds_bytes attestation: ")) << error->what();
  EXPECT_EQ(rows("federation_attestations"), 0);
  EXPECT_EQ(blobs().blob_provenance(sha_of(sealed))->author_key_id, std::nullopt);
  {
    postgres::PgConnection other = store_.scratch->connect();
    other.exec_script("BEGIN");
    EXPECT_TRUE(
        other.exec("SELECT pg_try_advisory_xact_lock(hashtext('community_dek'), hashtext('c1'))")
            .boolean(0, 0));
    other.exec_script("ROLLBACK");
  }

  announce(sealed, CryptoTier::CommunityDek, "author-x", "att-1");
  EXPECT_EQ(rows("federation_attestations"), 1);
  EXPECT_EQ(blobs().blob_provenance(sha_of(sealed))->author_key_id, "author-x");
}

}  // namespace
}  // namespace fenra::store::test
