/*
 * Turns an offered identity occurrence into the values a store writes, and handles the work around
 * that write. admit_offered_occurrence passes over what is already held, runs admission and the
 * local checks, and only then fills a SignedOccurrenceWrite with the row, its JSON texts, route
 * and content hash. rewrap_to_admitted_device is a follow-up step whose failure does not undo the
 * admission. The other functions order a history and build the record key.
 */
#include "fenra/store/common/occurrence_write.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/federation/admission/envelope_builders.hpp"
#include "fenra/federation/admission/occurrence_admission.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store {

namespace {

using records::FederationError;

}  // namespace

// Nothing is returned, so a refusal can reach the caller only as an exception from one of the two
// checks.
void check_local_occurrence(const records::IdentityOccurrence& occurrence) {
  federation::replication_policy::validate_device_class(occurrence.device_class);
  federation::replication_policy::check_encryption_pubkeys(occurrence.encryption_pubkeys);
}

// The members are written by hand in a fixed order, so equal bindings give equal text.
// write_string adds the quotes and escapes, and a binding without aspects ends in an empty array.
std::string transport_binding_text(const records::OccurrenceTransportBinding& binding) {
  std::string out = "{\"reticulum_x25519_pubkey_base64\":";
  base::json::write_string(binding.reticulum_x25519_pubkey_base64, out);
  out += ",\"reticulum_ed25519_pubkey_base64\":";
  base::json::write_string(binding.reticulum_ed25519_pubkey_base64, out);
  out += ",\"destination_hash_base64\":";
  base::json::write_string(binding.destination_hash_base64, out);
  out += ",\"app_name\":";
  base::json::write_string(binding.app_name, out);
  out += ",\"aspects\":[";
  for (std::size_t i = 0; i < binding.aspects.size(); ++i) {
    if (i > 0) out += ',';
    base::json::write_string(binding.aspects[i], out);
  }
  out += "]}";
  return out;
}

// Orders by time, then identity, then attesting key, so rows with equal times come out the same
// way whatever order they were read in. Rows equal in all three keep their incoming order, because
// the sort is stable.
void sort_occurrence_history(std::vector<records::IdentityOccurrenceHistoryRow>& history) {
  std::stable_sort(history.begin(), history.end(),
                   [](const records::IdentityOccurrenceHistoryRow& a,
                      const records::IdentityOccurrenceHistoryRow& b) {
                     if (a.asserted_at != b.asserted_at) return a.asserted_at < b.asserted_at;
                     if (a.identity_key_id != b.identity_key_id) {
                       return a.identity_key_id < b.identity_key_id;
                     }
                     return a.attesting_key_id < b.attesting_key_id;  // none orders first
                   });
}

std::optional<SignedOccurrenceWrite> admit_offered_occurrence(
    const federation::FederationDirectory& directory,
    const records::SignedIdentityOccurrence& offered) {
  namespace policy = federation::replication_policy;
  if (policy::held_already(directory, policy::EnvelopeKind::IdentityOccurrence, offered)) {
    return std::nullopt;
  }
  federation::admission::admit_signed_identity_occurrence(directory, offered, base::Instant::now());
  check_local_occurrence(offered.identity_occurrence);

  SignedOccurrenceWrite write;
  write.row = offered.identity_occurrence;
  // The store's hash replaces whatever the offer carried.
  write.row.persist_row_hash = codecs::identity_occurrence_row_hash(write.row);
  write.attesting_key_id = offered.attesting_key_id;
  try {
    write.signed_envelope_json = base::json::write_compact(offered.signed_envelope);
  } catch (const std::exception& e) {
    throw FederationError::backend(std::string("signed_envelope: ") + e.what());
  }
  try {
    write.signature_json = codecs::write_transport_binding_signature(offered.signature);
  } catch (const std::exception& e) {
    throw FederationError::backend(std::string("signature: ") + e.what());
  }
  // Without a transport binding, both the binding text and the route keep their defaults.
  if (write.row.transport_binding) {
    write.transport_binding_json = transport_binding_text(*write.row.transport_binding);
    write.route = project_route(*write.row.transport_binding, write.row.occurrence_key_id,
                                write.row.asserted_at);
  }
  // The content hash must cover the row as it is stored, so a copy of the offer is given the
  // store's row hash first. Hashing the offer itself would make the result depend on whatever hash
  // the sender put in.
  records::SignedIdentityOccurrence stored = offered;
  stored.identity_occurrence.persist_row_hash = write.row.persist_row_hash;
  write.wire_content_hash =
      federation::replication_policy::sha256_hex(codecs::write_signed_identity_occurrence(stored));
  return write;
}

void rewrap_to_admitted_device(const federation::FederationDirectory& directory,
                               const records::IdentityOccurrence& occurrence,
                               std::string_view log_target) {
  // With equal ids the occurrence is the identity's own key, so there is no separate device to
  // re-wrap for.
  if (occurrence.identity_key_id == occurrence.occurrence_key_id) return;
  try {
    directory.rewrap_to_new_recipient(occurrence.identity_key_id, occurrence.occurrence_key_id);
  } catch (const std::exception& e) {
    // The occurrence is already admitted at this point, so the failure is logged with both key ids
    // and not passed on to the caller.
    base::log::warn(log_target,
                    "admitted; re-wrap of this node's epochs to the device failed and is left to "
                    "the pending-KeyGrant sweep (#916)",
                    {{"error", std::string_view(e.what())},
                     {"identity_key_id", std::string_view(occurrence.identity_key_id)},
                     {"occurrence_key_id", std::string_view(occurrence.occurrence_key_id)}});
  }
}

// The key leaves out the assertion time, so a later occurrence with the same identity and
// occurrence keys maps to the same record.
std::string occurrence_record_key(const records::IdentityOccurrence& occurrence) {
  return wire_record_key({{"identity_key_id", occurrence.identity_key_id},
                          {"occurrence_key_id", occurrence.occurrence_key_id}});
}

}  // namespace fenra::store
