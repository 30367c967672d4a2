/*
 * Publishes the member names and prefixes of the attestation envelope as a JSON manifest, and
 * computes a digest over that manifest. The word tables feed the manifest and the manifest feeds
 * the digest, so an edit to a table, a reordering included, changes the value being digested.
 */
#include "fenra/codecs/envelope_vocabulary.hpp"

#include <array>
#include <string_view>

#include "fenra/records/contract_manifest.hpp"

namespace fenra::codecs {

namespace {

// The orders are part of the contract; universal_paths follows envelope_core_fields.
constexpr std::array<std::string_view, 22> kUniversalPaths = {
    "dimension",         "references_attestation_id", "scope",
    "pre_rotation_commitment", "recovers",            "successor_keys",
    "withdrawal_reason", "consent_supersedes",        "delivery_mode",
    "deletion_window",   "listed",                    "media",
    "asserted_at",       "expires_at",                "widened_at",
    "row",               "accord_root",               "attach_window_secs",
    "witness_cadence_secs", "witness_quorum",         "attached_head_digest",
    "recovery_commitments"};
// These are the names row_value in envelope_binding.cpp writes, but in a different order from its
// key order. The explicit size rejects extra words at compile time; too few would leave empty
// strings in the manifest.
constexpr std::array<std::string_view, 7> kRowMembers = {
    "attestation_id",  "attesting_key_id", "attestation_type", "attested_key_id",
    "subject_key_ids", "cohort_scope",     "weight"};
constexpr std::array<std::string_view, 3> kConsentPrefixes = {
    "consent:state:granted", "consent:state:revoked", "consent:state:expired"};

// Takes the length as a parameter so tables of 22, 7 and 3 words share it, and keeps their order.
template <std::size_t N>
base::json::Value strings(const std::array<std::string_view, N>& words) {
  base::json::Array out;
  for (std::string_view word : words) out.emplace_back(word);
  return base::json::Value(std::move(out));
}

}  // namespace

base::json::Value envelope_vocabulary_manifest() {
  base::json::Object manifest;
  manifest.set("contract", "attestation_envelope_vocabulary");
  // Part of the digested value, so raising the version changes the digest even if the words stay
  // the same.
  manifest.set("version", 1);
  manifest.set("universal_paths", strings(kUniversalPaths));
  manifest.set("row_members", strings(kRowMembers));
  manifest.set("consent_dimension_prefixes", strings(kConsentPrefixes));
  return base::json::Value(std::move(manifest));
}

std::string envelope_vocabulary_digest() {
  return records::contract_manifest_digest(envelope_vocabulary_manifest(),
                                           "envelope vocabulary canonicalizes");
}

}  // namespace fenra::codecs
