#pragma once

// The walk of an Android hardware key attestation: the leaf certificate a device's key store
// issued for one key, the intermediate certificates above it (the leaf's issuer first) and one
// trust anchor the caller supplies. The walk proves that each certificate is signed by the one
// above it, that the leaf carries the Key Attestation extension (OID 1.3.6.1.4.1.11129.2.1.17),
// that the attested key is exactly the expected one (so an attestation of another key cannot be
// lifted onto a record) and, when asked, that the attestation challenge is the expected one.
//
// The anchor is trusted because it was supplied: its own signature is not checked, and no
// certificate's validity period, basic constraints or key usage is looked at. Bytes after a
// certificate's DER encoding are ignored. Accepted signature algorithms: RSA PKCS #1 v1.5 with
// SHA-1 (the PKCS #1 and the OIW identifiers), SHA-256, SHA-384 or SHA-512; ECDSA with SHA-256 or
// SHA-384 over a P-256 or P-384 key; Ed25519.
//
// Pure over its byte strings: no store, no state, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::records {

// What the KeyDescription says about the key. Security levels: 0 software, 1 trusted
// environment, 2 StrongBox.
struct AndroidKeyAttestationSummary {
  std::uint32_t attestation_version = 0;
  std::uint8_t attestation_security_level = 0;
  std::uint8_t key_mint_security_level = 0;
  bool challenge_checked = false;  // an expected challenge was given, and it matched
  bool operator==(const AndroidKeyAttestationSummary&) const = default;
};

// A refused walk. what() is the display text of the kind:
//   CertificateParse             "certificate did not parse: {detail}" (detail "leaf",
//                                "intermediate" or "root")
//   ChainInvalid                 "attestation chain invalid: {detail}"
//   MissingAttestationExtension  "leaf carries no Android Key Attestation extension"
//   MalformedKeyDescription      "malformed KeyDescription: {detail}"
//   AttestedKeyNotPinned         "attested key is not the pinned key (lifted attestation)"
//   ChallengeMismatch            "attestation challenge mismatch (replay)"
class AndroidKeyAttestationError : public base::Error {
 public:
  enum class Kind {
    CertificateParse,
    ChainInvalid,
    MissingAttestationExtension,
    MalformedKeyDescription,
    AttestedKeyNotPinned,
    ChallengeMismatch,
  };

  AndroidKeyAttestationError(Kind kind, std::string detail = {});

  Kind kind() const noexcept { return kind_; }
  // The label, chain text or KeyDescription text; empty for the kinds that carry none.
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

// The ChainInvalid value for the link at `index` (counted from 0 in the links) whose signature
// check failed with `failure` ("SignatureVerificationError" or "SignatureUnsupportedAlgorithm"):
// "chain link {index} broken: {failure}".
AndroidKeyAttestationError chain_link_broken(std::size_t index, std::string failure);

// The fields of a KeyDescription the walk reads.
struct KeyDescription {
  std::uint32_t attestation_version = 0;  // 0 when negative or wider than 32 bits
  std::uint8_t attestation_security_level = 0;
  std::uint8_t key_mint_security_level = 0;
  std::vector<std::uint8_t> attestation_challenge;
};

// Reads the value octets of the Key Attestation extension: a DER SEQUENCE whose first five
// elements are attestationVersion (INTEGER), attestationSecurityLevel (ENUMERATED),
// keyMintVersion (INTEGER), keyMintSecurityLevel (ENUMERATED) and attestationChallenge (OCTET
// STRING); what follows them is not read. Throws MalformedKeyDescription naming the element that
// failed ("outer SEQUENCE", "attestationVersion", ...), or "unknown attestationSecurityLevel" /
// "unknown keyMintSecurityLevel" for a level other than 0, 1 and 2.
KeyDescription parse_key_description(std::span<const std::uint8_t> value);

// The walk: parse (leaf, links, anchor), each link's parent signature, the extension, the
// KeyDescription, the attested key against `expected_key` byte for byte (an Ed25519 key is its
// 32 raw bytes), then the challenge when one is expected. The first failure is thrown as
// AndroidKeyAttestationError; malformed input of any kind ends there, never in a crash.
AndroidKeyAttestationSummary verify_android_key_attestation_chain(
    std::span<const std::uint8_t> leaf, const std::vector<std::vector<std::uint8_t>>& links,
    std::span<const std::uint8_t> anchor, std::span<const std::uint8_t> expected_key,
    const std::optional<std::vector<std::uint8_t>>& expected_challenge);

}  // namespace fenra::records
