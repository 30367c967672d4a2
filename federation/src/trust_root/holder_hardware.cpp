#include "fenra/federation/trust_root/holder_hardware.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/trust_root_boot.hpp"
#include "trust_root/holder_memo.hpp"

namespace fenra::federation::trust_root {

using base::json::Value;
using records::HardwareClass;
using records::HolderHardware;
namespace fe = records::federation_error;

namespace {

std::string_view class_name(HardwareClass c) { return records::debug_name(c); }

// The accepted class names of the policy, sorted; the default policy accepts every class but
// SoftwareOnly.
std::vector<std::string> accepted_names(
    const std::shared_ptr<const records::AttestationRoots>& context) {
  std::vector<std::string> names;
  if (context) {
    for (keyring::HardwareType type : context->accepted_hardware_types)
      names.emplace_back(keyring::name(type));
  } else {
    for (int c = 0; c <= static_cast<int>(HardwareClass::ExternalSecureElement); ++c) {
      const auto hardware_class = static_cast<HardwareClass>(c);
      if (hardware_class != HardwareClass::SoftwareOnly)
        names.emplace_back(class_name(hardware_class));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

const Value* member(const Value& object, std::string_view name) {
  return object.is_object() ? object.find(name) : nullptr;
}
bool present(const Value& object, std::string_view name) {
  const Value* value = member(object, name);
  return value != nullptr && !value->is_null();
}
bool true_member(const Value& object, std::string_view name) {
  const Value* value = member(object, name);
  return value != nullptr && value->is_bool() && value->as_bool();
}
bool empty_member(const Value& object, std::string_view name) {
  const Value* value = member(object, name);
  if (value == nullptr || value->is_null()) return true;
  if (value->is_string()) return value->as_string().empty();
  if (value->is_array()) return value->as_array().empty();
  return false;
}

[[noreturn]] void refuse(const records::KeyRecord& record, std::string detail) {
  throw records::FederationError(
      fe::AccordHolderRequiresAttestationEvidence{record.key_id, std::move(detail)});
}

// The structure check of the platform form: the class its platform names, accepted by the
// policy, with the fields that platform must carry.
HardwareClass check_platform(const Value& platform,
                             const std::shared_ptr<const records::AttestationRoots>& context) {
  if (!platform.is_object() || platform.as_object().size() != 1)
    throw records::FederationError::invalid_argument(
        "platform_attestation must name exactly one platform");
  const auto& [variant, body] = *platform.as_object().begin();
  HardwareClass c;
  std::vector<std::string> missing;
  if (variant == "Android") {
    c = true_member(body, "strongbox_backed") ? HardwareClass::AndroidStrongbox
                                              : HardwareClass::AndroidKeystore;
    if (empty_member(body, "key_attestation_chain")) missing.emplace_back("key_attestation_chain");
    if (!present(body, "play_integrity_token")) missing.emplace_back("play_integrity_token");
  } else if (variant == "Ios") {
    c = HardwareClass::IosSecureEnclave;
    if (!true_member(body, "secure_enclave")) missing.emplace_back("secure_enclave");
    if (!present(body, "app_attest")) missing.emplace_back("app_attest");
    if (!present(body, "device_check_token")) missing.emplace_back("device_check_token");
  } else if (variant == "Tpm") {
    c = true_member(body, "discrete") ? HardwareClass::TpmDiscrete : HardwareClass::TpmFirmware;
    if (!present(body, "quote")) missing.emplace_back("quote");
    if (!present(body, "ek_cert")) missing.emplace_back("ek_cert");
    if (!present(body, "ak_public_key")) missing.emplace_back("ak_public_key");
    if (empty_member(body, "manufacturer")) missing.emplace_back("manufacturer");
    if (const Value* quote = member(body, "quote"); quote != nullptr && !quote->is_null() &&
                                                   empty_member(*quote, "pcr_values"))
      missing.emplace_back("pcr_values");
  } else if (variant == "Software") {
    c = HardwareClass::SoftwareOnly;
    missing.emplace_back("software_only_not_accepted");
  } else if (variant == "ExternalSecureElement") {
    c = HardwareClass::ExternalSecureElement;
    if (empty_member(body, "hardware_class")) missing.emplace_back("hardware_class");
    if (empty_member(body, "attestation_cert_der")) missing.emplace_back("attestation_cert_der");
    if (empty_member(body, "attestation_chain_der"))
      missing.emplace_back("attestation_chain_der");
  } else {
    throw records::FederationError::invalid_argument("unknown platform_attestation variant " +
                                                     variant);
  }
  const std::vector<std::string> accepted = accepted_names(context);
  if (std::find(accepted.begin(), accepted.end(), class_name(c)) == accepted.end())
    throw records::FederationError(fe::HardwareTypeNotAccepted{std::string(class_name(c)), accepted});
  if (!missing.empty())
    throw records::FederationError(
        fe::AttestationEvidenceIncomplete{std::string(class_name(c)), std::move(missing)});
  return c;
}

// Created on first use and kept until the process ends; shared by every walk on every thread.
detail::HolderVerdictMemo<HolderHardware>& memo() {
  static detail::HolderVerdictMemo<HolderHardware> instance(kHolderMemoBound);
  return instance;
}

}  // namespace

std::string hardware_context_text(const std::shared_ptr<const records::AttestationRoots>& context) {
  if (!context) return "default";
  std::string text = "accepted=";
  for (const std::string& name : accepted_names(context)) text += name + ",";
  text += ";max_nonce_age_ns=" + std::to_string(context->max_nonce_age.count()) + ";tiers=";
  for (const std::string& tier : context->accepted_custody_tiers) text += tier + ",";
  text += ";yubico=" + base::hex_encode(crypto::sha256(context->yubico_root_der)) + ";android=";
  for (const keyring::Bytes& der : context->android_root_ders)
    text += base::hex_encode(crypto::sha256(der)) + ",";
  return text;
}

HolderFingerprint holder_key_fingerprint(
    const records::KeyRecord& record,
    const std::shared_ptr<const records::AttestationRoots>& context) {
  // Each field is followed by one zero byte, an absent one contributing nothing before it.
  std::string material = record.pubkey_ed25519_base64;
  material += '\0';
  if (record.pubkey_ml_dsa_65_base64) material += *record.pubkey_ml_dsa_65_base64;
  material += '\0';
  if (record.attestation_evidence)
    base::json::write_compact_sorted(*record.attestation_evidence, material);
  material += '\0';
  material += hardware_context_text(context);
  material += '\0';
  return crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(material.data()), material.size()});
}

HolderHardware classify_holder_hardware(
    const records::KeyRecord& record,
    const std::shared_ptr<const records::AttestationRoots>& context) {
  HolderHardware out;
  out.key_id = record.key_id;
  try {
    if (!record.attestation_evidence) refuse(record, "missing");
    const Value& evidence = *record.attestation_evidence;
    if (evidence.is_null()) refuse(record, "null");
    if (present(evidence, "platform_attestation") && present(evidence, "nonce_captured_at")) {
      out.class_ = check_platform(*member(evidence, "platform_attestation"), context);
      out.layer_a = true;
      return out;
    }
    // A signed custody attestation of a hardware token: the token's certificate chain walked
    // to the custody root built into the node and bound to the holder's keys.
    if (present(evidence, "kind") && present(evidence, "body")) {
      auto custody = accord::check_fips_custody(record, accord::custody_attestation_root_der());
      if (const std::string* cause = std::get_if<std::string>(&custody)) refuse(record, *cause);
      out.class_ = records::HardwareClass::ExternalSecureElement;
      out.layer_a = true;
      out.layer_b = true;
      return out;
    }
    refuse(record, "custody evidence cannot be verified on this node");
  } catch (const base::Error& error) {
    out.class_.reset();
    out.layer_a = false;
    out.layer_b.reset();
    out.refusal = error.what();
  }
  return out;
}

std::optional<HolderHardware> holder_memo_find(std::string_view key_id,
                                               const HolderFingerprint& fingerprint) {
  return memo().find(key_id, fingerprint);
}

void holder_memo_insert(std::string key_id, const HolderFingerprint& fingerprint,
                        HolderHardware entry) {
  memo().insert(std::move(key_id), fingerprint, std::move(entry));
}

std::size_t holder_memo_size() { return memo().size(); }

void holder_memo_clear() { memo().clear(); }

HolderHardware holder_hardware_of(const records::KeyRecord& record,
                                  const std::shared_ptr<const records::AttestationRoots>& context) {
  const HolderFingerprint fingerprint = holder_key_fingerprint(record, context);
  if (std::optional<HolderHardware> hit = holder_memo_find(record.key_id, fingerprint)) return *hit;
  // Evaluated outside the lock; two walks missing together both evaluate, the later insert wins.
  HolderHardware entry = classify_holder_hardware(record, context);
  holder_memo_insert(record.key_id, fingerprint, entry);
  return entry;
}

}  // namespace fenra::federation::trust_root
