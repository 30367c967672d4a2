/*
 * Decides whether the custody evidence offered for an accord holder's key is acceptable, and
 * throws a FederationError at the first rule that fails. check_structure parses the evidence and
 * branches on its form: a platform attestation is classified and must be complete, a generation
 * object is compared with its signed envelope, an Android generation chain is walked to one of the
 * policy's roots, and the test marker is refused. check runs those rules first and then adds a
 * freshness test for the platform form alone.
 */
#include "fenra/records/hardware_attestation_policy.hpp"

#include <algorithm>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/android_key_attestation.hpp"
#include "fenra/records/custody_evidence.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::records {

namespace {

using keyring::HardwareType;
namespace fe = federation_error;

// Callers rely on this never returning: after "if (!x) refuse(...)" they dereference x without
// another test.
[[noreturn]] void refuse(std::string_view key_id, std::string reason) {
  throw FederationError(FederationError::Payload(
      fe::AccordHolderRequiresAttestationEvidence{std::string(key_id), std::move(reason)}));
}

std::string quoted_list(std::vector<std::string> items) {
  // Sorts its own copy, so the message does not depend on how the policy's set iterates: b and a
  // give ["a", "b"].
  std::sort(items.begin(), items.end());
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

void require_accepted(const HardwareAttestationPolicy& policy, HardwareType type) {
  // An empty accepted set therefore refuses each type.
  if (policy.accepted_hardware_types.contains(type)) return;
  std::vector<std::string> accepted;
  for (HardwareType t : policy.accepted_hardware_types) accepted.emplace_back(keyring::name(t));
  // Sorted by name, since the container's order follows the enumeration or nothing at all.
  std::sort(accepted.begin(), accepted.end());
  throw FederationError(FederationError::Payload(
      fe::HardwareTypeNotAccepted{std::string(keyring::name(type)), std::move(accepted)}));
}

// The class that the evidence claims and the names of the required parts it lacks. An empty list
// means the evidence is complete.
struct PlatformClass {
  HardwareType type;
  std::vector<std::string> missing;
};

// Gathers the gaps instead of stopping at the first, so that one refusal can list them together.
// It looks at flags and at the presence of parts, not at their contents, and leaves the decision
// to check_structure.
PlatformClass classify(const custody::PlatformAttestation& platform) {
  PlatformClass out{HardwareType::SoftwareOnly, {}};
  std::vector<std::string>& missing = out.missing;
  if (const auto* android = std::get_if<custody::AndroidAttestation>(&platform)) {
    out.type =
        android->strongbox_backed ? HardwareType::AndroidStrongbox : HardwareType::AndroidKeystore;
    if (android->key_attestation_chain.empty()) missing.emplace_back("key_attestation_chain");
    if (!android->play_integrity_token) missing.emplace_back("play_integrity_token");
  } else if (const auto* ios = std::get_if<custody::IosAttestation>(&platform)) {
    out.type = HardwareType::IosSecureEnclave;
    if (!ios->secure_enclave) missing.emplace_back("secure_enclave");
    if (!ios->app_attest) missing.emplace_back("app_attest");
    if (!ios->device_check_token) missing.emplace_back("device_check_token");
  } else if (const auto* tpm = std::get_if<custody::TpmAttestation>(&platform)) {
    out.type = tpm->discrete ? HardwareType::TpmDiscrete : HardwareType::TpmFirmware;
    if (!tpm->quote) missing.emplace_back("quote");
    if (!tpm->ek_cert) missing.emplace_back("ek_cert");
    if (!tpm->ak_public_key) missing.emplace_back("ak_public_key");
    if (tpm->manufacturer.empty()) missing.emplace_back("manufacturer");
    // Reported only when a quote is present, so a missing quote is listed once and not also as
    // missing pcr_values. An empty set of values counts as missing.
    if (tpm->quote && (!tpm->quote->pcr_values || tpm->quote->pcr_values->empty())) {
      missing.emplace_back("pcr_values");
    }
  } else if (std::holds_alternative<custody::SoftwareAttestation>(platform)) {
    out.type = HardwareType::SoftwareOnly;
    // Added unconditionally, so even a policy that accepts SoftwareOnly ends up refusing this form
    // as incomplete.
    missing.emplace_back("software_only_not_accepted");
  } else {
    // Relies on this being the one alternative left. A further one added to the variant would land
    // here and make std::get throw std::bad_variant_access.
    const auto& element = std::get<custody::ExternalSecureElementAttestation>(platform);
    out.type = HardwareType::ExternalSecureElement;
    if (element.hardware_class.empty()) missing.emplace_back("hardware_class");
    if (element.attestation_cert_der.empty()) missing.emplace_back("attestation_cert_der");
    if (element.attestation_chain_der.empty()) missing.emplace_back("attestation_chain_der");
  }
  return out;
}

bool digest_matches(const std::vector<std::uint8_t>& der, std::string_view commitment) {
  const std::string digest = base::hex_encode(crypto::sha256(der));
  // The comparison takes both end iterators, so a commitment that is empty or shorter than the 64
  // digits of a SHA-256 digest is unequal rather than read past its end. ASCII case is folded, so
  // "AB" matches "ab".
  return std::equal(digest.begin(), digest.end(), commitment.begin(), commitment.end(),
                    [](char a, char b) {
                      const auto lower = [](char c) {
                        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                      };
                      return lower(a) == lower(b);
                    });
}

void check_generation(const HardwareAttestationPolicy& policy, std::string_view key_id,
                      const custody::GenerationCustodyAttestation& object) {
  constexpr std::string_view kSchema = "fenra.mrg.signed-object.v1";
  constexpr std::string_view kKind = "accord_holder_custody_attestation";
  const custody::GenerationCustodyEnvelope& envelope = object.body.signed_envelope;
  // Schema and kind come first because the later rules read the fields in the meaning this schema
  // gives them. The first failed rule fixes the reason that is told, and returning normally means
  // that each one held.
  if (object.schema != kSchema) {
    refuse(key_id, "custody attestation schema " + object.schema + " is not the recognized " +
                       std::string(kSchema) +
                       " \u2014 a schema change is a contract change persist must adopt "
                       "consciously");
  }
  if (object.kind != kKind) {
    refuse(key_id, "custody attestation kind " + object.kind + " is not " + std::string(kKind));
  }
  if (envelope.holder_key_id != key_id) {
    refuse(key_id, "custody attestation holder_key_id " + envelope.holder_key_id +
                       " does not match the row key_id " + std::string(key_id) +
                       " \u2014 a holder cannot present another holder's custody proof");
  }
  // Together with the check above, this makes the row's key, the signed holder and the object's
  // own key_id one and the same.
  if (object.key_id != envelope.holder_key_id) {
    refuse(key_id, "custody attestation object key_id " + object.key_id +
                       " disagrees with its signed holder_key_id " + envelope.holder_key_id);
  }
  if (!policy.accepted_custody_tiers.contains(envelope.custody_tier)) {
    refuse(key_id, "custody_tier " + envelope.custody_tier + " is not accepted (accepted: " +
                       quoted_list({policy.accepted_custody_tiers.begin(),
                                    policy.accepted_custody_tiers.end()}) +
                       ")");
  }
  // This form counts as an external secure element, so the policy must accept that class in
  // addition to the custody tier.
  require_accepted(policy, HardwareType::ExternalSecureElement);
  const std::vector<std::string>& chain = object.body.yubikey_attestation_chain_hex;
  const std::vector<std::string>& commitments = envelope.yubikey_attestation_chain_sha256;
  // The size comparison below cannot catch this case: zero certificates and zero commitments are
  // equal in number, and the loop would then check nothing.
  if (chain.empty()) {
    refuse(key_id,
           "custody attestation carries an EMPTY attestation chain \u2014 a leaf with no path "
           "above it is not custody evidence");
  }
  // Equal sizes are also what makes commitments[i] a valid index in the loop below.
  if (chain.size() != commitments.size()) {
    refuse(key_id, "yubikey_attestation_chain: " + std::to_string(chain.size()) +
                       " evidence cert(s) but " + std::to_string(commitments.size()) +
                       " signed sha256 commitment(s) \u2014 the lists must correspond element "
                       "for element");
  }
  std::vector<std::uint8_t> leaf;
  try {
    leaf = base::hex_decode(object.body.yubikey_piv_attestation_9c_hex);
  } catch (const base::EncodingError& error) {
    refuse(key_id, "yubikey_piv_attestation_9c_hex is not hex: " + std::string(error.what()));
  }
  // The digest is taken over the decoded certificate bytes, so the letter case of the hex text has
  // no influence on it.
  if (!digest_matches(leaf, envelope.yubikey_piv_attestation_9c_sha256)) {
    refuse(key_id,
           "yubikey_piv_attestation_9c: the certificate does not match its signed sha256 "
           "commitment \u2014 the evidence was altered after signing");
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    std::vector<std::uint8_t> der;
    try {
      der = base::hex_decode(chain[i]);
    } catch (const base::EncodingError& error) {
      refuse(key_id, "yubikey_attestation_chain_hex[" + std::to_string(i) +
                         "] is not hex: " + std::string(error.what()));
    }
    // Certificates and commitments are paired by position, so the right certificates in a
    // different order are refused too.
    if (!digest_matches(der, commitments[i])) {
      refuse(key_id, "yubikey_attestation_chain[" + std::to_string(i) +
                         "]: the certificate does not match its signed sha256 commitment "
                         "\u2014 the evidence was altered after signing");
    }
  }
  try {
    // The parsed instant is dropped: only the format is required, and the time is not compared
    // with a clock.
    base::parse_rfc3339(envelope.signed_at);
  } catch (const base::InstantParseError& error) {
    refuse(key_id, "custody attestation signed_at " + envelope.signed_at +
                       " is not RFC 3339: " + std::string(error.what()));
  }
}

HardwareType check_android_generation(const HardwareAttestationPolicy& policy,
                                      std::string_view key_id,
                                      const std::optional<std::array<std::uint8_t, 32>>& key,
                                      const custody::AndroidGenerationCustody& custody) {
  if (!key) {
    refuse(key_id,
           "an Android generation-custody chain is walked against the record's own Ed25519 "
           "key, and no key was supplied \u2014 refusing rather than admitting it unwalked");
  }
  std::vector<std::uint8_t> leaf;
  try {
    leaf = base::hex_decode(custody.android_key_attestation_leaf_hex);
  } catch (const base::EncodingError& error) {
    refuse(key_id, "android attestation leaf is not hex: " + std::string(error.what()));
  }
  std::vector<std::vector<std::uint8_t>> chain;
  chain.reserve(custody.android_key_attestation_chain_hex.size());
  for (const std::string& certificate : custody.android_key_attestation_chain_hex) {
    try {
      chain.push_back(base::hex_decode(certificate));
    } catch (const base::EncodingError& error) {
      refuse(key_id, "android attestation chain is not hex: " + std::string(error.what()));
    }
  }
  // Without this test the loop over the anchors would run zero times and end in a refusal with an
  // empty reason.
  if (policy.android_root_ders.empty()) {
    refuse(key_id,
           "no Google attestation anchor is available to walk an Android chain to \u2014 "
           "refusing (fail closed)");
  }
  // Generation-time custody: no live challenge is expected. The first anchor that vouches for
  // the chain decides; when none does, the last anchor's refusal is told. The class follows the
  // KeyMint security level: where the attested key itself is kept.
  std::optional<AndroidKeyAttestationSummary> summary;
  std::string last_refusal;
  for (const keyring::Bytes& anchor : policy.android_root_ders) {
    try {
      summary = verify_android_key_attestation_chain(leaf, chain, anchor, *key, std::nullopt);
      // Later anchors are not tried once one succeeds. Only AndroidKeyAttestationError moves on to
      // the next anchor; another exception leaves the function.
      break;
    } catch (const AndroidKeyAttestationError& error) {
      last_refusal = error.what();
    }
  }
  // At least one anchor was tried, so an empty summary means that each of them refused and
  // last_refusal holds a reason.
  if (!summary) refuse(key_id, "android key attestation refused: " + last_refusal);
  // A level other than 1 or 2 keeps this class, so it is admitted only if the policy lists
  // SoftwareOnly.
  HardwareType earned = HardwareType::SoftwareOnly;
  switch (summary->key_mint_security_level) {
    case 1:
      earned = HardwareType::AndroidKeystore;
      break;
    case 2:
      earned = HardwareType::AndroidStrongbox;
      break;
    default:
      break;
  }
  require_accepted(policy, earned);
  return earned;
}

}  // namespace

// Has three outcomes: the hardware class earned, an empty result for a generation object that
// passed without a class being reported, or an exception. An empty result is thus an acceptance,
// not a refusal.
std::optional<HardwareType> HardwareAttestationPolicy::check_structure(
    std::string_view key_id, const std::optional<std::array<std::uint8_t, 32>>& ed25519_key,
    const std::optional<base::json::Value>& evidence) const {
  // An absent value and a JSON null get different reasons, and absence must be ruled out before
  // the value is dereferenced.
  if (!evidence) refuse(key_id, "missing");
  if (evidence->is_null()) refuse(key_id, "null");
  custody::AttestationEvidence read;
  try {
    read = custody::parse_attestation_evidence(*evidence);
  } catch (const custody::EvidenceReadError& error) {
    refuse(key_id, "malformed: " + std::string(error.what()));
  }
  if (const auto* platform = std::get_if<custody::HardwareCustodyEvidence>(&read)) {
    PlatformClass earned = classify(platform->platform_attestation);
    // The class is judged before completeness: a firmware TPM without a quote is refused as a type
    // if the policy does not accept TpmFirmware, and as incomplete evidence if it does.
    require_accepted(*this, earned.type);
    if (!earned.missing.empty()) {
      throw FederationError(FederationError::Payload(fe::AttestationEvidenceIncomplete{
          std::string(keyring::name(earned.type)), std::move(earned.missing)}));
    }
    return earned.type;
  }
  if (const auto* generation = std::get_if<custody::GenerationCustodyAttestation>(&read)) {
    check_generation(*this, key_id, *generation);
    return std::nullopt;
  }
  if (const auto* android = std::get_if<custody::AndroidGenerationCustody>(&read)) {
    return check_android_generation(*this, key_id, ed25519_key, *android);
  }
  // Both values of test_anchor end in a refusal; the flag only selects which reason is told.
  if (!std::get<custody::SoftwareOnlyTestMarker>(read).test_anchor) {
    refuse(key_id, "SoftwareOnly_TEST marker without test_anchor:true");
  }
  refuse(key_id,
         "SoftwareOnly_TEST custody marker refused: test anchor not live \u2014 production "
         "accord custody requires platform_attestation (FenraPersist#545)");
}

void HardwareAttestationPolicy::check(
    std::string_view key_id, const std::optional<std::array<std::uint8_t, 32>>& ed25519_key,
    const std::optional<base::json::Value>& evidence, const base::Instant& now) const {
  // Refusals have already left by exception, so an empty result here is the generation object,
  // which has no nonce to age.
  if (!check_structure(key_id, ed25519_key, evidence)) return;
  // Only the platform form carries a nonce; the Android generation chain earns a class with no
  // freshness test, since it attests the key's generation, not a live challenge.
  const custody::AttestationEvidence read = custody::parse_attestation_evidence(*evidence);
  const auto* form = std::get_if<custody::HardwareCustodyEvidence>(&read);
  if (form == nullptr) return;
  const custody::HardwareCustodyEvidence& platform = *form;
  const __int128 age = now.unix_nanos() - platform.nonce_captured_at.unix_nanos();
  // max_nonce_age is compared by its raw count, so it must be kept in nanoseconds like the age. An
  // age exactly at the limit still passes: with 300 seconds allowed, one nanosecond more is
  // refused.
  if (age > static_cast<__int128>(max_nonce_age.count())) {
    // The limit is reported in whole seconds, rounded toward zero, so 90.5 seconds is told as 90.
    throw FederationError(FederationError::Payload(fe::AttestationEvidenceStale{
        platform.nonce_captured_at,
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(max_nonce_age).count())}));
  }
}

}  // namespace fenra::records
