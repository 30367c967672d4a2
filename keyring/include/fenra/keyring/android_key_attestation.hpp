#pragma once

// The walk of an Android key attestation: the certificate chain a device's keystore issues for
// a key it generated, from the leaf (whose subject key is the generated key and which carries
// the Key Attestation extension, OID 1.3.6.1.4.1.11129.2.1.17) up to one pinned anchor. The walk
// verifies the chain to the anchor (the anchor need not be self-signed; it is trusted as given),
// reads the extension's KeyDescription, and requires the leaf's key to be the pinned Ed25519
// key, so that an attestation of some other key cannot be lifted onto a record.
//
// Only the outer KeyDescription is read: its security level and challenge. The authorization
// lists are not interpreted, and no revocation status is consulted (this node has no network
// path to a status list). Certificate validity periods are checked at the current time.
//
// Pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

// The attestationSecurityLevel of the KeyDescription: Software (0), TrustedEnvironment (1),
// StrongBox (2).
enum class AndroidSecurityLevel { Software, TrustedEnvironment, StrongBox };

// A refused walk. what() is one of "certificate did not parse: {error}", "attestation chain
// invalid: {error}", "leaf carries no Android Key Attestation extension", "malformed
// KeyDescription: {error}", "attested key is not the pinned key (lifted attestation)",
// "attestation challenge mismatch (replay)".
class AndroidAttestationError : public base::Error {
 public:
  using base::Error::Error;
};

// `chain_der` holds the certificates above the leaf, leaf-side first. With an expected
// challenge, the KeyDescription's attestationChallenge must equal it byte for byte. Throws
// AndroidAttestationError.
AndroidSecurityLevel verify_android_key_attestation(
    std::span<const std::uint8_t> leaf_der, const std::vector<Bytes>& chain_der,
    std::span<const std::uint8_t> anchor_der, const std::array<std::uint8_t, 32>& pinned_ed25519,
    const std::optional<Bytes>& expected_challenge);

}  // namespace fenra::keyring
