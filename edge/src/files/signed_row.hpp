#pragma once

// Steps shared by the edge's signed local rows (file rows, chat rows): canonical bytes, their
// hash and the evidence list of a content hash. Pure; any thread.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::files::detail {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string sha256_hex(std::string_view text) {
  return base::hex_encode(crypto::sha256(bytes_of(text)));
}

// The RFC 8785 bytes of `value`; a failure is the caller's error "{prefix}jcs (rfc 8785): {}".
template <typename Error>
std::string canonical(const base::json::Value& value, std::string_view prefix) {
  try {
    return base::json::jcs_canonical_bytes(value);
  } catch (const std::exception& e) {
    throw Error(std::string(prefix) + e.what());
  }
}

// Adds `hash` to the envelope's evidence_refs once, keeping the entries already there.
inline void add_evidence_ref(base::json::Object& envelope, const std::string& hash) {
  base::json::Value* refs = envelope.find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) {
    envelope.set("evidence_refs", base::json::Value(base::json::Array{}));
    refs = envelope.find("evidence_refs");
  }
  for (const base::json::Value& entry : refs->as_array()) {
    if (entry.is_string() && entry.as_string() == hash) return;
  }
  refs->as_array().emplace_back(hash);
}

// Binds a self-scoped "scores" row of `author` into its envelope: `asserted_at` (kept when
// already present) and the `row` mirror of the typed columns. The directory refuses a row
// whose instant and columns no signature covers, so every signed local row carries both.
inline void bind_self_row(base::json::Object& envelope, const std::string& attestation_id,
                          const std::string& author, const std::string& asserted_at_text) {
  if (!envelope.contains("asserted_at")) {
    envelope.push_back("asserted_at", base::json::Value(asserted_at_text));
  }
  base::json::Object binding;
  binding.push_back("attestation_id", base::json::Value(attestation_id));
  binding.push_back("attesting_key_id", base::json::Value(author));
  binding.push_back("attestation_type", base::json::Value("scores"));
  binding.push_back("attested_key_id", base::json::Value(author));
  binding.push_back("cohort_scope", base::json::Value("self"));
  binding.push_back("subject_key_ids", base::json::Value(base::json::Array{base::json::Value(author)}));
  envelope.set("row", base::json::Value(std::move(binding)));
}

// The local self-scoped "scores" row of `author` over its bound envelope, carrying the hybrid
// signature made over `payload` (the envelope's canonical bytes) and the payload's hash.
inline records::Attestation self_scores_row(const std::string& attestation_id,
                                            const std::string& author, base::Instant at,
                                            base::json::Value envelope, std::string_view payload,
                                            std::string classical, std::string pqc) {
  records::Attestation row;
  row.attestation_id = attestation_id;
  row.attesting_key_id = author;
  row.attested_key_id = author;
  row.attestation_type = "scores";
  row.asserted_at = at;
  row.attestation_envelope = std::move(envelope);
  row.original_content_hash = sha256_hex(payload);
  row.scrub_signature_classical = std::move(classical);
  row.scrub_signature_pqc = std::move(pqc);
  row.scrub_key_id = author;
  row.scrub_timestamp = at;
  row.subject_key_ids = {author};
  row.cohort_scope = "self";
  row.tier = "local";
  return row;
}

}  // namespace fenra::edge::files::detail
