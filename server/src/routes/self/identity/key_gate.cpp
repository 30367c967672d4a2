/*
 * Tests the hardware custody evidence in a key record and lets the key into the directory only
 * when nothing objects. The check applies a structural policy first, then branches on the kind of
 * evidence: a software test marker, an attestation made at key generation, or an external secure
 * element's certificate chain. Registration runs that check, then verifies the record's own proof,
 * then writes. Refusals are exceptions, so whichever step throws keeps the later ones from
 * running.
 */
#include "routes/self/identity/key_gate.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/custody_evidence.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::server::routes::self::identity {
namespace {

constexpr std::string_view kTarget = "fenra_server::hardware_attestation";

// Never returns, so code after a call may rely on the condition that was tested, such as `bound`
// holding a key.
[[noreturn]] void refuse(std::string text) {
  throw records::FederationError(
      records::FederationError::Payload(records::federation_error::InvalidArgument{std::move(text)}));
}

// The default evidence policy narrowed to the one class a verified external secure element
// earns: every other platform class and every Android generation chain is refused by the
// structural check already.
records::HardwareAttestationPolicy narrowed_policy(std::span<const std::uint8_t> root_der) {
  // The hardware types and custody tiers are assigned, which replaces any default lists instead of
  // adding to them. The nonce limit of 86400 seconds is 24 hours. The root is copied, so the
  // policy does not depend on the caller's buffer; fields not set here keep their defaults.
  records::HardwareAttestationPolicy policy;
  policy.accepted_hardware_types = {keyring::HardwareType::ExternalSecureElement};
  policy.max_nonce_age = std::chrono::seconds(86400);
  policy.accepted_custody_tiers = {"portable_2fa"};
  policy.yubico_root_der.assign(root_der.begin(), root_der.end());
  return policy;
}

// Turns both a base64 error and a wrong length into an empty result, and writes the cause only
// when `why` is given. A key of 31 bytes reports "decoded to 31 bytes, not 32".
std::optional<std::array<std::uint8_t, 32>> ed25519_of(const records::KeyRecord& record,
                                                       std::string* why = nullptr) {
  try {
    const auto bytes = base::base64_decode(record.pubkey_ed25519_base64);
    if (bytes.size() != 32) {
      if (why) *why = "decoded to " + std::to_string(bytes.size()) + " bytes, not 32";
      return std::nullopt;
    }
    // The array has room for exactly 32 bytes, so the copy depends on the length test above it.
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  } catch (const std::exception& error) {
    if (why) *why = error.what();
    return std::nullopt;
  }
}

// Called only after a certificate check has succeeded. The software test marker returns without
// reaching it, so this log line stands for a proven hardware claim.
void admitted(const records::KeyRecord& record) {
  base::log::info(kTarget,
                  "VR 4.2.2.1: hardware-class claim ADMITTED \u2014 attestation chain verified to a "
                  "pinned root and bound to this record's Ed25519 key",
                  {{"key_id", record.key_id},
                   {"identity_type", record.identity_type},
                   {"hardware_class", "ExternalSecureElement"}});
}

}  // namespace

