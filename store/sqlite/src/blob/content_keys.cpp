// The node's own key material on SQLite: the content master (single row, created on first use
// and never replaced) and the content-KEM identity (X25519 + ML-KEM-768, minted once per
// database, its private halves stored only sealed under the master).
//
// Secrets: the base64 text of a software master, the random bytes of a new master and every
// unsealed private half are wiped (over the whole buffer) before their memory is released.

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

void wipe(std::string& text) noexcept {
  if (text.capacity() > 0) crypto::secure_wipe(text.data(), text.capacity());
}
void wipe(std::optional<std::string>& text) noexcept {
  if (text) wipe(*text);
}
void wipe(BlobBytes& bytes) noexcept {
  if (bytes.capacity() > 0) crypto::secure_wipe(bytes.data(), bytes.capacity());
}

std::optional<federation::ContentMasterRecord> load_content_master(Connection& connection) {
  Statement select = prepare_with_parameters(connection, kLoadContentMaster, 0);
  if (!select.step()) return std::nullopt;
  const RowReader reader(select);
  return federation::ContentMasterRecord{reader.text("key_kind"), reader.optional_text("master_key_b64"),
                             reader.text("descriptor")};
}

// base64(nonce || AES-256-GCM(master, plaintext)), a fresh nonce per seal, no associated data.
std::string seal_content_kem_private(const federation::ContentMasterKey& master,
                                     std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, crypto::kAes256GcmNonceBytes> nonce{};
  try {
    crypto::fill_random(nonce);
  } catch (const base::Error& error) {
    throw federation::BlobError::backend(std::string("content-kem seal nonce: ") + error.what());
  }
  BlobBytes sealed(nonce.begin(), nonce.end());
  try {
    const BlobBytes body = crypto::aes256_gcm_seal(master, nonce, plaintext);
    sealed.insert(sealed.end(), body.begin(), body.end());
  } catch (const base::Error& error) {
    throw federation::BlobError::backend(std::string("content-kem seal: ") + error.what());
  }
  return base::base64_encode(sealed);
}

BlobBytes unseal_content_kem_private(const federation::ContentMasterKey& master, std::string_view text) {
  BlobBytes sealed;
  try {
    sealed = base::base64_decode(text);
  } catch (const base::Error& error) {
    throw federation::BlobError::backend(std::string("content-kem unseal base64: ") + error.what());
  }
  if (sealed.size() < crypto::kAes256GcmNonceBytes) {
    throw federation::BlobError::backend("content-kem unseal: sealed value shorter than a nonce");
  }
  const std::span<const std::uint8_t, crypto::kAes256GcmNonceBytes> nonce(
      sealed.data(), crypto::kAes256GcmNonceBytes);
  try {
    return crypto::aes256_gcm_open(
        master, nonce, std::span<const std::uint8_t>(sealed).subspan(crypto::kAes256GcmNonceBytes));
  } catch (const base::Error& error) {
    throw federation::BlobError::backend(std::string("content-kem unseal: ") + error.what());
  }
}

}  // namespace

federation::ContentMasterRecord SqliteBlobStorage::load_or_init_content_master() const {
  if (std::optional<federation::ContentMasterRecord> stored =
          read_operation("content-master read",
                         [](Connection& connection) { return load_content_master(connection); })) {
    return std::move(*stored);
  }

  // No row: the hardware-rooted posture when this host can derive it, else a software master.
  federation::ContentMasterRecord candidate =
      federation::at_rest::new_content_master_row(options_.hardware_master.get());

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
  federation::ContentMasterKey key{};
  try {
    key = content_master_.content_master_key_from_row(record);
  } catch (const federation::at_rest::AtRestCryptoError& error) {
    wipe(record.master_key_b64);
    throw federation::BlobError::backend(error.what());
  }
  wipe(record.master_key_b64);
  return key;
}

federation::ContentKemPublicKeys SqliteBlobStorage::load_or_init_content_kem_identity() const {
  federation::ContentMasterKey master = resolve_content_master_key();

  // A candidate on every call; the stored row wins and a losing candidate is discarded.
  crypto::X25519KeyPair x25519;
  try {
    x25519 = crypto::x25519_generate();
  } catch (const base::Error& error) {
    crypto::secure_wipe(master.data(), master.size());
    throw federation::BlobError::backend(std::string("content-kem x25519 keygen: ") + error.what());
  }
  crypto::MlKem768KeyPair mlkem;
  try {
    mlkem = crypto::mlkem768_generate();
  } catch (const base::Error& error) {
    crypto::secure_wipe(master.data(), master.size());
    throw federation::BlobError::backend(std::string("content-kem ml-kem keygen: ") + error.what());
  }
  const std::string x25519_public = base::base64_encode(x25519.public_key);
  const std::string mlkem_public = base::base64_encode(mlkem.encapsulation_key);
  std::string x25519_sealed;
  std::string mlkem_sealed;
  try {
    x25519_sealed = seal_content_kem_private(
        master,
        std::span<const std::uint8_t>(x25519.private_key.data(), x25519.private_key.size()));
    mlkem_sealed = seal_content_kem_private(
        master, std::span<const std::uint8_t>(mlkem.decapsulation_key_seed.data(),
                                              mlkem.decapsulation_key_seed.size()));
  } catch (...) {
    crypto::secure_wipe(master.data(), master.size());
    throw;
  }
  crypto::secure_wipe(master.data(), master.size());

  return write_operation("load_or_init_content_kem_identity", [&](Connection& writer) {
    {
      Statement insert = prepare_with_parameters(writer, kInsertKemIdentity, 4);
      insert.bind_all(x25519_public, mlkem_public, x25519_sealed, mlkem_sealed);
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

federation::ContentKemPrivateHalves SqliteBlobStorage::load_content_kem_private_halves() const {
  const federation::ContentKemPublicKeys identity = load_or_init_content_kem_identity();
  federation::ContentMasterKey master = resolve_content_master_key();
  const SealedContentKemHalves sealed = read_operation(
      "load_content_kem_private_halves",
      [](Connection& connection) { return sqlite::load_content_kem_private_halves(connection); });

  federation::ContentKemPrivateHalves halves;
  try {
    BlobBytes x25519 = unseal_content_kem_private(master, sealed.x25519_private_sealed_b64);
    if (x25519.size() != 32) {
      const std::size_t length = x25519.size();
      wipe(x25519);
      throw federation::BlobError::backend("load_content_kem_private_halves: x25519 private is " +
                               std::to_string(length) + " bytes, expected 32");
    }
    std::copy(x25519.begin(), x25519.end(), halves.x25519_private.begin());
    wipe(x25519);
    halves.ml_kem_768_private =
        unseal_content_kem_private(master, sealed.ml_kem_768_private_sealed_b64);
    try {
      halves.ml_kem_768_public = base::base64_decode(identity.content_ml_kem_768_pubkey_b64);
    } catch (const base::Error& error) {
      throw federation::BlobError::backend(
          std::string("load_content_kem_private_halves: ml-kem pubkey base64: ") + error.what());
    }
  } catch (...) {
    crypto::secure_wipe(master.data(), master.size());
    crypto::secure_wipe(halves.x25519_private.data(), halves.x25519_private.size());
    wipe(halves.ml_kem_768_private);
    throw;
  }
  crypto::secure_wipe(master.data(), master.size());
  return halves;
}

}  // namespace fenra::store::sqlite
