#pragma once

// FIPS custody of an accord holder's key. In the canonical mode of the co-scrub quorum a holder
// counts only when its own key record proves that its key lives in FIPS-certified hardware whose
// touch policy is "always": its `attestation_evidence` is a signed object carrying the holder's
// custody attestation of a hardware token (a PIV slot 9c attestation certificate and the chain
// above it, beginning with the token's slot f9 certificate), which must lead to the custody root
// the quorum was given.
//
// The custody root is a build input (custody_root.pem in the genesis document directory; the
// development federation carries a development root there). A build without one refuses every
// holder, saying why; callers that hold a root of their own pass it explicitly.
//
// Pure functions of their arguments (certificates are parsed with OpenSSL's X.509 layer); any
// thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::accord {

// The signed-object envelope of a custody attestation.
struct SignedMrgObject {
  std::string schema;
  std::string kind;
  std::string key_id;
  std::string created_at;
  base::json::Value body;
  // Envelope signatures, read but not judged here.
  std::optional<std::string> signature_ed25519;
  std::optional<std::string> signature_ml_dsa_65;
};

// Reads an object (members in any order, unknown ones ignored, none twice) or an array of five
// or six values in member order. The text names the defect when it cannot be read.
std::variant<SignedMrgObject, std::string> read_signed_mrg_object(const base::json::Value& value);

struct CustodyVerdict {
  std::string hardware_class;  // "ExternalSecureElement" for a token attestation
  std::string custody_tier;
  std::string firmware;  // "major.minor.patch", empty when the certificate names none
  std::optional<std::uint64_t> serial;
  bool fips_certified = false;  // extension 1.3.6.1.4.1.41482.3.10 on the slot f9 certificate
  bool touch_always = false;    // touch policy of extension 1.3.6.1.4.1.41482.3.8 on slot 9c
};

// Verifies `object` as the custody attestation of `holder` against `root_der`: kind, the signed
// envelope naming the holder's keys, the holder's bound hybrid signature over the envelope's
// RFC 8785 bytes, the portable_2fa tier, the certificates against their signed SHA-256
// commitments, and each certificate signed by the next one up to the root. The text says what
// failed.
std::variant<CustodyVerdict, std::string> verify_accord_custody_attestation(
    const SignedMrgObject& object, const records::ThresholdMember& holder,
    std::span<const std::uint8_t> root_der);

// The custody test of one key record, refusal texts in the order they are tried.
std::variant<CustodyVerdict, std::string> check_fips_custody(
    const records::KeyRecord& record, std::span<const std::uint8_t> custody_root);

// The DER of the custody root built into the node; empty when the build carries none (or its
// text is not one PEM certificate). Decoded once, on first use. A ScopedAccordSeed with a
// custody root stands that root in for its lifetime.
std::span<const std::uint8_t> custody_attestation_root_der() noexcept;

// The custody test a key write applies to an accord-holder record: its evidence must pass
// check_fips_custody against the built-in custody root. Throws what records::check_key_custody
// throws, the refusal carrying check_fips_custody's text.
void check_holder_custody(const records::KeyRecord& record);

// Walks a hardware token's platform attestation to `root_der` and binds it to `ed25519_key`:
// the slot 9c certificate `cert_der` signed by the first certificate of `chain_der` (the slot
// f9 device certificate), each chain certificate by the next, the last by the root; the attested
// key is Ed25519 and equal to `ed25519_key`; the f9 certificate carries the FIPS extension and
// the 9c certificate the touch policy "always". Nothing when it holds, else what failed.
std::optional<std::string> verify_external_secure_element_chain(
    std::span<const std::uint8_t> cert_der,
    const std::vector<std::vector<std::uint8_t>>& chain_der,
    std::span<const std::uint8_t> root_der, std::span<const std::uint8_t, 32> ed25519_key);

}  // namespace fenra::federation::accord
