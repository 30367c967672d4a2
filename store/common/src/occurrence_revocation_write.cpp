/*
 * Prepares an offered identity occurrence revocation for storage. One that is already held gives
 * nullopt; any other must pass admission before its hash and JSON column texts are gathered in a
 * SignedOccurrenceRevocationWrite. Nothing is written here. The remaining functions build the
 * error and the record key for a pair of identity and occurrence.
 */
#include "fenra/store/common/occurrence_revocation_write.hpp"

#include <exception>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/identity_occurrence_revocation.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/federation/admission/occurrence_revocation_admission.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store {

namespace {

using records::FederationError;

// Runs an encoder and turns any std::exception into a backend error that starts with the given
// prefix, so the message tells which column failed.
template <typename Write>
std::string column_text(std::string_view prefix, Write write) {
  try {
    return write();
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string(prefix) + error.what());
  }
}

}  // namespace

std::optional<SignedOccurrenceRevocationWrite> admit_offered_occurrence_revocation(
    const federation::FederationDirectory& directory,
    const records::SignedIdentityOccurrenceRevocation& offered) {
  namespace policy = federation::replication_policy;
  if (policy::held_already(directory, policy::EnvelopeKind::IdentityOccurrenceRevocation,
                           offered)) {
    return std::nullopt;
  }
  federation::admission::admit_signed_identity_occurrence_revocation(directory, offered);
  SignedOccurrenceRevocationWrite write;
  write.row = offered.identity_occurrence_revocation;
  // The hash computed here replaces whatever hash the offer carried.
  write.row.persist_row_hash = records::compute_persist_row_hash(
      codecs::identity_occurrence_revocation_value(offered.identity_occurrence_revocation));
  write.attesting_key_id = offered.attesting_key_id;
  // The witnesses keep the order they have in the row, and an empty set gives "[]".
  write.witness_set_json = column_text("witness_set encode: ", [&] {
    base::json::Array witnesses;
    for (const std::string& witness : write.row.witness_set) witnesses.emplace_back(witness);
    return base::json::write_compact(base::json::Value(std::move(witnesses)));
  });
  write.signed_envelope_json = column_text(
      "signed_envelope: ", [&] { return base::json::write_compact(offered.signed_envelope); });
  write.signature_json = column_text(
      "signature: ", [&] { return codecs::write_transport_binding_signature(offered.signature); });
  return write;
}

// Builds the error without throwing it; that is left to the caller.
FederationError occurrence_revocation_held(std::string_view identity_key_id,
                                           std::string_view occurrence_key_id) {
  return FederationError::backend("insert " + std::string(kOccurrenceRevocationLabel) +
                                  ": this store already holds a revocation of (" +
                                  std::string(identity_key_id) + ", " +
                                  std::string(occurrence_key_id) + ")");
}

// The key holds no time, so two revocations of the same identity and occurrence share one key.
std::string occurrence_revocation_record_key(const records::IdentityOccurrenceRevocation& row) {
  return wire_record_key(
      {{"identity_key_id", row.identity_key_id}, {"occurrence_key_id", row.occurrence_key_id}});
}

}  // namespace fenra::store
