#pragma once

// The at-rest procedures over a real blob store and its directory: each case gets a fresh
// migrated store (the directory and the blob storage over one backend) and writes its sealed
// rows through the same primitives the write path uses: a fresh DEK per blob, the node's
// self-retention row under the store's content master, and v2 grants to device keys.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/x25519.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::test {

namespace at_rest = federation::at_rest;

// The backends that hold content: a directory and a blob storage over one store. Besides, each
// writes the rows whose writers belong to other areas (a stream epoch's key row) and damages
// rows the way a test needs, in its own dialect.
struct SqliteContentStore {
  static constexpr bool kNeedsServer = false;
  std::shared_ptr<sqlite::SqliteBackend> backend;
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::unique_ptr<sqlite::SqliteBlobStorage> blobs;
  void open() {
    base::log::Capture quiet;  // the migration runner logs every script it applies
    backend = sqlite::open("sqlite::memory:", true);
    directory = sqlite::SqliteDirectory::create(backend);
    blobs = std::make_unique<sqlite::SqliteBlobStorage>(backend);
  }
  void put_stream_dek(const std::string& stream, std::uint64_t epoch, const std::string& wrap,
                      bool closed) {
    backend->run_writer_task([&](sqlite::Connection& db) {
      sqlite::Statement s = db.prepare_uncached(
          "INSERT INTO federation_stream_deks (stream_id, epoch, owner_key_id, cohort_scope, "
          "group_key_id, self_retention_wrap, closed_at) VALUES (?1, ?2, 'owner-1', 'family', "
          "'fam-1', ?3, ?4)");
      s.bind(1, stream).bind(2, static_cast<std::int64_t>(epoch)).bind(3, wrap);
      s.bind(4, closed ? std::optional<std::string>("2026-01-01 00:00:00.000") : std::nullopt);
      s.run();
    });
  }
  void exec(const std::string& sql) {
    backend->run_writer_task([&](sqlite::Connection& db) { db.execute_batch(sql); });
  }
  // How often the blob's row was read, from its access stamp.
  std::int64_t access_count(const federation::BlobHash& sha) {
    return backend->run_writer_task([&](sqlite::Connection& db) {
      sqlite::Statement s =
          db.prepare_uncached("SELECT access_count FROM federation_blob_access WHERE sha256 = ?1");
      s.bind_blob(1, sha);
      s.step();
      return s.column_int64(0);
    });
  }
};

struct PostgresContentStore {
  static constexpr bool kNeedsServer = true;
  std::optional<postgres::test::ScratchDatabase> scratch;
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::unique_ptr<postgres::PostgresBlobStorage> blobs;
  void open() {
    scratch.emplace("fenra_atrest");
    auto backend = postgres::PostgresBackend::open(scratch->url());
    base::log::Capture quiet;
    postgres::run_migrations(*backend);
    directory = postgres::PostgresDirectory::create(backend);
    blobs = std::make_unique<postgres::PostgresBlobStorage>(backend);
  }
  void put_stream_dek(const std::string& stream, std::uint64_t epoch, const std::string& wrap,
                      bool closed) {
    scratch->connect().exec(
        "INSERT INTO fenralens.federation_stream_deks (stream_id, epoch, owner_key_id, "
        "cohort_scope, group_key_id, self_retention_wrap, closed_at) VALUES ($1, $2, 'owner-1', "
        "'family', 'fam-1', $3, CASE WHEN $4 THEN now() END)",
        {stream, static_cast<std::int64_t>(epoch), wrap, closed});
  }
  // The SQLite text with the schema's prefix added to the table it names.
  void exec(std::string sql) {
    for (const char* table : {"federation_stream_deks", "federation_community_dek"}) {
      const std::string bare = std::string(" ") + table + " ";
      if (const auto at = sql.find(bare); at != std::string::npos) {
        sql.replace(at, bare.size(), std::string(" fenralens.") + table + " ");
        break;
      }
    }
    scratch->connect().exec(sql);
  }
  std::int64_t access_count(const federation::BlobHash& sha) {
    return scratch->connect()
        .exec("SELECT access_count FROM fenralens.federation_blobs WHERE sha256 = decode($1, "
              "'hex')",
              {base::hex_encode(sha)})
        .int64(0, 0);
  }
  ~PostgresContentStore() {
    blobs.reset();
    directory.reset();
  }
};

