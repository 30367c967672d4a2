#pragma once

// The operator's own peer records, written once for every store: the argument checks, the
// admission of an operator-added peer's key record, the metadata row of a new or revived peer,
// the one-field updates and the attributed removal's hard case. The stores keep the rows and
// make every check that decides a write (stored public key, transport identity, liveness,
// attestation count) inside their write; these rules read no clock and hold no state.
//
// Threads: the caller's. admit_peer_record reads the directory it is given (the role
// admissions); everything else touches nothing outside its arguments.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/peer.hpp"

namespace fenra::federation::rules {

// Refuses, in this order, an empty key id, public key or identity type (length zero; nothing is
// trimmed) with FederationError (invalid argument) "<name> must be non-empty".
void check_peer_record_arguments(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                 std::string_view identity_type);

// The candidate key record of an operator-added peer (algorithm "hybrid", envelope
// {"peer_added_by_operator": true}, zero content hash, no roles, no evidence, self-scrubbed with
// an empty signature, consent role "unregistered"), admitted: an identity type naming
// `accord_holder` is refused (an operator-added row has no evidence to attest it with), then the
// identity-type check and the role admissions run. Throws the first refusal unchanged. The
// instants are stamped by stamp_peer_key_record.
records::KeyRecord admit_peer_record(const FederationDirectory& directory, std::string_view key_id,
                                     std::string_view pubkey_ed25519_base64,
                                     std::string_view identity_type);

// Sets valid_from and scrub_timestamp to `now` and recomputes the row hash.
void stamp_peer_key_record(records::KeyRecord& record, base::Instant now);

// A live, untrusted row with no annotations, inserted and updated at `now`, its hash computed.
records::PeerMetadataRow fresh_peer_metadata_row(std::string_view key_id,
                                                 const std::optional<std::string>& transport_identity,
                                                 base::Instant now);

// The one change an update carries. A policy always stores a value (JSON null included).
struct PeerAliasChange {
  std::optional<std::string> alias;
};
struct PeerNotesChange {
  std::optional<std::string> notes;
};
struct PeerPolicyChange {
  base::json::Value policy;
};
using PeerMetadataUpdate =
    std::variant<PeerAliasChange, records::PeerTrust, PeerNotesChange, PeerPolicyChange>;

// Replaces the field `update` carries, sets updated_at to `now` and recomputes the row hash.
void apply_peer_metadata_update(records::PeerMetadataRow& row, const PeerMetadataUpdate& update,
                                base::Instant now);

// Marks the row removed at `now` (removed_at and updated_at) and recomputes the row hash.
void mark_peer_metadata_removed(records::PeerMetadataRow& row, base::Instant now);

// The stored JSON text of a policy blob (compact). Throws FederationError (backend)
// "policy_blob serialize: <cause>".
std::optional<std::string> peer_policy_text(const std::optional<base::json::Value>& policy);

// Refuses a reason that is empty after trimming white space (FederationError, invalid argument).
void check_peer_removal_reason(std::string_view reason);

// The hard case of a removal: a fresh version-4 id, kind "admin_action:peer_removal", target
// the key id, no subject, detail {"delegation_id", "hard", "reason"} (the reason untrimmed),
// emitted at `now`.
records::HardCaseEvent peer_removal_event(std::string_view key_id, bool hard,
                                          std::string_view reason,
                                          std::optional<std::string_view> delegation_id,
                                          base::Instant now);

}  // namespace fenra::federation::rules
