#include "fenra/store/common/pqc_completion.hpp"

#include <string>
#include <utility>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"

namespace fenra::store {

namespace {

using records::FederationError;

template <typename Row>
Row pending_row(std::optional<Row> row, std::string_view table, std::string_view id) {
  if (!row) throw federation::rules::row_does_not_exist(table, id);
  if (row->scrub_signature_pqc && row->pqc_completed_at) {
    throw FederationError::conflict(std::string(table) + " row " + std::string(id) +
                                    " is already PQC-complete");
  }
  return std::move(*row);
}

}  // namespace

records::KeyRecord completed_key_record(const federation::FederationDirectory& directory,
                                        std::optional<records::KeyRecord> stored,
                                        std::string_view key_id,
                                        std::string_view pubkey_ml_dsa_65_base64,
                                        std::string_view scrub_signature_pqc, base::Instant now) {
  const std::string id(key_id);
  if (!stored) throw federation::rules::row_does_not_exist("federation_keys", id);
  if (stored->pubkey_ml_dsa_65_base64 && stored->scrub_signature_pqc && stored->pqc_completed_at) {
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
  candidate.pqc_completed_at = now;
  candidate.persist_row_hash = codecs::key_record_row_hash(candidate);
  return candidate;
}

records::Attestation completed_attestation(std::optional<records::Attestation> row,
                                           std::string_view attestation_id,
                                           std::string_view scrub_signature_pqc,
                                           base::Instant now) {
  records::Attestation out = pending_row(std::move(row), "federation_attestations", attestation_id);
  out.scrub_signature_pqc = std::string(scrub_signature_pqc);
  out.pqc_completed_at = now;
  out.persist_row_hash = codecs::attestation_row_hash(out);
  return out;
}

records::Revocation completed_revocation(std::optional<records::Revocation> row,
                                         std::string_view revocation_id,
                                         std::string_view scrub_signature_pqc, base::Instant now) {
  records::Revocation out = pending_row(std::move(row), "federation_revocations", revocation_id);
  out.scrub_signature_pqc = std::string(scrub_signature_pqc);
  out.pqc_completed_at = now;
  out.persist_row_hash = codecs::revocation_row_hash(out);
  return out;
}

}  // namespace fenra::store
