// The audience memo's key, read from an attestation row.

#include "fenra/edge/replication/audience_key.hpp"

#include <exception>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/cohort_target.hpp"

namespace fenra::edge::replication {

namespace {

// Turns an attestation row and a recipient into the key under which an audience answer is
// remembered. The plain fields are copied from the row; the rest is read out of its JSON envelope,
// where string_member gives nothing for a non-object, an absent member or a member that is not a
// string.
std::optional<std::string> string_member(const base::json::Value& v, std::string_view name) {
  if (!v.is_object()) return std::nullopt;
  const base::json::Value* m = v.find(name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

}  // namespace

AttestationAudienceKey audience_key(const records::Attestation& row, std::string recipient) {
  const base::json::Value& envelope = row.attestation_envelope;
  AttestationAudienceKey key;
  key.recipient = std::move(recipient);
  key.attesting_key_id = row.attesting_key_id;
  key.attested_key_id = row.attested_key_id;
  key.subject_key_ids = row.subject_key_ids;
  key.attestation_type = row.attestation_type;
  key.cohort_scope = row.cohort_scope;
  key.dimension = string_member(envelope, "dimension");
  key.for_key_id = federation::audience::grant_for_key_id(envelope);
  key.references_attestation_id = string_member(envelope, "references_attestation_id");
  // Keeps three cases apart: no target leaves the state as constructed, a readable one sets id and
  // its text, and one that throws sets malformed without text, so a bad target is not mistaken for
  // a missing one.
  try {
    if (auto target = records::cohort_target_of_payload(envelope)) {
      key.cohort_target_state = AttestationAudienceKey::Target::id;
      key.cohort_target = std::move(*target);
    }
  } catch (const std::exception&) {
    key.cohort_target_state = AttestationAudienceKey::Target::malformed;
  }
  return key;
}

}  // namespace fenra::edge::replication