// A device's published keys with the private halves kept, so a test can open what was wrapped
// to it.
struct DeviceKeys {
  crypto::X25519KeyPair x25519 = crypto::x25519_generate();
  crypto::MlKem768KeyPair ml_kem = crypto::mlkem768_generate();
  records::EncryptionPubkeys published() const {
    return {base::base64_encode(x25519.public_key), base::base64_encode(ml_kem.encapsulation_key)};
  }
  federation::ContentKemPrivateHalves halves() const {
    federation::ContentKemPrivateHalves h;
    const auto x = x25519.private_key.bytes();
    std::copy(x.begin(), x.end(), h.x25519_private.begin());
    const auto seed = ml_kem.decapsulation_key_seed.bytes();
    h.ml_kem_768_private.assign(seed.begin(), seed.end());
    h.ml_kem_768_public.assign(ml_kem.encapsulation_key.begin(), ml_kem.encapsulation_key.end());
    return h;
  }
};

inline federation::BlobBytes bytes_of(std::string_view text) {
  return federation::BlobBytes(text.begin(), text.end());
}

inline at_rest::Dek fresh_dek() {
  std::array<std::uint8_t, 32> raw{};
  crypto::fill_random(raw);
  return at_rest::Dek(std::span<const std::uint8_t, 32>(raw));
}

template <typename Store>
class AtRestOnBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Store::kNeedsServer && postgres::test::server_url().empty()) {
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    store_.open();
  }

  const federation::FederationDirectory& dir() const { return *store_.directory; }
  const federation::BlobStorage& blobs() const { return *store_.blobs; }

  // A sealed self/family blob row of `plaintext` under `dek` (associated data as given); its
  // address.
  federation::BlobHash put_sealed(std::string_view plaintext, const at_rest::Dek& dek,
                                  std::string_view scope = "family",
                                  const std::optional<federation::BlobBytes>& aad = std::nullopt) {
    std::optional<at_rest::ByteView> bound;
    if (aad) bound = at_rest::ByteView(*aad);
    const federation::BlobBytes body = at_rest::encode_at_rest_envelope(
        at_rest::aes_gcm_seal(dek.bytes(), bound, bytes_of(plaintext)));
    const federation::BlobHash sha = crypto::sha256(body);
    blobs().store_blob_local(sha, federation::blob_body::Inline{body}, std::nullopt, scope,
                             federation::CryptoTier::InvisibleEncrypted, "author");
    return sha;
  }
  // The node's self-retention row of the blob, under the store's own content master.
  void put_self_row(const federation::BlobHash& sha, const at_rest::Dek& dek,
                    std::string_view scope = "family") {
    const federation::ContentMasterKey master = blobs().resolve_content_master_key();
    put_grant(sha, std::string(at_rest::kSelfRetentionRecipient),
              at_rest::wrap_dek_for_persist(master, dek.bytes()), scope,
              at_rest::kSelfRetentionWrapAlgorithm);
  }
  // A v2 grant of the blob's DEK to a device's published keys.
  void put_device_grant(const federation::BlobHash& sha, const std::string& recipient,
                        const records::EncryptionPubkeys& keys, const at_rest::Dek& dek,
                        std::string_view scope = "family") {
    put_grant(sha, recipient,
              at_rest::wrap_key_grant_v2(keys.x25519_base64, keys.ml_kem_768_base64, dek.bytes()),
              scope, at_rest::kKeyGrantWrapV2Algorithm);
  }
  void put_grant(const federation::BlobHash& sha, const std::string& recipient,
                 const std::string& wrapped, std::string_view scope,
                 std::string_view algorithm) {
    blobs().put_at_rest_grants(sha, {{recipient, std::string(algorithm), wrapped}}, scope);
  }
  // This node's own content-KEM keys, as a device occurrence would publish them.
  records::EncryptionPubkeys node_keys() const {
    const federation::ContentKemPublicKeys keys = blobs().load_or_init_content_kem_identity();
    return {keys.content_x25519_pubkey_b64, keys.content_ml_kem_768_pubkey_b64};
  }

  Store store_;
};

using ContentBackends = ::testing::Types<SqliteContentStore, PostgresContentStore>;

// The refusal a call throws, for its kind and text.
template <typename F>
federation::BlobError blob_refusal(F&& call) {
  try {
    call();
  } catch (const federation::BlobError& error) {
    return error;
  }
  ADD_FAILURE() << "no BlobError thrown";
  return federation::BlobError::backend("<none>");
}

}  // namespace fenra::store::test