void check_hardware_class_claim(const records::KeyRecord& record, const base::Instant& now,
                                std::span<const std::uint8_t> root_der) {
  // Absent evidence and a JSON null both count as making no claim, and return before the key is
  // even decoded.
  if (!record.attestation_evidence || record.attestation_evidence->is_null()) return;
  // An undecodable key is not refused at this point; the empty optional goes to the structural
  // check as it is. The secure element branch decodes again to obtain the cause for its message.
  const auto key = ed25519_of(record);
  // Structure under the narrowed policy, and a platform nonce no older than a day.
  narrowed_policy(root_der).check(record.key_id, key, record.attestation_evidence, now);
  const auto evidence = records::custody::parse_attestation_evidence(*record.attestation_evidence);

  // The marker passes but earns nothing: it is logged as a warning and leaves before `admitted`.
  if (std::holds_alternative<records::custody::SoftwareOnlyTestMarker>(evidence)) {
    base::log::warn(kTarget,
                    "SoftwareOnly_TEST custody marker admitted (test anchor armed) \u2014 reporting "
                    "                 SoftwareUnattested, NOT a hardware class. This MUST NOT "
                    "appear in production.",
                    {{"key_id", record.key_id}, {"identity_type", record.identity_type}});
    return;
  }
  if (std::holds_alternative<records::custody::GenerationCustodyAttestation>(evidence)) {
    const std::string head = "hardware_class claim for " + record.key_id + " REFUSED (VR 4.2.2.1): ";
    auto object = fenra::federation::accord::read_signed_mrg_object(*record.attestation_evidence);
    if (const auto* error = std::get_if<std::string>(&object)) {
      refuse(head + "its GenerationCustody evidence is not a well-formed signed MRG object: " +
             *error);
    }
    // The holder is built from the record being registered, not from anything the evidence says
    // about itself, so the attestation is checked against the very keys that would be stored.
    const records::ThresholdMember holder{record.key_id, std::nullopt,
                                          record.pubkey_ed25519_base64,
                                          record.pubkey_ml_dsa_65_base64};
    auto verdict = fenra::federation::accord::verify_accord_custody_attestation(
        std::get<fenra::federation::accord::SignedMrgObject>(object), holder, root_der);
    // Collects the first cause that applies. The string alternative must be tested first, because
    // the later branches read the `CustodyVerdict` and `std::get` would throw on a string. A token
    // lacking both FIPS certification and the touch policy reports only the FIPS cause.
    std::string error;
    if (const auto* cause = std::get_if<std::string>(&verdict)) {
      error = *cause;
    } else if (!std::get<fenra::federation::accord::CustodyVerdict>(verdict).fips_certified) {
      error = "the token is not FIPS-certified (no 1.3.6.1.4.1.41482.3.10 on the f9 cert)";
    } else if (!std::get<fenra::federation::accord::CustodyVerdict>(verdict).touch_always) {
      error = "touch policy is not 'always'";
    }
    if (!error.empty()) {
      refuse(head +
             "its YubiKey PIV custody attestation does not verify against the pinned Yubico "
             "Attestation Root 1, does not meet the FIPS + touch-always floor, or is not bound to "
             "this key: " + error);
    }
    base::log::info(kTarget,
                    "VR 4.2.2.1: attestation-at-generation custody VERIFIED \u2014 PIV chain walked "
                    "to the pinned Yubico Attestation Root 1 and bound to this record's Ed25519 key",
                    {{"key_id", record.key_id},
                     {"custody_tier",
                      std::get<fenra::federation::accord::CustodyVerdict>(verdict).custody_tier}});
    admitted(record);
    return;
  }
  // The structural check lets only the external secure element's platform form through here.
  const auto* platform = std::get_if<records::custody::HardwareCustodyEvidence>(&evidence);
  if (platform == nullptr) return;
  const auto* element = std::get_if<records::custody::ExternalSecureElementAttestation>(
      &platform->platform_attestation);
  if (element == nullptr) return;
  std::string why;
  const auto bound = ed25519_of(record, &why);
  if (!bound) {
    refuse("key record " + record.key_id + " has an undecodable pubkey_ed25519_base64: " + why);
  }
  // A returned value is the reason for refusal, and an empty optional means the chain verified.
  // The record's own key is passed in, so a valid chain issued for a different key is refused too.
  if (auto error = fenra::federation::accord::verify_external_secure_element_chain(
          element->attestation_cert_der, element->attestation_chain_der, root_der,
          std::span<const std::uint8_t, 32>(*bound))) {
    refuse("hardware_class claim for " + record.key_id +
           " REFUSED (VR 4.2.2.1): its ExternalSecureElement attestation does not verify against "
           "the pinned Yubico Attestation Root 1, or is not bound to this key: " + *error);
  }
  admitted(record);
}

void check_hardware_class_claim(const records::KeyRecord& record, const base::Instant& now) {
  check_hardware_class_claim(record, now, fenra::federation::accord::custody_attestation_root_der());
}

// The record is taken by value and the steps are not wrapped in a catch, so the caller sees each
// step's exception as it was thrown.
void register_federation_key_gated(records::SignedKeyRecord record,
                                   const fenra::federation::FederationDirectory& directory,
                                   std::span<const std::uint8_t> root_der) {
  // Hardware class first: evidence that fails never reaches the directory, even when the
  // record's signatures hold.
  check_hardware_class_claim(record.record, base::Instant::now(), root_der);
  // Must stay ahead of the write: it throws when the registration does not verify, and that is
  // what keeps such a row from being stored.
  records::verify_key_registration(directory, record.record);
  directory.put_public_key(record);
}

void register_federation_key_gated(records::SignedKeyRecord record,
                                   const fenra::federation::FederationDirectory& directory) {
  // The record is moved on rather than copied, and the built-in root is supplied here, so both
  // forms share one sequence of steps.
  register_federation_key_gated(std::move(record), directory,
                                fenra::federation::accord::custody_attestation_root_der());
}

}  // namespace fenra::server::routes::self::identity
