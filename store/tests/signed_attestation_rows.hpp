#pragma once

// Federation-tier attestation rows signed by real hybrid keys (Ed25519 + ML-DSA-65 from fixed
// seeds), as one node makes them and another admits them: the attester's key record to
// register first, and rows that pass every gate of the attestation write path.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::store::test {

using federation::crossing::testing::Signer;

// The signer's key record as a store admits it.
inline records::KeyRecord registered_key(const Signer& signer) {
  records::KeyRecord record = signer.record();
  record.identity_type = "agent";
  record.valid_from = base::parse_rfc3339("2026-01-02T03:04:05Z");
  record.registration_envelope =
      base::json::parse(R"({"key_id":")" + signer.key_id() + R"(","n":1})");
  record.original_content_hash = "00ff10ab";
  record.scrub_signature_classical = "sig-" + signer.key_id();
  record.scrub_timestamp = base::parse_rfc3339("2026-01-02T03:04:06.5Z");
  return record;
}

// Now, to the microsecond: the precision the relational stores keep, and the clock the write
// path measures skew from.
inline base::Instant microsecond_now() {
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1000;
  return now;
}

// `row` (its id, type, attested key, instants, cohort scope and subjects as the caller set them)
// signed by `signer` as a federation-tier row: its envelope carries the signed instants, the
// typed-column mirror and the members of `extra`, hybrid-signed over its canonical bytes. The
// row hash is a placeholder the store recomputes.
inline records::Attestation signed_as(const Signer& signer, records::Attestation row,
                                      const base::json::Object& extra = {}) {
  using base::json::Object;
  using base::json::Value;
  row.attesting_key_id = signer.key_id();
  row.tier = "federation";
  row.scrub_key_id = signer.key_id();
  row.scrub_timestamp = row.asserted_at;
  row.persist_row_hash = "caller-supplied";

  Object envelope;
  envelope.push_back("asserted_at", Value(base::format_rfc3339(row.asserted_at)));
  if (row.expires_at) envelope.push_back("expires_at", Value(base::format_rfc3339(*row.expires_at)));
  Object mirror;
  mirror.push_back("attestation_id", Value(row.attestation_id));
  mirror.push_back("attesting_key_id", Value(row.attesting_key_id));
  mirror.push_back("attestation_type", Value(row.attestation_type));
  mirror.push_back("attested_key_id", Value(row.attested_key_id));
  base::json::Array subject_values;
  for (const std::string& s : row.subject_key_ids) subject_values.push_back(Value(s));
  mirror.push_back("subject_key_ids", Value(std::move(subject_values)));
  mirror.push_back("cohort_scope", Value(row.cohort_scope));
  envelope.push_back("row", Value(std::move(mirror)));
  for (const auto& member : extra.members()) envelope.push_back(member.first, member.second);
  row.attestation_envelope = Value(std::move(envelope));
  row.original_content_hash =
      federation::crossing::testing::canonical_hash(row.attestation_envelope);
  const auto signature = signer.sign(row.attestation_envelope);
  row.scrub_signature_classical = signature.classical;
  row.scrub_signature_pqc = signature.pqc;
  return row;
}

// A federation-tier row by `signer` about `attested` at the default cohort scope.
inline records::Attestation signed_federation_row(const Signer& signer, std::string id,
                                                  std::string type, std::string attested,
                                                  base::Instant asserted_at,
                                                  const base::json::Object& extra = {},
                                                  std::vector<std::string> subjects = {}) {
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attested_key_id = std::move(attested);
  row.attestation_type = std::move(type);
  row.asserted_at = asserted_at;
  row.subject_key_ids = std::move(subjects);
  return signed_as(signer, std::move(row), extra);
}

// A "scores" row in dimension trust:x:v1 with a note.
inline records::Attestation signed_scores(const Signer& signer, std::string id,
                                          std::string attested, base::Instant asserted_at,
                                          std::string note = "n",
                                          std::vector<std::string> subjects = {}) {
  base::json::Object extra;
  extra.push_back("dimension", base::json::Value("trust:x:v1"));
  extra.push_back("note", base::json::Value(std::move(note)));
  return signed_federation_row(signer, std::move(id), "scores", std::move(attested), asserted_at,
                               extra, std::move(subjects));
}

}  // namespace fenra::store::test
