// The operator's peer records: the rules every store shares (see peer_records.hpp).

#include "fenra/federation/rules/peer_records.hpp"

#include <string>
#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/federation/rules/membership_writes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::rules {

namespace {

using base::json::Object;
using base::json::Value;
using records::FederationError;

constexpr std::string_view kZeroContentHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace

// Tests for emptiness only: a key made of blanks or of invalid base64 passes. The arguments are
// tested in parameter order, and the first empty one is named in the error.
void check_peer_record_arguments(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                 std::string_view identity_type) {
  if (key_id.empty()) throw FederationError::invalid_argument("key_id must be non-empty");
  if (pubkey_ed25519_base64.empty()) {
    throw FederationError::invalid_argument("pubkey_ed25519_base64 must be non-empty");
  }
  if (identity_type.empty()) {
    throw FederationError::invalid_argument("identity_type must be non-empty");
  }
}

// Builds the key record for a peer added by an operator and runs the role rules on it. The result
// is not complete: the two timestamps and the row hash are set by stamp_peer_key_record, which has
// to run before the record is stored.
records::KeyRecord admit_peer_record(const FederationDirectory& directory, std::string_view key_id,
                                     std::string_view pubkey_ed25519_base64,
                                     std::string_view identity_type) {
  records::KeyRecord record;
  record.key_id = std::string(key_id);
  record.pubkey_ed25519_base64 = std::string(pubkey_ed25519_base64);
  record.algorithm = "hybrid";
  record.identity_type = std::string(identity_type);
  // The record refers to itself: the peer's own key id also serves as identity_ref and, below, as
  // scrub_key_id.
  record.identity_ref = std::string(key_id);
  record.registration_envelope = Value(Object{{"peer_added_by_operator", Value(true)}});
  record.original_content_hash = std::string(kZeroContentHash);
  record.scrub_key_id = std::string(key_id);
  record.consent_role = "unregistered";
  // Refused before the general role checks, so the caller gets this specific explanation and not
  // whatever error those checks would raise.
  if (records::identity_type_set_has(identity_type, "accord_holder")) {
    throw FederationError::invalid_argument(
        "add_peer_record " + record.key_id + ": identity_type " + record.identity_type +
        " claims `accord_holder`, which is HARDWARE-attested \u2014 and an operator-added peer "
        "record carries no `attestation_evidence` to attest with (this door hardcodes it to "
        "None). Register an accord holder through the signed registration path, where its "
        "evidence can be checked (FENRAPersist#656/#543)");
  }
  // Both role checks read the record, so every field they may look at has to be set above this
  // point.
  records::check_identity_type_roles(record);
  admission::run_role_admissions(directory, record, accord::accord_holder_bootstrap_anchor());
  return record;
}

void stamp_peer_key_record(records::KeyRecord& record, base::Instant now) {
  record.valid_from = now;
  record.scrub_timestamp = now;
  // The hash is taken last because it is computed from the record; a field changed after this line
  // would leave the stored hash out of step.
  record.persist_row_hash = codecs::key_record_row_hash(record);
}

records::PeerMetadataRow fresh_peer_metadata_row(
    std::string_view key_id, const std::optional<std::string>& transport_identity,
    base::Instant now) {
  records::PeerMetadataRow row;
  row.key_id = std::string(key_id);
  // A new peer starts untrusted whatever the caller knows about it. Raising the trust takes a
  // separate PeerTrust update through apply_peer_metadata_update.
  row.trust = records::PeerTrust::untrusted;
  row.transport_identity = transport_identity;
  row.inserted_at = now;
  row.updated_at = now;
  row.persist_row_hash = codecs::peer_metadata_row_hash(row);
  return row;
}

// Changes the one field that the update's alternative stands for, then refreshes updated_at and
// the row hash. The other fields keep their values.
void apply_peer_metadata_update(records::PeerMetadataRow& row, const PeerMetadataUpdate& update,
                                base::Instant now) {
  struct Apply {
    records::PeerMetadataRow& row;
    void operator()(const PeerAliasChange& c) const { row.alias = c.alias; }
    void operator()(records::PeerTrust trust) const { row.trust = trust; }
    void operator()(const PeerNotesChange& c) const { row.notes = c.notes; }
    void operator()(const PeerPolicyChange& c) const { row.policy_blob = c.policy; }
  };
  // The visitor holds a reference to the row, so its const operators still write to the caller's
  // object. std::visit needs an overload for each alternative, so a new kind of update must get
  // one in Apply.
  std::visit(Apply{row}, update);
  row.updated_at = now;
  row.persist_row_hash = codecs::peer_metadata_row_hash(row);
}

// Marks the row and keeps its alias, trust, notes and policy. Calling it again moves removed_at to
// the later time.
void mark_peer_metadata_removed(records::PeerMetadataRow& row, base::Instant now) {
  row.removed_at = now;
  row.updated_at = now;
  row.persist_row_hash = codecs::peer_metadata_row_hash(row);
}

// No policy stays no text, while a policy that is JSON null becomes the text "null"; the two
// remain distinct.
std::optional<std::string> peer_policy_text(const std::optional<base::json::Value>& policy) {
  if (!policy) return std::nullopt;
  try {
    return base::json::write_compact(*policy);
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("policy_blob serialize: ") + error.what());
  }
}

void check_peer_removal_reason(std::string_view reason) {
  // Blank in any Unicode white space: an ideographic space is no more a reason than a blank.
  if (base::trim_unicode_white(reason).empty()) {
    throw FederationError::invalid_argument(
        "remove_peer_record: a removal is an attributed act \u2014 `reason` is required "
        "(FENRAPersist#721)");
  }
}

records::HardCaseEvent peer_removal_event(std::string_view key_id, bool hard,
                                          std::string_view reason,
                                          std::optional<std::string_view> delegation_id,
                                          base::Instant now) {
  records::HardCaseEvent event;
  // A random id makes each call a separate event, even for the same peer and reason, unlike
  // membership_removal_event, whose id follows from its inputs.
  event.event_id = crypto::random_uuid_v4();
  event.kind = "admin_action:peer_removal";
  event.target_key_id = std::string(key_id);
  // Without a delegation the member is written as null, which check_admin_action_attribution
  // treats as absent and refuses. The kind set above brings this event under that check.
  event.detail = Value(Object{{"delegation_id", delegation_id ? Value(std::string(*delegation_id)) : Value()},
                              {"hard", Value(hard)},
                              {"reason", Value(std::string(reason))}});
  event.emitted_at = now;
  return event;
}

}  // namespace fenra::federation::rules
