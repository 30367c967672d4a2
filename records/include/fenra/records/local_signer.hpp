#pragma once

// The node's own signing identity: one Ed25519 key, held in software (from a 32-byte seed file)
// or by a HardwareSigner, and optionally one ML-DSA-65 key held by a PqcSigner. Every
// federation-tier record this node authors is signed by sign_hybrid.
//
// Immutable after construction and shared by reference count; safe to use from any thread
// without a lock. The operations that reach a hardware or post-quantum signer block the
// calling thread (async callers run them on the blocking pool); the software key signs inline.
// Every failure throws LocalSignerError.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/records/hybrid_signature.hpp"

namespace fenra::keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace fenra::keyring

namespace fenra::records {

class LocalSignerError : public base::Error {
 public:
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t {
    SeedRead,
    SeedLength,
    PqcConfigInconsistent,
    PqcSeedLoad,
    PqcNotConfigured,
    PqcSign,
    ClassicalSign,
    SelfEncRequiresSoftwareSeed,
  };

  // "seed read ({path}): {source}"
  static LocalSignerError seed_read(std::string path, std::string source);
  // "seed wrong length: got {got} bytes from {path}, expected 32"
  static LocalSignerError seed_length(std::string path, std::size_t got);
  static LocalSignerError pqc_config_inconsistent();
  // "ML-DSA-65 local seed load ({path}): {detail}"
  static LocalSignerError pqc_seed_load(std::string path, std::string detail);
  static LocalSignerError pqc_not_configured();
  // "PQC sign: {text}"
  static LocalSignerError pqc_sign(std::string text);
  // "classical (Ed25519) sign: {text}"
  static LocalSignerError classical_sign(std::string text);
  // Raised by the self-encryption key derivation for a hardware-held identity.
  static LocalSignerError self_enc_requires_software_seed();

  Kind kind() const noexcept { return kind_; }
  // SeedRead, SeedLength, PqcSeedLoad: the path's display text; empty otherwise.
  const std::string& path() const noexcept { return path_; }
  // SeedRead: the I/O error; PqcSeedLoad: the detail; PqcSign, ClassicalSign: the text.
  const std::string& text() const noexcept { return text_; }
  // SeedLength: the byte count read.
  std::size_t got() const noexcept { return got_; }

  // `SeedRead { path: "...", source: "..." }`, `PqcSign("...")`, `PqcNotConfigured`, ...
  std::string debug_string() const;
  static const char* kind_name(Kind kind) noexcept;

 private:
  LocalSignerError(Kind kind, std::string display);

  Kind kind_;
  std::string path_;
  std::string text_;
  std::size_t got_ = 0;
};

// The error of the engine's hybrid signing and of federation_key_id_of.
class EngineSignError : public base::Error {
 public:
  enum class Kind : std::uint8_t { LocalSignerUnavailable, LocalSigner };

  // The engine was built without a LocalSigner.
  static EngineSignError local_signer_unavailable();
  // Carries `inner`; the display text is inner's, unchanged.
  static EngineSignError local_signer(LocalSignerError inner);

  Kind kind() const noexcept { return kind_; }
  // Present exactly for Kind::LocalSigner.
  const std::optional<LocalSignerError>& inner() const noexcept { return inner_; }
  // `LocalSignerUnavailable` or `LocalSigner(<inner debug form>)`.
  std::string debug_string() const;

 private:
  EngineSignError(Kind kind, std::string display, std::optional<LocalSignerError> inner);

  Kind kind_;
  std::optional<LocalSignerError> inner_;
};

// The public halves of the self-encryption keys derived from a software Ed25519 seed.
struct SelfEncPublicKeys {
  std::array<std::uint8_t, 32> x25519;
  std::vector<std::uint8_t> ml_kem_768;  // the 1184-byte encapsulation key
};

class LocalSigner {
 public:
  ~LocalSigner();
  LocalSigner(const LocalSigner&) = delete;
  LocalSigner& operator=(const LocalSigner&) = delete;

