#pragma once

// The evidence a signer gives about where its key lives. Other modules store it as key
// attestation evidence; byte fields hold the producer's encodings unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

// Android key attestation. Nothing in this system produces it.
struct AndroidAttestation {
  // The key attestation certificate chain, leaf first, each certificate DER.
  std::vector<Bytes> key_attestation_chain;
  std::optional<std::string> play_integrity_token;
  bool strongbox_backed = false;
  bool operator==(const AndroidAttestation&) const = default;
};

// Apple platforms; produced by the Secure Enclave signer.
struct IosAttestation {
  bool secure_enclave = false;
  std::optional<Bytes> app_attest;
  std::optional<std::string> device_check_token;
  bool operator==(const IosAttestation&) const = default;
};

// A TPM quote over a nonce, signed inside the TPM by the attestation key.
struct TpmQuoteData {
  Bytes quoted;     // the TPMS_ATTEST structure the attestation key signed
  Bytes signature;  // the attestation key's signature over `quoted`
  Bytes pcr_selection;
  Bytes qualifying_data;  // the nonce the quote was asked for
  std::optional<Bytes> pcr_values;
  std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch when the quote was assembled
  bool operator==(const TpmQuoteData&) const = default;
};

// Produced by the TPM plug-in signer; without a quote when the TPM could not give one.
struct TpmAttestation {
  std::string tpm_version;
  std::string manufacturer;
  bool discrete = false;
  std::optional<TpmQuoteData> quote;
  std::optional<Bytes> ek_cert;
  std::optional<Bytes> ak_public_key;
  bool operator==(const TpmAttestation&) const = default;
};

// Produced by the software signers: how the key came to be, where it is kept and the warning
// that nothing binds it to hardware.
struct SoftwareAttestation {
  std::string key_derivation;
  std::string storage;
  std::string security_warning;
  bool operator==(const SoftwareAttestation&) const = default;
};

// An external secure element (HSM token, security key). Nothing in this system produces it.
struct ExternalSecureElementAttestation {
  std::string hardware_class;
  Bytes attestation_cert_der;
  std::vector<Bytes> attestation_chain_der;
  std::string serial;
  bool fips_certified = false;
  bool touch_always = false;
  bool operator==(const ExternalSecureElementAttestation&) const = default;
};

// Variants in this order: Android, Ios, Tpm, Software, ExternalSecureElement.
using PlatformAttestation = std::variant<AndroidAttestation, IosAttestation, TpmAttestation,
                                         SoftwareAttestation, ExternalSecureElementAttestation>;

}  // namespace fenra::keyring
