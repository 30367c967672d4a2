// The store-independent rules of local-tier attestations and of content binding.

#include "store/postgres/directory/local_attestation_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::persist::store::postgres {

namespace {

namespace json = base::json;
using records::FederationError;

constexpr std::string_view kLocalTier = "local";
constexpr std::string_view kSelfScope = "self";
constexpr std::string_view kCapacityPrefix = "capacity:";
constexpr std::string_view kRevokedConsentDimension = "consent:state:revoked";

// Takes the result of a find() directly, so a missing member is simply not a digest. Both letter
// cases pass, and callers must fold case before comparing. 64 digits stand for 32 bytes.
bool is_hex_sha256(const json::Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != 64) return false;
  const std::string& text = value->as_string();
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The cast to unsigned char is needed because tolower is undefined for negative char values, which
// bytes above 0x7f can be.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Works on the number's own text, so no integer width limits it: 7 passes, while -1, 1.0 and 1e3
// each fail on a character that is not a digit.
bool is_non_negative_integer(const json::Value& value) {
  if (!value.is_number()) return false;
  const std::string& text = value.as_number().text;
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A pointer whose key plane cannot be read.
bool pointer_is_malformed(const json::Object& pointer) {
  // Dereferences without a null check: the caller must already have established that
  // community_key_id is present. Here only its type is judged.
  if (!pointer.find("community_key_id")->is_string()) return true;
  // tier and epoch are optional. Absence is well formed, but a tier that is present must be one of
  // the three known words and an epoch must be a non-negative integer.
  if (const json::Value* tier = pointer.find("tier"); tier != nullptr) {
    if (!tier->is_string()) return true;
    const std::string& word = tier->as_string();
    if (word != "plaintext" && word != "invisible_encrypted" && word != "community_dek") {
      return true;
    }
  }
  if (const json::Value* epoch = pointer.find("epoch"); epoch != nullptr) {
    if (!is_non_negative_integer(*epoch)) return true;
  }
  return false;
}

}  // namespace

std::string fresh_attestation_id() {
  std::array<std::uint8_t, 16> raw{};
  crypto::fill_random(raw);
  // Sets the version and variant bits and keeps the other 122 random. For example 0xab in byte 6
  // becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);
  const std::string hex = base::hex_encode(raw);
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12; the four hyphens bring the length to
  // 36.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

// The order of the checks decides which text a caller sees when several apply: a signed input with
// a capacity: dimension is refused for the capacity, not for the signature.
std::string check_local_attestation_input(const records::LocalAttestationInput& input) {
  const std::optional<std::string>& dimension = input.attestation_envelope.dimension;
  if (!dimension) {
    throw FederationError::invalid_argument(
        "local attestation envelope must carry a \"dimension\" string");
  }
  if (input.cohort_scope != kSelfScope) {
    throw FederationError::invalid_argument(
        "local-tier attestations must be cohort_scope='self' (private to the producing "
        "occurrence until promotion; MRG §10.1.5 tier read-gate, AV-59) — got '" +
        input.cohort_scope + "'");
  }
  // The prefix is refused in either the dimension or the attestation type. The flag is kept so
  // that the message quotes whichever one matched, the dimension first.
  const bool capacity_dimension = dimension->starts_with(kCapacityPrefix);
  if (capacity_dimension || input.attestation_type.starts_with(kCapacityPrefix)) {
    throw FederationError::invalid_argument(
        "capacity:* attestations are ineligible for the local tier (MRG §7.5 anti-Goodhart, "
        "AV-62): capacity is third-party-attested — federation-tier, signed, attesting_key_id "
        "!= attested_key_id — got '" +
        (capacity_dimension ? *dimension : input.attestation_type) + "'");
  }
  const bool revocation =
      input.attestation_type == "withdraws" || *dimension == kRevokedConsentDimension;
  // The attester must be among the subjects for this rule to apply; a withdrawal by a key that is
  // not listed as a subject goes on to the general signature check.
  const bool subject_side_revocation =
      revocation && std::find(input.subject_key_ids.begin(), input.subject_key_ids.end(),
                              input.attesting_key_id) != input.subject_key_ids.end();
  // With no classical signature the revocation stops here, and with one it stops at the next
  // check, so no subject-side revocation gets through this function.
  if (subject_side_revocation && !input.scrub_signature_classical) {
    throw FederationError::invalid_argument(
        "a subject-side revocation transiting the local tier requires a bound-hybrid signature "
        "(§10.1.3, AV-61): scrub_signature_classical + scrub_signature_pqc must be present and "
        "verify against the attester's registered pubkeys");
  }
  // A signature stored on a local row is later trusted as verified; it cannot be verified here
  // yet, so a signed input is refused rather than stored unchecked.
  if (input.scrub_signature_classical || input.scrub_signature_pqc) {
    throw FederationError::invalid_argument(
        "signed local attestation input: hybrid signature verification is not available on "
        "this backend");
  }
  return *dimension;
}

// Expects an input that check_local_attestation_input has accepted: the cohort scope is copied as
// given and no signature field is filled in.
records::Attestation local_attestation_row(const records::LocalAttestationInput& input,
                                           base::Instant now) {
  json::Value envelope = codecs::envelope_core_value(input.attestation_envelope);
  records::Attestation row;
  // Must run before the envelope is moved into the row below. The instant it returns also becomes
  // the scrub timestamp.
  row.asserted_at = records::check_local_envelope_asserted_at(envelope, now);
  row.attestation_id = input.attestation_id.value_or(fresh_attestation_id());
  row.attesting_key_id = input.attesting_key_id;
  // Without an attested key the attester attests itself.
  row.attested_key_id = input.attested_key_id.value_or(input.attesting_key_id);
  row.attestation_type = input.attestation_type;
  row.weight = input.weight;
  row.expires_at = input.expires_at;
  row.attestation_envelope = std::move(envelope);
  row.scrub_key_id = input.attesting_key_id;
  row.scrub_timestamp = row.asserted_at;
  row.subject_key_ids = input.subject_key_ids;
  row.cohort_scope = input.cohort_scope;
  row.tier = std::string(kLocalTier);
  // Must stay the last assignment: a field set after this line would not be seen by the hash.
  row.persist_row_hash = codecs::attestation_row_hash(row);
  return row;
}

bool envelope_binds_content(const json::Value& envelope, std::string_view hash) {
  if (!envelope.is_object()) return false;
  const json::Object& members = envelope.as_object();
  // Comes before the evidence_refs test, so a custody envelope does not bind even a digest it
  // lists there. A dimension that is not a string does not count as custody.
  if (const json::Value* dimension = members.find("dimension");
      dimension != nullptr && dimension->is_string() &&
      dimension->as_string().starts_with("custody:")) {
    return false;
  }
  // This comparison is exact, letter case included, unlike the pointer comparison below.
  if (const json::Value* refs = members.find("evidence_refs");
      refs != nullptr && refs->is_array()) {
    for (const json::Value& ref : refs->as_array()) {
      if (ref.is_string() && ref.as_string() == hash) return true;
    }
  }
  const std::string wanted = ascii_lower(hash);
  bool binds = false;
  auto visit = [&](const json::Value& candidate) {
    if (!candidate.is_object()) return;
    const json::Object& pointer = candidate.as_object();
    const json::Value* content = pointer.find("content_sha256");
    // Without both members the object is not a content pointer and is ignored. The presence test
    // also meets the precondition of pointer_is_malformed.
    if (!is_hex_sha256(content) || pointer.find("community_key_id") == nullptr) return;
    // A malformed pointer binds whatever hash was asked: one with an unknown tier word matches
    // even when its own digest differs.
    if (pointer_is_malformed(pointer) || ascii_lower(content->as_string()) == wanted) binds = true;
  };
  // The search goes one level deep: object members and the direct elements of array members are
  // visited, while objects nested further inside them are not.
  for (const auto& [name, value] : members) {
    if (value.is_object()) {
      visit(value);
    } else if (value.is_array()) {
      for (const json::Value& element : value.as_array()) visit(element);
    }
    if (binds) return true;
  }
  return false;
}

}  // namespace fenra::persist::store::postgres
