#pragma once

// The one interface through which a subject signs what it issues about itself: FederationSigner.
// Every signature it makes is a bound hybrid signature of a message m:
//   c = Ed25519(m)                       64 bytes
//   p = ML-DSA-65(m || c)                3,309 bytes, FIPS 204 deterministic, empty context
// returned as (base64(c), base64(p)), standard alphabet with padding. Neither half is optional;
// a verifier checks Ed25519 over m and ML-DSA-65 over m || c, and a pair with one bad half is
// invalid.
//
// Signers are immutable once built and shared (std::shared_ptr<const FederationSigner>); every
// operation is const and safe from several threads at once. The key operations may wait on a
// key holder (a hardware token waiting for a touch): they block the calling thread, so async
// code runs them on the runtime's blocking pool. Failures are thrown as VerifyCoreError; a
// failed operation hands back nothing partial.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::crypto {
class Ed25519KeyPair;
class MlDsa65KeyPair;
}  // namespace fenra::crypto

namespace fenra::keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace fenra::keyring

namespace fenra::records {
class LocalSigner;
}

namespace fenra::verify {

// The two halves of a bound hybrid signature, each in standard padded base64.
struct HybridSignaturePair {
  std::string ed25519;    // 88 characters
  std::string ml_dsa_65;  // 4,412 characters
  bool operator==(const HybridSignaturePair&) const = default;
};

// A signer's public side: its key id and both public keys in standard padded base64.
struct SignerIdentity {
  std::string key_id;
  std::string pubkey_ed25519_base64;    // 44 characters
  std::string pubkey_ml_dsa_65_base64;  // 2,604 characters
  bool operator==(const SignerIdentity&) const = default;
};

// A value together with the signature pair over its canonical bytes.
struct SignedCanonicalValue {
  HybridSignaturePair signatures;
  base::json::Value value;
};

class FederationSigner {
 public:
  virtual ~FederationSigner();

  // Valid as long as the signer.
  virtual std::string_view key_id() const noexcept = 0;
  // The Ed25519 public key as the key holder reports it (32 bytes for every signer built here).
  virtual std::vector<std::uint8_t> public_key() const = 0;
  // The 1,952-byte ML-DSA-65 public key.
  virtual std::vector<std::uint8_t> pqc_public_key() const = 0;
  // The bound hybrid signature of `message`; Ed25519 strictly first.
  virtual HybridSignaturePair sign_hybrid(std::span<const std::uint8_t> message) const = 0;

  // Both public keys (the ML-DSA-65 key is not asked for when the Ed25519 key fails); the first
  // error is thrown unchanged.
  SignerIdentity public_identity() const;
  // Signs the RFC 8785 bytes of `value` and hands the value back unchanged. A value without
  // canonical bytes throws the canonicalizer's IntegrityError and signs nothing.
  SignedCanonicalValue sign_canonical_value(base::json::Value value) const;
};

// Both keys in memory, from the two 32-byte seeds of a software-held identity.
class SoftwareHybridSigner final : public FederationSigner {
 public:
  SoftwareHybridSigner(std::string key_id, std::span<const std::uint8_t, 32> ed25519_seed,
                       std::span<const std::uint8_t, 32> ml_dsa_65_seed);
  ~SoftwareHybridSigner() override;

  std::string_view key_id() const noexcept override { return key_id_; }
  std::vector<std::uint8_t> public_key() const override;
  std::vector<std::uint8_t> pqc_public_key() const override;
  // A failing primitive: IntegrityError "hybrid signing failed: {crypto error}".
  HybridSignaturePair sign_hybrid(std::span<const std::uint8_t> message) const override;

 private:
  std::string key_id_;
  std::unique_ptr<const crypto::Ed25519KeyPair> ed25519_;
  std::unique_ptr<const crypto::MlDsa65KeyPair> ml_dsa_65_;
};

// The Ed25519 half in a HardwareSigner (possibly a token), the ML-DSA-65 half in a PqcSigner.
// Built by the federation identity, which refuses a hardware key that is not Ed25519. Every
// KeyringError of either holder becomes IntegrityError "hardware signer fault: {keyring error}".
class HardwareRootedSigner final : public FederationSigner {
 public:
  HardwareRootedSigner(std::string key_id, std::shared_ptr<const keyring::HardwareSigner> hardware,
                       std::shared_ptr<const keyring::PqcSigner> pqc);
  ~HardwareRootedSigner() override;

  std::string_view key_id() const noexcept override { return key_id_; }
  std::vector<std::uint8_t> public_key() const override;
  std::vector<std::uint8_t> pqc_public_key() const override;
  // The classical signature is bound as the hardware returned it; its length is not checked.
  HybridSignaturePair sign_hybrid(std::span<const std::uint8_t> message) const override;

  const std::shared_ptr<const keyring::HardwareSigner>& hardware() const noexcept {
    return hardware_;
  }

 private:
  std::string key_id_;
  std::shared_ptr<const keyring::HardwareSigner> hardware_;
  std::shared_ptr<const keyring::PqcSigner> pqc_;
};

// The persistence engine's signer seen through this interface. Without an ML-DSA-65 key,
// pqc_public_key (and so public_identity) throws IntegrityError "LocalSelfSigner: no ML-DSA-65
// key configured"; a failure of the local signer is an IntegrityError carrying its text.
class LocalSelfSigner final : public FederationSigner {
 public:
  explicit LocalSelfSigner(std::shared_ptr<const records::LocalSigner> signer);
  ~LocalSelfSigner() override;

  std::string_view key_id() const noexcept override;
  std::vector<std::uint8_t> public_key() const override;
  std::vector<std::uint8_t> pqc_public_key() const override;
  HybridSignaturePair sign_hybrid(std::span<const std::uint8_t> message) const override;

 private:
  std::shared_ptr<const records::LocalSigner> signer_;
};

}  // namespace fenra::verify
