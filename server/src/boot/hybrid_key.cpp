/*
 * Loads or creates the node's two signing keys, Ed25519 and ML-DSA-65, and registers the node's
 * own key record in the federation directory. The Ed25519 seed lives in sealed blob storage and
 * the ML-DSA-65 seed in a key file. For both, an existing seed is adopted and a new one is minted
 * only when none is found, after the random generator's health check. The signers are handed out
 * as shared, immutable objects. Most failures are rethrown as NodeError with the step that failed.
 */
#include "boot/hybrid_key.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/key_file.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/server/error.hpp"
#include "fenra/verify/federation_self_record.hpp"
#include "fenra/verify/self_at_login.hpp"

namespace fenra::server::boot {

namespace {

namespace fs = std::filesystem;

// Takes the seed by value so that it can wipe its own buffer: once after the signer has been
// built, and also when the length is wrong. The length is read before the wipe because the error
// message needs it.
std::shared_ptr<const keyring::HardwareSigner> signer_of(keyring::Bytes seed,
                                                         const std::string& alias) {
  if (seed.size() != 32) {
    const std::size_t got = seed.size();
    crypto::secure_wipe(seed.data(), seed.size());
    throw NodeError("sealed Ed25519 seed must be 32 bytes, got " + std::to_string(got));
  }
  auto signer = std::make_shared<const keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(
          std::span<const std::uint8_t, 32>(seed.data(), 32), alias));
  crypto::secure_wipe(seed.data(), seed.size());
  return signer;
}

// RFC 3339 in UTC with the offset written "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string valid_from_now() { return base::format_rfc3339_offset(base::Instant::now()); }

}  // namespace

// Never mints: a missing seed surfaces as the storage's own error. store_ed25519_seed is the
// variant that creates one.
std::shared_ptr<const keyring::HardwareSigner> load_sealed_ed25519_seed(const std::string& alias,
                                                                        const fs::path& directory) {
  keyring::SoftwareSecureBlobStorage storage(alias, directory);
  return signer_of(storage.load_blob(kSealedEd25519SeedName), alias);
}

std::shared_ptr<const keyring::HardwareSigner> store_ed25519_seed(const std::string& alias,
                                                                  const fs::path& directory) {
  keyring::SoftwareSecureBlobStorage storage(alias, directory);
  keyring::Bytes seed;
  try {
    seed = storage.load_blob(kSealedEd25519SeedName);
  } catch (const keyring::KeyringError& e) {
    // Minting is allowed for KeyNotFound alone. Any other storage error is rethrown, since
    // treating an unreadable seed as absent would replace the node's identity.
    if (e.kind() != keyring::KeyringError::Kind::KeyNotFound) throw;
    keyring::ensure_rng_healthy();
    crypto::SecretBytes<32> fresh;
    crypto::fill_random(fresh.mutable_bytes());
    storage.store_blob(kSealedEd25519SeedName, fresh.bytes());
    // The seed is read back from storage instead of being taken from memory, so the signer uses
    // what a later start will load.
    seed = storage.load_blob(kSealedEd25519SeedName);
  }
  return signer_of(std::move(seed), alias);
}

// Opens the seed file if there is one and otherwise mints a seed and creates the file. Two
// processes may start together: the loser of the exclusive create adopts the winner's file, so
// both end up with the same key. `what` serves the error messages alone.
std::shared_ptr<const keyring::MlDsa65SoftwareSigner> open_or_mint_ml_dsa_seed(
    const fs::path& path, const std::string& pqc_alias, std::string_view what) {
  const std::string label(what);
  std::error_code ec;
  // Any failure to test for the file counts as "does not exist"; the exclusive create below
  // then refuses to replace whatever is there.
  if (fs::exists(fs::symlink_status(path, ec)) && !ec) {
    try {
      return std::make_shared<const keyring::MlDsa65SoftwareSigner>(
          keyring::MlDsa65SoftwareSigner::from_file(path, pqc_alias));
    } catch (const std::exception& e) {
      throw NodeError::context("adopt " + label + " ML-DSA-65 seed", e);
    }
  }
  crypto::SecretBytes<32> seed;
  try {
    keyring::ensure_rng_healthy();
    crypto::fill_random(seed.mutable_bytes());
  } catch (const std::exception& e) {
    throw NodeError::context("mint " + label + " ML-DSA-65 seed", e);
  }
  // Written whole to a temporary file and moved onto the name: a crash leaves no partial seed.
  const std::error_code write_ec = keyring::create_key_file(path, seed.bytes());
  if (write_ec == std::errc::file_exists) {
    // Another writer got there first: its seed is the key.
    try {
      return std::make_shared<const keyring::MlDsa65SoftwareSigner>(
          keyring::MlDsa65SoftwareSigner::from_file(path, pqc_alias));
    } catch (const std::exception& e) {
      throw NodeError::context("adopt " + label + " ML-DSA-65 seed", e);
    }
  }
  if (write_ec) throw NodeError::context("write " + path.string(), std::system_error(write_ec));
  // chmod is repeated only while a signal interrupts it.
  while (::chmod(path.c_str(), 0600) != 0 && errno == EINTR) {
  }
  try {
    return std::make_shared<const keyring::MlDsa65SoftwareSigner>(
        keyring::MlDsa65SoftwareSigner::from_bytes(seed.bytes(), pqc_alias));
  } catch (const std::exception& e) {
    throw NodeError::context("load minted " + label + " ML-DSA-65 seed", e);
  }
}

// Builds a fresh self record, proves it and stores it. A Conflict from the directory is not an
// error: the result is then marked kAlreadyRegistered, which makes the call repeatable at every
// start.
RegisteredKey register_self_key_record(const federation::FederationDirectory& directory,
                                       const verify::FederationSigner& identity,
                                       const std::string& identity_type, std::string_view what) {
  const std::string label(what);
  records::SignedKeyRecord signed_record;
  try {
    signed_record.record = verify::build_federation_self_record(identity, identity_type,
                                                                valid_from_now(), std::nullopt, {});
  } catch (const std::exception& e) {
    throw NodeError::context("produce " + label + " self key record", e);
  }
  RegisteredKey out;
  // The id and the JSON are filled in before the write, so the caller gets them in the conflict
  // case too; the JSON is the record built by this call.
  out.key_id = signed_record.record.key_id;
  out.record_json = codecs::write_signed_key_record(signed_record);
  try {
    // The whole proof, both halves, before the write: nothing is stored for a refused record.
    records::verify_key_registration(directory, signed_record.record);
    directory.put_public_key(signed_record);
  } catch (const records::FederationError& e) {
    // Any other kind of federation error stops the registration and is reported with the label and
    // the key id.
    if (e.kind() != records::FederationError::Kind::Conflict) {
      throw NodeError("register " + label + " key " + out.key_id, {e.what()});
    }
    out.outcome = Registration::kAlreadyRegistered;
  }
  return out;
}

}  // namespace fenra::server::boot
