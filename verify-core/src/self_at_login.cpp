/*
 * Produces hybrid signatures, an Ed25519 style classical half plus an ML-DSA-65 half, from keys
 * held in memory, behind keyring signers or inside a local signer. The base class builds the
 * public identity and signs canonical JSON on top of the key and signing methods that each signer
 * supplies. The classical signature is made first because the post-quantum half covers the message
 * followed by that signature. Known failures of the underlying signers are turned into integrity
 * errors, so callers can handle one error type for them.
 */
#include "fenra/verify/self_at_login.hpp"

#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/verify/canonical_json.hpp"
#include "fenra/verify/error.hpp"

namespace fenra::verify {

namespace {

// The span points into `text` without copying, so the string behind it must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// m || c: the message the ML-DSA-65 half signs.
std::vector<std::uint8_t> bound_message(std::span<const std::uint8_t> message,
                                        std::span<const std::uint8_t> classical) {
  // The order is part of the signed format. A 100-byte message with a 64-byte Ed25519 signature
  // gives 164 bytes, with no separator or length between the parts.
  std::vector<std::uint8_t> bound;
  bound.reserve(message.size() + classical.size());
  bound.insert(bound.end(), message.begin(), message.end());
  bound.insert(bound.end(), classical.begin(), classical.end());
  return bound;
}

// Being `[[noreturn]]` lets the catch blocks of value-returning methods end with this call and no
// return statement.
[[noreturn]] void hardware_fault(const keyring::KeyringError& error) {
  throw VerifyCoreError::integrity(std::string("hardware signer fault: ") + error.what());
}

}  // namespace

FederationSigner::~FederationSigner() = default;

// Both keys are fetched before anything is encoded, so a signer that cannot supply its ML-DSA-65
// key throws here instead of yielding half an identity.
SignerIdentity FederationSigner::public_identity() const {
  const std::vector<std::uint8_t> ed25519 = public_key();
  const std::vector<std::uint8_t> ml_dsa_65 = pqc_public_key();
  return SignerIdentity{std::string(key_id()), base::base64_encode(ed25519),
                        base::base64_encode(ml_dsa_65)};
}

// Signs the canonical text, not the value as the caller laid it out, so whoever checks the
// signature must canonicalize the returned value again to get the same bytes.
SignedCanonicalValue FederationSigner::sign_canonical_value(base::json::Value value) const {
  const std::string canonical = jcs_canonicalize(value);
  HybridSignaturePair signatures = sign_hybrid(bytes_of(canonical));
  // The value is moved out last, after its canonical text has been made and signed.
  return SignedCanonicalValue{std::move(signatures), std::move(value)};
}

// ---- SoftwareHybridSigner ----

SoftwareHybridSigner::SoftwareHybridSigner(std::string key_id,
                                           std::span<const std::uint8_t, 32> ed25519_seed,
                                           std::span<const std::uint8_t, 32> ml_dsa_65_seed)
    : key_id_(std::move(key_id)),
      ed25519_(std::make_unique<const crypto::Ed25519KeyPair>(
          crypto::ed25519_keypair_from_seed(ed25519_seed))),
      ml_dsa_65_(std::make_unique<const crypto::MlDsa65KeyPair>(
          crypto::mldsa65_keypair_from_seed(ml_dsa_65_seed))) {}

// Defined here, where the key pair types are complete, as the `unique_ptr` members need in order
// to delete them.
SoftwareHybridSigner::~SoftwareHybridSigner() = default;

std::vector<std::uint8_t> SoftwareHybridSigner::public_key() const {
  const auto& key = ed25519_->public_key();
  return {key.begin(), key.end()};
}

std::vector<std::uint8_t> SoftwareHybridSigner::pqc_public_key() const {
  const auto key = ml_dsa_65_->verifying_key();
  return {key.begin(), key.end()};
}

// Signs with Ed25519, then signs the message and that signature with ML-DSA-65. Replacing the
// classical half later therefore breaks the post-quantum half as well. Both schemes are used
// deterministically, so the same keys and message give the same pair.
HybridSignaturePair SoftwareHybridSigner::sign_hybrid(std::span<const std::uint8_t> message) const {
  try {
    const crypto::Ed25519Signature classical = ed25519_->sign(message);
    const std::vector<std::uint8_t> pqc = crypto::mldsa65_sign_deterministic(
        ml_dsa_65_->signing_key(), bound_message(message, classical));
    return HybridSignaturePair{base::base64_encode(classical), base::base64_encode(pqc)};
  } catch (const crypto::CryptoError& error) {
    throw VerifyCoreError::integrity(std::string("hybrid signing failed: ") + error.what());
  }
}

// ---- HardwareRootedSigner ----

HardwareRootedSigner::HardwareRootedSigner(std::string key_id,
                                           std::shared_ptr<const keyring::HardwareSigner> hardware,
                                           std::shared_ptr<const keyring::PqcSigner> pqc)
    : key_id_(std::move(key_id)), hardware_(std::move(hardware)), pqc_(std::move(pqc)) {}

HardwareRootedSigner::~HardwareRootedSigner() = default;

// `hardware_` and `pqc_` are dereferenced without a null check throughout this class, so the
// constructor must be given two live signers.
std::vector<std::uint8_t> HardwareRootedSigner::public_key() const {
  try {
    return hardware_->public_key();
  } catch (const keyring::KeyringError& error) {
    hardware_fault(error);
  }
}

// A fault of the post-quantum signer is reported with the same "hardware signer fault" prefix as
// one of the hardware signer.
std::vector<std::uint8_t> HardwareRootedSigner::pqc_public_key() const {
  try {
    return pqc_->public_key();
  } catch (const keyring::KeyringError& error) {
    hardware_fault(error);
  }
}

HybridSignaturePair HardwareRootedSigner::sign_hybrid(std::span<const std::uint8_t> message) const {
  try {
    const std::vector<std::uint8_t> classical = hardware_->sign(message);
    // Needs the finished classical signature, so the two calls cannot be reordered or run side by
    // side.
    const std::vector<std::uint8_t> pqc = pqc_->sign(bound_message(message, classical));
    return HybridSignaturePair{base::base64_encode(classical), base::base64_encode(pqc)};
  } catch (const keyring::KeyringError& error) {
    hardware_fault(error);
  }
}

// ---- LocalSelfSigner ----

LocalSelfSigner::LocalSelfSigner(std::shared_ptr<const records::LocalSigner> signer)
    : signer_(std::move(signer)) {}

LocalSelfSigner::~LocalSelfSigner() = default;

std::string_view LocalSelfSigner::key_id() const noexcept { return signer_->key_id(); }

std::vector<std::uint8_t> LocalSelfSigner::public_key() const {
  const auto& key = signer_->public_key();
  return {key.begin(), key.end()};
}

// The local signer may have no post-quantum key, which is an error here. A key that exists comes
// as base64 and is decoded, since the base class expects raw bytes and encodes them itself.
std::vector<std::uint8_t> LocalSelfSigner::pqc_public_key() const {
  const std::optional<std::string> key = signer_->local_pqc_public_key_b64();
  if (!key) throw VerifyCoreError::integrity("LocalSelfSigner: no ML-DSA-65 key configured");
  return base::base64_decode(*key);
}

// The local signer makes both halves in one call, so `bound_message` is not used here; this method
// just encodes the two results as base64.
HybridSignaturePair LocalSelfSigner::sign_hybrid(std::span<const std::uint8_t> message) const {
  try {
    const records::HybridSignature signature = signer_->sign_hybrid(message);
    return HybridSignaturePair{base::base64_encode(signature.classical.signature),
                               base::base64_encode(signature.pqc.signature)};
  } catch (const records::LocalSignerError& error) {
    throw VerifyCoreError::integrity(error.what());
  }
}

}  // namespace fenra::verify