  // A software identity from the 32-byte Ed25519 seed at `key_path`, plus an ML-DSA-65
  // identity from the 32-byte seed at `pqc_key_path` when both pqc arguments are given (giving
  // only one of them is refused before any file is read, and so is a path holding a NUL byte:
  // base::PathRuleError). Only regular files are read, at most 33 bytes of each, so a FIFO
  // never blocks and a huge file fails by its length at once. Seed bytes are wiped once the
  // keys are built, on success and on failure.
  static std::shared_ptr<const LocalSigner> load(
      std::string key_id, const std::filesystem::path& key_path,
      std::optional<std::string> pqc_key_id,
      const std::optional<std::filesystem::path>& pqc_key_path);

  // A hardware-custodied identity; reads the signer's public key once, here. `pqc_signer` may
  // be null (no post-quantum key), with or without a `pqc_key_id`.
  static std::shared_ptr<const LocalSigner> from_hardware(
      std::string key_id, std::optional<std::string> pqc_key_id,
      std::shared_ptr<const keyring::HardwareSigner> hardware,
      std::shared_ptr<const keyring::PqcSigner> pqc_signer);

  // The Ed25519 signature of `message`, by whichever key holds it.
  crypto::Ed25519Signature sign_classical(std::span<const std::uint8_t> message) const;
  // The same for a software key only; a hardware key is refused without contacting it.
  crypto::Ed25519Signature sign_ed25519(std::span<const std::uint8_t> message) const;
  // The hybrid rule: Ed25519 over `message`, then ML-DSA-65 over `message` followed by the 64
  // bytes of that signature. Refused, with nothing signed, when no post-quantum key is set.
  HybridSignature sign_hybrid(std::span<const std::uint8_t> message) const;
  // The raw ML-DSA-65 signature over exactly `message`, with no binding.
  std::vector<std::uint8_t> sign_pqc(std::span<const std::uint8_t> message) const;
  // The ML-DSA-65 public key in standard padded base64; nothing without a post-quantum key.
  std::optional<std::string> local_pqc_public_key_b64() const;
  // The self-encryption keys' public halves, derived from the Ed25519 seed by
  // crypto::derive_self_enc_keys: the same on every call and restart, so whatever is sealed to
  // them this identity can open. The derived secrets are wiped before returning. A hardware-held
  // key has no seed to derive from: LocalSignerError::self_enc_requires_software_seed; an
  // ML-KEM failure is pqc_seed_load("<derived>", "ML-KEM-768 self-enc derivation: {error}").
  SelfEncPublicKeys self_enc_public_keys() const;

  const std::string& key_id() const noexcept { return key_id_; }
  const std::optional<std::string>& pqc_key_id() const noexcept { return pqc_key_id_; }
  // The cached key for a hardware-held identity.
  const crypto::Ed25519PublicKey& public_key() const noexcept;
  bool is_hardware() const noexcept;
  // The ML-DSA-65 signer itself, for whoever signs through it apart from sign_pqc; null without
  // a post-quantum key.
  const std::shared_ptr<const keyring::PqcSigner>& pqc_signer() const noexcept {
    return pqc_signer_;
  }

 private:
  struct Software {
    crypto::Ed25519KeyPair key;
  };
  struct Hardware {
    crypto::Ed25519PublicKey public_key;
    std::shared_ptr<const keyring::HardwareSigner> signer;
  };
  using ClassicalKey = std::variant<Software, Hardware>;

  LocalSigner(std::string key_id, std::optional<std::string> pqc_key_id, ClassicalKey classical,
              std::shared_ptr<const keyring::PqcSigner> pqc_signer);

  std::string key_id_;
  std::optional<std::string> pqc_key_id_;
  ClassicalKey classical_;
  std::shared_ptr<const keyring::PqcSigner> pqc_signer_;  // null: no post-quantum key
};

// The federation key id of `signer`'s Ed25519 key under its key label (see format_key_id).
// Throws EngineSignError of kind LocalSigner carrying ClassicalSign when the key cannot be read
// or is not 32 bytes.
std::string federation_key_id_of(const std::shared_ptr<const keyring::HardwareSigner>& signer);

}  // namespace fenra::records
