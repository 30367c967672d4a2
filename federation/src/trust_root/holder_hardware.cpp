/*
 * Judges what hardware holds a key, from the evidence in its record and a policy, and remembers
 * the verdict for the whole process. A lookup first hashes the key material, the evidence and the
 * policy into a fingerprint, then asks the memo, and classifies only on a miss. Classification has
 * two layers: a structure check of the evidence, then a custody check for the evidence kinds that
 * support one. A caller without its own policy gets a fixed default one.
 */
#include "fenra/federation/trust_root/holder_hardware.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/records/custody_evidence.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/trust_root_boot.hpp"
#include "trust_root/holder_memo.hpp"

namespace fenra::federation::trust_root {

using base::json::Value;
using records::HardwareClass;
using records::HolderHardware;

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
      // Relies on the classes being numbered from 0 without gaps and on ExternalSecureElement
      // being the last; a class numbered after it would be left out.
      const auto hardware_class = static_cast<HardwareClass>(c);
      if (hardware_class != HardwareClass::SoftwareOnly)
        names.emplace_back(class_name(hardware_class));
    }
  }
  // Sorting makes the list independent of the order in which the policy holds its types, so equal
  // policies give equal fingerprints.
  std::sort(names.begin(), names.end());
  return names;
}

// The policy a store without its own judges evidence under: every class but SoftwareOnly, the
// portable_2fa custody tier, and the custody root built into the node for token chains.
const records::HardwareAttestationPolicy& default_policy() {
  // A function-local static is initialized once even when several threads arrive together, and it
  // is const afterwards, so it can be read without a lock.
  static const records::HardwareAttestationPolicy policy = [] {
    records::HardwareAttestationPolicy p;
    // Walks the numeric range between the two enumerators, so a hardware type numbered outside it
    // would not be accepted by default.
    for (int t = static_cast<int>(keyring::HardwareType::AndroidKeystore);
         t <= static_cast<int>(keyring::HardwareType::ExternalSecureElement); ++t) {
      if (t != static_cast<int>(keyring::HardwareType::SoftwareOnly))
        p.accepted_hardware_types.insert(static_cast<keyring::HardwareType>(t));
    }
    p.accepted_custody_tiers = {"portable_2fa"};
    const std::span<const std::uint8_t> root = accord::custody_attestation_root_der();
    p.yubico_root_der.assign(root.begin(), root.end());
    return p;
  }();
  return policy;
}

// With a context the reference points into the object it owns, so the caller has to keep its
// shared pointer while using the policy.
const records::HardwareAttestationPolicy& policy_of(
    const std::shared_ptr<const records::AttestationRoots>& context) {
  return context ? *context : default_policy();
}

// The two enums are matched by name and not by number, so their values may differ but their
// spellings must agree. A type without a namesake yields no class.
std::optional<HardwareClass> class_of(keyring::HardwareType type) {
  for (int c = 0; c <= static_cast<int>(HardwareClass::ExternalSecureElement); ++c) {
    const auto hardware_class = static_cast<HardwareClass>(c);
    if (class_name(hardware_class) == keyring::name(type)) return hardware_class;
  }
  return std::nullopt;
}

// Text that is not base64 and a key that does not decode to exactly 32 bytes both give an empty
// result, which the structure check then receives in place of a key.
std::optional<std::array<std::uint8_t, 32>> ed25519_key_of(const records::KeyRecord& record) {
  try {
    const std::vector<std::uint8_t> decoded = base::base64_decode(record.pubkey_ed25519_base64);
    if (decoded.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    std::copy(decoded.begin(), decoded.end(), key.begin());
    return key;
  } catch (const base::EncodingError&) {
    return std::nullopt;
  }
}

// Created on first use and kept until the process ends; shared by every walk on every thread.
detail::HolderVerdictMemo<HolderHardware>& memo() {
  static detail::HolderVerdictMemo<HolderHardware> instance(kHolderMemoBound);
  return instance;
}

}  // namespace

// Spells out the policy settings that enter the fingerprint. A verdict remembered under one policy
// is then not reused under another. The default policy cannot change while the process runs, so
// one fixed word stands for it.
std::string hardware_context_text(const std::shared_ptr<const records::AttestationRoots>& context) {
  if (!context) return "default";
  std::string text = "accepted=";
  for (const std::string& name : accepted_names(context)) text += name + ",";
  text += ";max_nonce_age_ns=" + std::to_string(context->max_nonce_age.count()) + ";tiers=";
  for (const std::string& tier : context->accepted_custody_tiers) text += tier + ",";
  // Root certificates enter as digests, which keeps the text short while a replaced root still
  // changes it.
  text += ";yubico=" + base::hex_encode(crypto::sha256(context->yubico_root_der)) + ";android=";
  for (const keyring::Bytes& der : context->android_root_ders)
    text += base::hex_encode(crypto::sha256(der)) + ",";
  return text;
}

// The key id is not part of the digest, because the memo keeps it beside the fingerprint in its
// own key.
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

// Failures of the evidence come back in the result and are not thrown. layer_a is set once the
// structure check passes, and layer_b is set only for the two custody kinds handled at the end, so
// for other evidence it keeps its initial value.
HolderHardware classify_holder_hardware(
    const records::KeyRecord& record,
    const std::shared_ptr<const records::AttestationRoots>& context) {
  const records::HardwareAttestationPolicy& policy = policy_of(context);
  HolderHardware out;
  out.key_id = record.key_id;
  std::optional<keyring::HardwareType> earned;
  try {
    earned = policy.check_structure(record.key_id, ed25519_key_of(record),
                                    record.attestation_evidence);
  } catch (const base::Error& error) {
    // A failed structure check ends the classification with its reason in refusal, before any
    // class or layer has been set.
    out.refusal = error.what();
    return out;
  }
  out.layer_a = true;
  if (earned) out.class_ = class_of(*earned);
  // A record without evidence that passed the structure check stops here, since there is nothing
  // for the second layer to examine.
  if (!record.attestation_evidence) return out;
  records::custody::AttestationEvidence evidence;
  try {
    evidence = records::custody::parse_attestation_evidence(*record.attestation_evidence);
  } catch (const records::custody::EvidenceReadError&) {
    // Evidence the custody parser cannot read keeps the class and first layer it has already
    // earned.
    return out;
  }
  if (std::holds_alternative<records::custody::GenerationCustodyAttestation>(evidence)) {
    // The structure check binds the attestation to the record; the second layer walks its
    // token chain to the pinned root and checks the holder's signature over it.
    out.class_ = HardwareClass::ExternalSecureElement;
    const auto custody = accord::check_fips_custody(record, policy.yubico_root_der);
    // The custody check reports failure as a string holding the cause. The class stays set in that
    // case, so a reader must look at layer_b as well as at class_.
    if (const std::string* cause = std::get_if<std::string>(&custody)) {
      out.layer_b = false;
      out.refusal = *cause;
    } else {
      out.layer_b = true;
    }
  } else if (std::holds_alternative<records::custody::AndroidGenerationCustody>(evidence)) {
    // The structure check already walked the chain to an anchor against the record's own key.
    out.layer_b = true;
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

// The fingerprint makes stale answers miss: a record with new key material or evidence, or a
// changed policy, hashes differently and is classified afresh. If classification throws, nothing
// is stored and the next call tries again.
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
