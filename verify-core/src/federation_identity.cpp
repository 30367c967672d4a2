/*
 * Creates a federation identity from a hardware-held Ed25519 key and an ML-DSA-65 key whose seed
 * is kept in sealed storage. create_federation_identity drives the work: it settles the key id,
 * loads or mints the seed under a per-slot lock, builds the signed key record, and returns it
 * wrapped in an object beside a fedcode that commits to the ML-DSA-65 key. Both keys must be
 * settled before the record is built, and the commitment is taken before the record is moved into
 * the object.
 */
#include "fenra/verify/federation_identity.hpp"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/verify/fedcode.hpp"
#include "fenra/verify/self_at_login.hpp"

namespace fenra::verify {

namespace {

// Recasts a keyring failure as an integrity error with the original text kept, so
// create_federation_identity reports faults in reading either key half as VerifyCoreError.
[[noreturn]] void hardware_fault(const keyring::KeyringError& error) {
  throw VerifyCoreError::integrity(std::string("hardware signer fault: ") + error.what());
}

keyring::KeyringError wrong_seed_length(std::size_t length) {
  return keyring::KeyringError::invalid_key("sealed ML-DSA-65 seed is " + std::to_string(length) +
                                            " bytes, expected 32");
}

// Serializes the load-or-mint of one storage slot within the process, so two first uses of a
// slot end with one seed. Keyed by (alias, directory); the map only grows, by one entry per slot.
std::mutex& slot_mutex(const std::string& alias, const std::filesystem::path& directory) {
  static std::mutex* guard = new std::mutex();  // never destroyed: creation may run at exit
  static auto* slots = new std::map<std::pair<std::string, std::string>, std::mutex>();
  std::lock_guard lock(*guard);
  // The guard covers this lookup alone. The returned reference stays valid after its release,
  // because std::map does not move its nodes on insertion. Normalizing the path makes keys/./a and
  // keys/a share one mutex.
  return (*slots)[{alias, directory.lexically_normal().string()}];
}

std::shared_ptr<const keyring::MlDsa65SoftwareSigner> signer_from_seed(
    std::span<const std::uint8_t> seed, const std::string& alias) {
  return std::make_shared<const keyring::MlDsa65SoftwareSigner>(
      keyring::MlDsa65SoftwareSigner::from_bytes(seed, alias));
}

// Mints the seed of a slot whose storage reported none. The random source's gate must pass first;
// nothing is stored when it or the draw fails.
std::shared_ptr<const keyring::MlDsa65SoftwareSigner> mint_sealed_seed(
    const std::string& alias, const std::filesystem::path& directory) {
  std::unique_ptr<keyring::SecureBlobStorage> storage =
      keyring::create_secure_blob_storage(alias, directory);
  keyring::ensure_rng_healthy();
  crypto::SecretBytes<32> seed;
  // A failed draw is recast as a KeyringError, the type that create_federation_identity catches
  // around the slot.
  try {
    crypto::fill_random(seed.mutable_bytes());
  } catch (const crypto::CryptoError& error) {
    throw keyring::KeyringError::key_generation_failed(
        std::string("RNG health check failed; refusing to mint: ") + error.what());
  }
  // Stored before a signer exists: if the write throws, no identity is built on a seed that would
  // be lost.
  storage->store_blob(kSealedMlDsa65SeedName, seed.bytes());
  return signer_from_seed(seed.bytes(), alias);
}

}  // namespace

// A storage failure passes through unchanged, which lets create_federation_identity recognize a
// missing seed by its kind. A seed that is not 32 bytes long gives an invalid-key error, so it is
// not mistaken for a missing one. The loaded seed bytes are wiped both when signer creation throws
// and on the normal path, before the length error is raised.
SealedMlDsa65Seed load_sealed_mldsa65_seed(std::string_view alias_in,
                                           const std::filesystem::path& directory) {
  std::string alias(alias_in);
  std::shared_ptr<keyring::SecureBlobStorage> storage =
      keyring::create_secure_blob_storage(alias, directory);
  keyring::Bytes seed = storage->load_blob(kSealedMlDsa65SeedName);
  const std::size_t length = seed.size();
  std::shared_ptr<const keyring::MlDsa65SoftwareSigner> signer;
  if (length == 32) {
    try {
      signer = signer_from_seed(seed, alias);
    } catch (...) {
      crypto::secure_wipe(seed.data(), seed.size());
      throw;
    }
  }
  crypto::secure_wipe(seed.data(), seed.size());
  if (!signer) throw wrong_seed_length(length);
  return SealedMlDsa65Seed{std::move(signer), std::move(alias), directory, std::move(storage)};
}

std::shared_ptr<const HardwareRootedSigner> require_ed25519_hardware_key(
    std::string key_id, std::shared_ptr<const keyring::HardwareSigner> hardware,
    std::shared_ptr<const keyring::PqcSigner> ml_dsa_65) {
  // hardware must not be null. The algorithm is read before the pointer is moved into the signer.
  const keyring::ClassicalAlgorithm algorithm = hardware->algorithm();
  if (algorithm != keyring::ClassicalAlgorithm::Ed25519) {
    throw VerifyCoreError::integrity("hardware-rooted federation key must be Ed25519, got " +
                                     std::string(keyring::name(algorithm)));
  }
  return std::make_shared<const HardwareRootedSigner>(std::move(key_id), std::move(hardware),
                                                      std::move(ml_dsa_65));
}

VerifyCoreError key_record_serialize_error(const std::exception& error) {
  return VerifyCoreError::integrity(std::string("serialize key record: ") + error.what());
}

VerifyCoreError fedcode_encode_error(const FedcodeError& error) {
  return VerifyCoreError::integrity(std::string("encode fedcode: ") + error.what());
}

FederationIdentity create_federation_identity(const FederationIdentityConfig& config) {
  // 1. The classical half's public key.
  keyring::Bytes hardware_key;
  try {
    hardware_key = config.hardware->public_key();
  } catch (const keyring::KeyringError& error) {
    hardware_fault(error);
  }
  // The key id and the code both need the raw 32-byte key; a holder answering anything else
  // cannot stand behind a federation identity.
  if (hardware_key.size() != 32) {
    hardware_fault(keyring::KeyringError::invalid_key("Ed25519 public key must be 32 bytes, got " +
                                                      std::to_string(hardware_key.size())));
  }
  // A fixed-extent span requires exactly 32 bytes, which the check above ensures. It points into
  // hardware_key, so that buffer must stay untouched until the fedcode has taken the key further
  // down.
  const std::span<const std::uint8_t, 32> public_key(hardware_key.data(), 32);

  // 2. The key id.
  const std::string key_id = config.fed_key_id
                                 ? *config.fed_key_id
                                 : records::format_key_id(config.label.value_or("id"), public_key);

  // 3. The ML-DSA-65 half from the sealed seed, minted on first use.
  const std::string alias = config.seal_alias.value_or(key_id);
  std::shared_ptr<const keyring::MlDsa65SoftwareSigner> ml_dsa_65;
  try {
    // Held across both load and mint. If it covered just the load, two threads could both find the
    // slot empty and store different seeds.
    std::lock_guard lock(slot_mutex(alias, config.seed_dir));
    try {
      ml_dsa_65 = load_sealed_mldsa65_seed(alias, config.seed_dir).signer;
    } catch (const keyring::KeyringError& error) {
      // Minting follows a missing seed alone. A wrong length or another storage fault is rethrown
      // to the outer handler, so a damaged slot is not quietly given a new key.
      if (error.kind() != keyring::KeyringError::Kind::KeyNotFound) throw;
      ml_dsa_65 = mint_sealed_seed(alias, config.seed_dir);
    }
  } catch (const keyring::KeyringError& error) {
    hardware_fault(error);
  }

  // 4, 5. The hardware-rooted signer, Ed25519 only.
  const std::shared_ptr<const HardwareRootedSigner> signer =
      require_ed25519_hardware_key(key_id, config.hardware, ml_dsa_65);

  // 6. The self key record.
  records::KeyRecord record = build_federation_self_record(
      *signer, config.identity_type, config.valid_from, config.valid_until, config.transport_hints);

  // 7, 8. The commitment to the ML-DSA-65 key.
  if (!record.pubkey_ml_dsa_65_base64) {
    throw VerifyCoreError::integrity(
        "key record carries no pubkey_ml_dsa_65_base64; refusing to mint a fedcode that could "
        "never be admitted (#272)");
  }
  std::vector<std::uint8_t> ml_dsa_65_key;
  try {
    ml_dsa_65_key = base::base64_decode(*record.pubkey_ml_dsa_65_base64);
  } catch (const base::EncodingError& error) {
    throw VerifyCoreError::integrity(std::string("decode pubkey_ml_dsa_65_base64: ") +
                                     error.what());
  }
  // Hashes the raw key bytes, not their base64 text, because admit_pulled_pqc_key compares the
  // commitment with the hash of the raw pulled key.
  const std::string commitment = base::hex_encode(crypto::sha256(ml_dsa_65_key));

  // 9, 10. The unsigned object around the signed key record.
  base::json::Value body;
  try {
    // The record is moved away here, so whatever is needed from it, such as the commitment, has to
    // be taken earlier.
    body = codecs::signed_key_record_value(records::SignedKeyRecord{std::move(record)});
  } catch (const std::exception& error) {
    throw key_record_serialize_error(error);
  }
  // valid_from doubles as the creation time, so no clock is read.
  SignedMrgObject object = new_key_record_object(key_id, config.valid_from, std::move(body));

  // 11. The code, always version 3 (it carries the commitment).
  Fedcode code;
  code.key_id = key_id;
  code.pubkey = base::base64_encode(public_key);
  code.label = config.label;
  code.ml_dsa_65_pubkey_sha256 = commitment;
  // An identity_type other than "node" and "agent" gives a user code.
  code.kind = config.identity_type == "node"    ? FedcodeKind::Node
              : config.identity_type == "agent" ? FedcodeKind::Agent
                                                : FedcodeKind::User;
  std::string display;
  try {
    // Encoding can still fail, for example on a label over 255 bytes. The whole call then throws,
    // but a seed minted above stays stored and is loaded on the next attempt with the same slot.
    display = encode_fedcode(code);
  } catch (const FedcodeError& error) {
    throw fedcode_encode_error(error);
  }
  return FederationIdentity{key_id, std::move(object), std::move(display)};
}

}  // namespace fenra::verify
