#pragma once

// The typed forms of a key record's `attestation_evidence`: how the key's private half is held.
// The stored JSON value is never rewritten; every check reads it anew through
// parse_attestation_evidence. An object is read as the first of four forms whose required
// fields are all present with their JSON types: the platform form (`platform_attestation` and
// `nonce_captured_at`), the generation attestation (`schema`, `kind`, `key_id`, `created_at`,
// `body`), the Android generation custody and the software test marker. The first two and
// every nested record ignore keys they do not name; the last two admit no other key.
//
// Bytes are JSON arrays of integers 0 to 255; an optional field may be absent or null.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records::custody {

using Bytes = std::vector<std::uint8_t>;

struct AndroidAttestation {
  std::vector<Bytes> key_attestation_chain;
  std::optional<std::string> play_integrity_token;
  bool strongbox_backed = false;
  bool operator==(const AndroidAttestation&) const = default;
};

struct IosAttestation {
  bool secure_enclave = false;
  std::optional<Bytes> app_attest;
  std::optional<Bytes> device_check_token;
  bool operator==(const IosAttestation&) const = default;
};

struct PcrValue {
  std::uint64_t index = 0;
  Bytes digest;
  bool operator==(const PcrValue&) const = default;
};

struct TpmQuoteData {
  Bytes quoted;
  Bytes signature;
  Bytes pcr_selection;
  Bytes qualifying_data;
  std::optional<std::vector<PcrValue>> pcr_values;
  std::uint64_t timestamp = 0;
  bool operator==(const TpmQuoteData&) const = default;
};

struct TpmAttestation {
  std::string tpm_version;
  std::string manufacturer;
  bool discrete = false;  // a discrete TPM, else a firmware TPM
  std::optional<TpmQuoteData> quote;
  std::optional<Bytes> ek_cert;
  std::optional<Bytes> ak_public_key;
  bool operator==(const TpmAttestation&) const = default;
};

struct SoftwareAttestation {
  std::string key_derivation;
  std::string storage;
  std::string security_warning;
  bool operator==(const SoftwareAttestation&) const = default;
};

struct ExternalSecureElementAttestation {
  std::string hardware_class;
  Bytes attestation_cert_der;
  std::vector<Bytes> attestation_chain_der;
  std::optional<std::string> firmware;
  std::optional<std::uint32_t> serial;
  bool fips_certified = false;
  bool touch_always = false;
  bool operator==(const ExternalSecureElementAttestation&) const = default;
};

// Externally tagged: an object of exactly one key, the variant name (case-sensitive).
using PlatformAttestation = std::variant<AndroidAttestation, IosAttestation, TpmAttestation,
                                         SoftwareAttestation, ExternalSecureElementAttestation>;

struct HardwareCustodyEvidence {
  PlatformAttestation platform_attestation;
  base::Instant nonce_captured_at;
  bool operator==(const HardwareCustodyEvidence&) const = default;
};

struct GenerationCustodyEnvelope {
  std::string custody_tier;
  std::string holder_key_id;
  std::string ed25519_public_key_base64;
  std::string mldsa65_public_key_sha256;
  std::string yubikey_piv_attestation_9c_sha256;
  std::vector<std::string> yubikey_attestation_chain_sha256;
  std::string signed_at;  // kept as written; the check reads it as RFC 3339
  bool operator==(const GenerationCustodyEnvelope&) const = default;
};

struct GenerationCustodyBody {
  GenerationCustodyEnvelope signed_envelope;
  std::string ed25519_signature_base64;
  std::string yubikey_piv_attestation_9c_hex;
  std::vector<std::string> yubikey_attestation_chain_hex;
  std::optional<std::string> mldsa65_signature_base64;
  bool operator==(const GenerationCustodyBody&) const = default;
};

// A signed object; its `signatures` member, if any, is not read here.
struct GenerationCustodyAttestation {
  std::string schema;
  std::string kind;
  std::string key_id;
  std::string created_at;
  GenerationCustodyBody body;
  bool operator==(const GenerationCustodyAttestation&) const = default;
};

// `challenge_policy` has one value, "generation_only": no live challenge is expected.
struct AndroidGenerationCustody {
  std::string android_key_attestation_leaf_hex;
  std::vector<std::string> android_key_attestation_chain_hex;
  bool operator==(const AndroidGenerationCustody&) const = default;
};

// `tier` has one value, "SoftwareOnly_TEST".
struct SoftwareOnlyTestMarker {
  bool test_anchor = false;
  bool operator==(const SoftwareOnlyTestMarker&) const = default;
};

using AttestationEvidence = std::variant<HardwareCustodyEvidence, GenerationCustodyAttestation,
                                         AndroidGenerationCustody, SoftwareOnlyTestMarker>;

// A value that fits no form. Why each form failed is not told.
class EvidenceReadError : public base::Error {
 public:
  EvidenceReadError();
};

AttestationEvidence parse_attestation_evidence(const base::json::Value& value);

}  // namespace fenra::records::custody
