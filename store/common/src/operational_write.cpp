/*
 * Prepares offered organizations, memberships and partner records for storage without writing them
 * itself. Each admit function first asks whether the directory already holds the envelope, then
 * runs the admission checks, and last returns a copy with a newly computed persist_row_hash. An
 * empty optional tells the caller there is nothing to store. The results of the checks are not
 * used here, so only an exception stops a row from being returned. The other helpers build the
 * conflict error, the column texts and the record key that go with such a write.
 */
#include "fenra/store/common/operational_write.hpp"

#include <exception>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/organization.hpp"
#include "fenra/codecs/partner_record.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/federation/admission/operational_admission.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store {

namespace {

namespace policy = federation::replication_policy;
namespace admission = federation::admission;
using records::FederationError;

}  // namespace

std::optional<records::Organization> admit_offered_organization(
    const federation::FederationDirectory& directory, const records::Organization& offered,
    base::Instant now) {
  // This test comes before admission, so a repeat of a held envelope ends here and is not judged
  // again against the present directory and time.
  if (policy::held_already(directory, policy::EnvelopeKind::Organization, offered)) {
    return std::nullopt;
  }
  admission::admit_organization(directory, offered, now);
  records::Organization row = offered;
  // Whatever persist_row_hash the offer carried is overwritten in the copy by one computed here.
  row.persist_row_hash = records::compute_persist_row_hash(codecs::organization_value(offered));
  return row;
}

std::optional<records::OrgMembership> admit_offered_org_membership(
    const federation::FederationDirectory& directory, const records::OrgMembership& offered,
    base::Instant now) {
  if (policy::held_already(directory, policy::EnvelopeKind::OrgMembership, offered)) {
    return std::nullopt;
  }
  admission::admit_org_membership(directory, offered, now);
  records::OrgMembership row = offered;
  row.persist_row_hash = records::compute_persist_row_hash(codecs::org_membership_value(offered));
  return row;
}

std::optional<records::SignedPartnerRecord> admit_offered_partner_record(
    const federation::FederationDirectory& directory, const records::SignedPartnerRecord& offered,
    base::Instant now) {
  if (policy::held_already(directory, policy::EnvelopeKind::PartnerRecord, offered)) {
    return std::nullopt;
  }
  admission::admit_partner_record(directory, offered, now);
  // The revision is judged against the records listed for the same license_id, and they are read
  // only after the offer has passed admission.
  const std::vector<records::PartnerRecord> held =
      directory.list_partner_records_for(offered.partner_record.license_id);
  admission::check_partner_revision(held, offered.partner_record);
  records::SignedPartnerRecord record = offered;
  // The hash belongs to the inner partner record, not to the signed wrapper around it.
  record.partner_record.persist_row_hash = codecs::partner_record_row_hash(offered.partner_record);
  return record;
}

// Returns the error instead of throwing it, so the caller chooses where to throw. Label
// "organization" with id "a1" reads "organization attestation_id a1 already exists with differing
// content".
FederationError operational_conflict(std::string_view label, std::string_view attestation_id) {
  return FederationError(records::federation_error::Conflict{
      std::string(label) + " attestation_id " + std::string(attestation_id) +
      " already exists with differing content"});
}

// Equal hashes return quietly, which makes writing the same content twice harmless; a differing
// hash under the same id is a conflict.
void held_row_settles(std::string_view label, std::string_view attestation_id,
                      std::string_view held_row_hash, std::string_view offered_row_hash) {
  if (held_row_hash != offered_row_hash) throw operational_conflict(label, attestation_id);
}

std::string operational_envelope_text(const base::json::Value& envelope) {
  try {
    return base::json::write_compact_sorted(envelope);
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("serialize envelope: ") + error.what());
  }
}

// The array is assembled by hand because the codec appends one signature at a time to the string.
// No signatures give "[]", and two give "[a,b]".
std::string steward_signatures_text(const std::vector<records::ThresholdSignature>& signatures) {
  try {
    std::string out = "[";
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      if (i > 0) out += ',';
      codecs::write_threshold_signature(signatures[i], out);
    }
    out += ']';
    return out;
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("serialize steward signatures: ") + error.what());
  }
}

std::string operational_record_key(std::string_view attestation_id) {
  return wire_record_key({{"attestation_id", attestation_id}});
}

}  // namespace fenra::store
