// The node's own key material on SQLite: the content master (single row, created on first use
// and never replaced) and the content-KEM identity (X25519 + ML-KEM-768, minted once per
// database, its private halves stored only sealed under the master).
//
// Secrets: the base64 text of a software master, the random bytes of a new master and every
// unsealed private half are wiped (over the whole buffer) before their memory is released.

#include <optional>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/crypto/x25519.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "sql/key_grants.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

using store::blob::content_master_candidate;
using store::blob::content_master_key;
using store::blob::ContentKemCandidate;
using store::blob::mint_content_kem_candidate;
using store::blob::open_content_kem_private_halves;
using store::blob::wipe;

namespace {

constexpr std::string_view kLoadContentMaster =
    "SELECT key_kind, master_key_b64, descriptor FROM federation_content_master WHERE id = 0";
constexpr std::string_view kInsertContentMaster =
    "INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES "
    "(0, ?1, ?2, ?3) ON CONFLICT (id) DO NOTHING";
constexpr std::string_view kInsertKemIdentity =
    "INSERT INTO federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
    "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, "
    "content_ml_kem_768_privkey_sealed_b64) VALUES (0, 'software', ?1, ?2, ?3, ?4) ON CONFLICT "
    "(id) DO NOTHING";
constexpr std::string_view kKemPublicHalves =
    "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM "
    "federation_content_kem_identity WHERE id = 0";

std::optional<federation::ContentMasterRecord> load_content_master(Connection& connection) {
  Statement select = prepare_with_parameters(connection, kLoadContentMaster, 0);
  if (!select.step()) return std::nullopt;
  const RowReader reader(select);
  return federation::ContentMasterRecord{reader.text("key_kind"), reader.optional_text("master_key_b64"),
                             reader.text("descriptor")};
}

// The stored identity's public halves; none before the identity is minted.
std::optional<federation::ContentKemPublicKeys> stored_kem_public_halves(Connection& connection) {
  Statement select = prepare_with_parameters(connection, kKemPublicHalves, 0);
  if (!select.step()) return std::nullopt;
  const RowReader reader(select);
  return federation::ContentKemPublicKeys{reader.text("content_x25519_pubkey_b64"),
                                          reader.text("content_ml_kem_768_pubkey_b64")};
}

}  // namespace

federation::ContentMasterRecord SqliteBlobStorage::load_or_init_content_master() const {
  if (std::optional<federation::ContentMasterRecord> stored =
          read_operation("content-master read",
                         [](Connection& connection) { return load_content_master(connection); })) {
    return std::move(*stored);
  }

  // No row: the hardware-rooted posture when this host can derive it, else a software master.
  federation::ContentMasterRecord candidate = content_master_candidate(hardware_.source());

  try {
    write_operation("load_or_init_content_master", [&](Connection& writer) {
      Statement insert = prepare_with_parameters(writer, kInsertContentMaster, 3);
      insert.bind_all(candidate.key_kind, candidate.master_key_b64, candidate.descriptor);
      insert.run();  // whether it inserted is not examined: the re-read answers
    });
  } catch (...) {
    wipe(candidate.master_key_b64);
    throw;
  }
  wipe(candidate.master_key_b64);

  std::optional<federation::ContentMasterRecord> stored =
      read_operation("content-master re-read",
                     [](Connection& connection) { return load_content_master(connection); });
  if (!stored) throw federation::BlobError::backend("content-master row absent immediately after insert");
  return std::move(*stored);
}

federation::ContentMasterKey SqliteBlobStorage::resolve_content_master_key() const {
  federation::ContentMasterRecord record = load_or_init_content_master();
  return content_master_key(record, hardware_);
}

federation::ContentKemPublicKeys SqliteBlobStorage::load_or_init_content_kem_identity() const {
  federation::ContentMasterKey master = resolve_content_master_key();

  // A candidate on every call; the stored row wins and a losing candidate is discarded.
  const ContentKemCandidate candidate = mint_content_kem_candidate(master);

  return write_operation("load_or_init_content_kem_identity", [&](Connection& writer) {
    {
      Statement insert = prepare_with_parameters(writer, kInsertKemIdentity, 4);
      insert.bind_all(candidate.x25519_public_b64, candidate.ml_kem_768_public_b64,
                      candidate.x25519_private_sealed_b64,
                      candidate.ml_kem_768_private_sealed_b64);
      insert.run();
    }
    Statement select = prepare_with_parameters(writer, kKemPublicHalves, 0);
    if (!select.step()) {
      throw SqliteError(SqliteError::Kind::kStep, 0, "Query returned no rows");
    }
    const RowReader reader(select);
    return federation::ContentKemPublicKeys{reader.text("content_x25519_pubkey_b64"),
                                reader.text("content_ml_kem_768_pubkey_b64")};
  });
}

namespace {

// The three rows an unseal needs, as one reader read them; a row not there yet is none.
struct StoredKemRows {
  std::optional<federation::ContentKemPublicKeys> identity;
  std::optional<federation::ContentMasterRecord> master;
  std::optional<SealedContentKemHalves> sealed;
};

// A failure of one statement of a shared read, with that statement's own operation text.
template <typename F>
decltype(auto) as_operation(std::string_view operation, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw federation::BlobError::backend(std::string(operation) + ": " + error.what());
  } catch (const RowError& error) {
    throw federation::BlobError::backend(std::string(operation) + ": " + error.what());
  }
}

}  // namespace

federation::ContentKemPrivateHalves SqliteBlobStorage::load_content_kem_private_halves() const {
  // The identity is minted once per database. Every sealed read unwraps through these halves,
  // so a store that holds the identity and its master reads the three rows on one reader lease
  // (one read of the log's state, not three); only one without them runs the minting, whose
  // candidate costs a key generation and a write.
  StoredKemRows rows = read_operation(
      ReadKind::kRows, "load_content_kem_private_halves", [](Connection& connection) {
        StoredKemRows out;
        out.identity = stored_kem_public_halves(connection);
        if (!out.identity) return out;
        out.master =
            as_operation("content-master read", [&] { return load_content_master(connection); });
        if (!out.master) return out;
        out.sealed = sqlite::load_content_kem_private_halves(connection);
        return out;
      });
  if (rows.sealed) {
    federation::ContentMasterKey master = content_master_key(*rows.master, hardware_);
    return open_content_kem_private_halves(master, rows.sealed->x25519_private_sealed_b64,
                                           rows.sealed->ml_kem_768_private_sealed_b64,
                                           rows.identity->content_ml_kem_768_pubkey_b64);
  }

  const federation::ContentKemPublicKeys identity =
      rows.identity ? std::move(*rows.identity) : load_or_init_content_kem_identity();
  federation::ContentMasterKey master = resolve_content_master_key();
  const SealedContentKemHalves sealed = read_operation(
      "load_content_kem_private_halves",
      [](Connection& connection) { return sqlite::load_content_kem_private_halves(connection); });

  return open_content_kem_private_halves(master, sealed.x25519_private_sealed_b64,
                                         sealed.ml_kem_768_private_sealed_b64,
                                         identity.content_ml_kem_768_pubkey_b64);
}

}  // namespace fenra::store::sqlite
