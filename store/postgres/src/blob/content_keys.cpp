// The node's own key material on PostgreSQL: the content master (one row, created on first use
// and never replaced) and the content-KEM identity (minted once per database, its private halves
// stored only sealed under the master). The key rules are the shared ones
// (fenra/store/common/blob/content_keys.hpp); here are the reads and the insert-if-absent writes.

#include <utility>

#include "blob/statements.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/store/common/blob/content_keys.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::at_most_one;
using blob::column;
using blob::run;
using blob::run_plain;
using blob::take_client;

namespace {

constexpr std::string_view kLoadContentMaster =
    "SELECT key_kind, master_key_b64, descriptor FROM fenralens.federation_content_master WHERE "
    "id = 0";
constexpr std::string_view kInsertContentMaster =
    "INSERT INTO fenralens.federation_content_master (id, key_kind, master_key_b64, descriptor) "
    "VALUES (0, $1, $2, $3) ON CONFLICT (id) DO NOTHING";
constexpr std::string_view kInsertKemIdentity =
    "INSERT INTO fenralens.federation_content_kem_identity (id, key_kind, "
    "content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64, "
    "content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) VALUES (0, "
    "'software', $1, $2, $3, $4) ON CONFLICT (id) DO NOTHING";
constexpr std::string_view kKemPublicHalves =
    "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM "
    "fenralens.federation_content_kem_identity WHERE id = 0";
constexpr std::string_view kKemSealedHalves =
    "SELECT content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64 FROM "
    "fenralens.federation_content_kem_identity WHERE id = 0";

std::optional<federation::ContentMasterRecord> load_content_master(PostgresBackend& backend,
                                                                   std::string_view context) {
  PgPool::Client client = take_client(backend, std::string(context) + ": ");
  const PgResult result = run_plain(*client, context, kLoadContentMaster);
  if (!at_most_one(result, context)) return std::nullopt;
  return federation::ContentMasterRecord{column(result, "key_kind", &PgResult::text),
                                         column(result, "master_key_b64", &PgResult::opt_text),
                                         column(result, "descriptor", &PgResult::text)};
}

// A single-row read that must find its row.
PgResult the_row(PgConnection& client, std::string_view context, std::string_view sql) {
  PgResult result = run_plain(client, context, sql);
  if (!at_most_one(result, context)) {
    throw federation::BlobError::backend(std::string(context) + ": Query returned no rows");
  }
  return result;
}

}  // namespace

federation::ContentMasterRecord PostgresBlobStorage::load_or_init_content_master() const {
  if (std::optional<federation::ContentMasterRecord> stored =
          load_content_master(*backend_, "content-master read")) {
    return std::move(*stored);
  }

  // No row: the hardware-rooted posture when this host can derive it, else a software master.
  federation::ContentMasterRecord candidate =
      store::blob::content_master_candidate(hardware_.source());
  try {
    PgPool::Client client = take_client(*backend_, "load_or_init_content_master: ");
    // Whether it inserted is not examined: the re-read answers.
    run(*client, "load_or_init_content_master", kInsertContentMaster,
        {candidate.key_kind, candidate.master_key_b64, candidate.descriptor});
  } catch (...) {
    store::blob::wipe(candidate.master_key_b64);
    throw;
  }
  store::blob::wipe(candidate.master_key_b64);

  std::optional<federation::ContentMasterRecord> stored =
      load_content_master(*backend_, "content-master re-read");
  if (!stored) {
    throw federation::BlobError::backend("content-master row absent immediately after insert");
  }
  return std::move(*stored);
}

federation::ContentMasterKey PostgresBlobStorage::resolve_content_master_key() const {
  federation::ContentMasterRecord record = load_or_init_content_master();
  return store::blob::content_master_key(record, hardware_);
}

federation::ContentKemPublicKeys PostgresBlobStorage::load_or_init_content_kem_identity() const {
  federation::ContentMasterKey master = resolve_content_master_key();
  // A candidate on every call; the stored row wins and a losing candidate is discarded.
  const store::blob::ContentKemCandidate candidate =
      store::blob::mint_content_kem_candidate(master);

  PgPool::Client client = take_client(*backend_, "content-kem-identity insert: ");
  run(*client, "content-kem-identity insert", kInsertKemIdentity,
      {candidate.x25519_public_b64, candidate.ml_kem_768_public_b64,
       candidate.x25519_private_sealed_b64, candidate.ml_kem_768_private_sealed_b64});
  const PgResult row = the_row(*client, "content-kem-identity select", kKemPublicHalves);
  return federation::ContentKemPublicKeys{
      column(row, "content_x25519_pubkey_b64", &PgResult::text),
      column(row, "content_ml_kem_768_pubkey_b64", &PgResult::text)};
}

federation::ContentKemPrivateHalves PostgresBlobStorage::load_content_kem_private_halves() const {
  // The identity is minted once per database. Every sealed read unwraps through these halves,
  // so a store that holds the identity reads it; only one without it runs the minting, whose
  // candidate costs a key generation and a write.
  std::optional<federation::ContentKemPublicKeys> stored;
  {
    PgPool::Client client = take_client(*backend_, "load_content_kem_private_halves: ");
    const PgResult row =
        run_plain(*client, "load_content_kem_private_halves", kKemPublicHalves);
    if (at_most_one(row, "load_content_kem_private_halves")) {
      stored = federation::ContentKemPublicKeys{
          column(row, "content_x25519_pubkey_b64", &PgResult::text),
          column(row, "content_ml_kem_768_pubkey_b64", &PgResult::text)};
    }
  }
  const federation::ContentKemPublicKeys identity =
      stored ? std::move(*stored) : load_or_init_content_kem_identity();
  federation::ContentMasterKey master = resolve_content_master_key();
  std::string x25519_sealed;
  std::string mlkem_sealed;
  try {
    constexpr std::string_view kContext = "load_content_kem_private_halves";
    PgPool::Client client = take_client(*backend_, "load_content_kem_private_halves: ");
    const PgResult row = the_row(*client, kContext, kKemSealedHalves);
    x25519_sealed = column(row, "content_x25519_privkey_sealed_b64", &PgResult::text);
    mlkem_sealed = column(row, "content_ml_kem_768_privkey_sealed_b64", &PgResult::text);
  } catch (...) {
    crypto::secure_wipe(master.data(), master.size());
    throw;
  }
  return store::blob::open_content_kem_private_halves(master, x25519_sealed, mlkem_sealed,
                                                      identity.content_ml_kem_768_pubkey_b64);
}

}  // namespace fenra::store::postgres
