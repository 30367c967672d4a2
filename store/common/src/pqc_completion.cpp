#include "fenra/store/common/pqc_completion.hpp"

#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"

namespace fenra::store {

using records::FederationError;

namespace {

// The relational stores keep instants to the microsecond (PostgreSQL rounds finer digits), so
// the completion instant is cut to one before it is hashed: the stored instant and the row
// hash then agree on every backend.
base::Instant whole_microseconds(base::Instant instant) {
  instant.nanos -= instant.nanos % 1000;
  return instant;
}

bool key_complete(const records::KeyRecord& record) {
  return record.pubkey_ml_dsa_65_base64 && record.scrub_signature_pqc && record.pqc_completed_at;
}

}  // namespace

records::KeyRecord completed_key_row(const federation::FederationDirectory& directory,
                                     std::string_view key_id,
                                     std::string_view pubkey_ml_dsa_65_base64,
                                     std::string_view scrub_signature_pqc,
                                     const base::Instant& completed_at) {
  const std::string id(key_id);
  // Its failures keep their own wording ("lookup federation_keys: ...").
  std::optional<records::KeyRecord> stored = directory.lookup_public_key(id);
  if (!stored) throw federation::rules::row_does_not_exist("federation_keys", id);
  if (key_complete(*stored)) {
    throw FederationError::conflict("federation_keys row " + id + " is already PQC-complete");
  }

  // A key already in the row is replaced: the checks decide whether the given one may stand.
  records::KeyRecord candidate = std::move(*stored);
  candidate.pubkey_ml_dsa_65_base64 = std::string(pubkey_ml_dsa_65_base64);
  candidate.scrub_signature_pqc = std::string(scrub_signature_pqc);
  if (const std::optional<std::string> reason =
          records::check_registration_envelope_binds(candidate)) {
    throw FederationError::signature_invalid("attach_key_pqc_signature refused for " + id + ": " +
                                             *reason);
  }
  try {
    (void)records::verify_key_registration(directory, candidate);
  } catch (const FederationError& error) {
    throw FederationError::signature_invalid(
        "attach_key_pqc_signature refused for " + id +
        ": the row does not verify with the attached ML-DSA-65 key and signature \u2014 an "
        "attached PUBLIC KEY that nothing proves possession of is a permanent takeover of this "
        "identity's PQC leg (FENRAPersist#657): " +
        error.what());
  }
  candidate.pqc_completed_at = whole_microseconds(completed_at);
  candidate.persist_row_hash = codecs::key_record_row_hash(candidate);
  return candidate;
}

records::Attestation completed_attestation_row(std::optional<records::Attestation> stored,
                                               std::string_view attestation_id,
                                               std::string_view scrub_signature_pqc,
                                               const base::Instant& completed_at) {
  const std::string id(attestation_id);
  if (!stored) throw federation::rules::row_does_not_exist("federation_attestations", id);
  // A row that carries its ML-DSA-65 half, completion instant or not, keeps it: the half may
  // be its signer's own, which no completion of this node may replace.
  if (stored->scrub_signature_pqc) {
    throw FederationError::conflict("federation_attestations row " + id +
                                    " is already PQC-complete");
  }
  // Either tier: a local-tier row is completed like a federation-tier one and stays local.
  stored->scrub_signature_pqc = std::string(scrub_signature_pqc);
  stored->pqc_completed_at = whole_microseconds(completed_at);
  stored->persist_row_hash = codecs::attestation_row_hash(*stored);
  return std::move(*stored);
}

records::Revocation completed_revocation_row(std::optional<records::Revocation> stored,
                                             std::string_view revocation_id,
                                             std::string_view scrub_signature_pqc,
                                             const base::Instant& completed_at) {
  const std::string id(revocation_id);
  if (!stored) throw federation::rules::row_does_not_exist("federation_revocations", id);
  if (stored->scrub_signature_pqc) {
    throw FederationError::conflict("federation_revocations row " + id +
                                    " is already PQC-complete");
  }
  stored->scrub_signature_pqc = std::string(scrub_signature_pqc);
  stored->pqc_completed_at = whole_microseconds(completed_at);
  stored->persist_row_hash = codecs::revocation_row_hash(*stored);
  return std::move(*stored);
}

void throw_concurrently_completed(std::string_view table) {
  throw FederationError::conflict(std::string(table) + " row was concurrently completed");
}

std::vector<records::HybridPendingRow> parsed_pending_rows(std::vector<StoredPendingRow> rows,
                                                           std::string_view envelope_column) {
  std::vector<records::HybridPendingRow> pending;
  pending.reserve(rows.size());
  for (StoredPendingRow& row : rows) {
    base::json::Value envelope;
    try {
      envelope = base::json::parse(row.envelope_text);
    } catch (const base::json::ParseError& error) {
      throw FederationError::backend(std::string(envelope_column) + " decode: " + error.what());
    }
    pending.push_back(
        {std::move(row.id), std::move(envelope), std::move(row.scrub_signature_classical)});
  }
  return pending;
}

}  // namespace fenra::store
