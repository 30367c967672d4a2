#pragma once

// A node's hybrid identity from plain seed files. The seed directory holds
//   "ed25519.seed"    32 raw bytes, the RFC 8032 Ed25519 seed (required);
//   "ml_dsa_65.seed"  32 raw bytes, the FIPS 204 ML-DSA-65 key-generation seed (optional);
// with no header, encoding or trailing newline. The post-quantum key id is the classical key id
// followed by "-pqc". Nothing here creates or rewrites a seed file; the node's set-up code
// writes them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"

namespace fenra::keyring {

struct LocalSeedSigners {
  std::shared_ptr<HardwareSigner> classical;
  // Set exactly when a PQC key id and path were given.
  std::shared_ptr<PqcSigner> pqc;
};

// Reads the Ed25519 seed at `seed_path` (alias `key_id`) and, when both `pqc_key_id` and
// `pqc_key_path` are given, the ML-DSA-65 seed at `pqc_key_path` (seed path recorded, so its
// attestation reads "software-file:<path>"). Giving exactly one of the two is refused before
// any file is read, and so is a path holding a NUL byte (base::check_path). Only a regular file
// is read as a seed (a FIFO or device is refused without blocking: "not a regular file"), and
// at most 33 bytes of it, so a huge file fails at once with the length error giving its size.
// Any failure returns no signer at all, never a half identity. Throws KeyringError:
//   InvalidKey "pqc_key_id and pqc_key_path must both be set or both omitted"
//   InvalidConfiguration "seed_path must not hold a NUL byte: ..." (or pqc_key_path)
//   OperationFailed "reading Ed25519 local seed from <path>: <os error>"
//   InvalidKey "Ed25519 key must be 32 bytes, got N bytes" (after an ERROR log line)
//   and the ML-DSA-65 errors of MlDsa65SoftwareSigner::from_file.
// Blocking file reads on the calling thread; no shared state.
LocalSeedSigners load_local_seed(const std::string& key_id, const std::filesystem::path& seed_path,
                                 const std::optional<std::string>& pqc_key_id,
                                 const std::optional<std::filesystem::path>& pqc_key_path);

struct SeedDirIdentity {
  std::string key_id;
  // A fresh random UUID (version 4) in lower-case hyphenated form, new on every load.
  std::string instance_id;
  std::shared_ptr<HardwareSigner> signer;
  // Set when "ml_dsa_65.seed" exists in the seed directory.
  std::shared_ptr<PqcSigner> pqc_signer;
  base::Instant loaded_at;
};

// A load_local_seed failure inside load_seed_dir_identity: what() is "load_local_seed: "
// followed by the keyring error's display text, which cause() keeps.
class SeedDirIdentityError : public base::Error {
 public:
  explicit SeedDirIdentityError(KeyringError cause);
  const KeyringError& cause() const noexcept { return cause_; }

 private:
  KeyringError cause_;
};

// The identity of a node whose keys are the seed files of `seed_dir`. A missing
// "ml_dsa_65.seed" gives a classical-only identity; a missing "ed25519.seed" is an error.
// Throws SeedDirIdentityError; crypto::CryptoError if the random source refuses the instance
// id.
SeedDirIdentity load_seed_dir_identity(const std::string& key_id,
                                       const std::filesystem::path& seed_dir);

}  // namespace fenra::keyring
