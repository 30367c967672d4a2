#pragma once

// Admission of a key grant set received from another node: the set is believed only from the
// party that speaks for its axis (an epoch's minter while an active member of the community; a
// blob's author or one of its occurrences; the stream's owner), only with hybrid v2 wraps, and
// only once the attestation plane stores its carrier row. Then every wrap is projected into this
// node's grant table of the axis. A content set whose blob is not yet here is kept in the
// pending ledger and projected when the bytes are adopted. Written once over the directory and
// BlobStorage interfaces.
//
// Every check runs before any write; the carrier row is stored before any projection. Grant
// tables are unions: a repeated set inserts nothing, so admission is idempotent and two
// concurrent admissions of one set each count only the rows they inserted. No lock is held
// across steps. Any thread.

#include <cstdint>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"
#include "fenra/federation/roster/roster_governance.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::federation::key_grants {

struct KeyGrantAdmission {
  KeyGrantAxis axis;
  records::ReplicatedAttestationOutcome attestation;  // the plane's outcome for the carrier row
  std::uint64_t wraps_offered = 0;
  std::uint64_t wraps_written = 0;  // 0 when every wrap was held already, and for a pending set
  bool pending = false;             // a content set whose blob row is not yet on this node
  bool operator==(const KeyGrantAdmission&) const = default;
};

// What admission reads besides the store: the roster governance of the epoch axis's roster fold
// and the self-collective resolutions of the content and stream signer rules.
struct KeyGrantAdmissionContext {
  const roster::RosterGovernance& governance;
  const audience::AudienceResolver& audience;
};

// Admits `signed_set`. Throws records::FederationError: key_grant_refused with its reason
// (malformed, wrap_algorithm_not_v2, signer_not_self, signer_not_minter,
// signer_not_active_member, signer_not_author, attestation_refused, signer_not_stream_owner)
// and detail; backend "key_grant: {blob error}" for a store write or read; the directory's and
// the attestation plane's own errors unchanged.
KeyGrantAdmission apply_replicated_key_grant(const FederationDirectory& directory,
                                             const BlobStorage& storage,
                                             const KeyGrantAdmissionContext& context,
                                             records::SignedAttestation signed_set);

// The node's own admission: the standard roster governance and the self collectives this
// directory resolves (audience::DirectoryAudience over `directory`).
KeyGrantAdmission apply_replicated_key_grant(const FederationDirectory& directory,
                                             const BlobStorage& storage,
                                             records::SignedAttestation signed_set);

// Whether `signer` is an active member occurrence of the community at `at` by this node's
// roster fold: a node key only through the user identity it is steward-bound to; any other key
// as a roster entry itself, through one of its unrevoked occurrences' identities, or as an
// unrevoked occurrence of a roster entry. False for a community this node does not know.
bool is_active_member_occurrence(const FederationDirectory& directory,
                                 const roster::RosterGovernance& governance,
                                 std::string_view community_key_id, std::string_view signer,
                                 const base::Instant& at);

// The result as the Python surface writes it: `axis` (wire form), `attestation` ("inserted",
// "unchanged", "deduplicated" or {"refused":{"reason":word}}), `wraps_offered`,
// `wraps_written`, `pending`.
base::json::Value key_grant_admission_json(const KeyGrantAdmission& admission);

}  // namespace fenra::federation::key_grants
