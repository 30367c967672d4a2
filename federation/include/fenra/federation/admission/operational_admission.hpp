#pragma once

// The gate every store runs before it writes an operational record: an organization, an
// organization membership or a partner record. The checks run in a fixed order and the first
// refusal wins, so every store refuses one offer with one text:
//
//   organization, org membership: clock skew of `asserted_at`, payment-processor identifiers in
//     the envelope, column binding, the attester's hybrid signature against the directory's keys,
//     the live steward roster, then operational authority (a live steward, or OrgAdmin in the
//     row's organization by the memberships the directory already holds).
//   partner record: clock skew, payment-processor identifiers, the steward roster, then the
//     quorum admission (binding, set semantics, strict-majority policy, distinct valid stewards);
//     the licence's revision floor is checked by the caller against the revisions it holds.
//
// A membership never authorizes itself: it is not held while it is judged. The first OrgAdmin of
// an organization is therefore granted by a live steward.
//
// Read-only and stateless: directory reads in sequence on the calling thread, no lock held
// across them; the clock is read by the caller.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {
struct Organization;
struct OrgMembership;
struct PartnerRecord;
struct SignedPartnerRecord;
}  // namespace fenra::records
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::federation::operational {
struct StewardRoster;
}

namespace fenra::federation::admission {

// Refuses (ClockSkewViolation, both instants in RFC 3339 with "+00:00") an `asserted_at` more
// than 300 seconds after `now`; exactly 300 seconds passes, any age passes.
void refuse_future_dated(base::Instant asserted_at, base::Instant now);

// The column bindings of the two single-signer planes, in their fixed orders; the first unbound
// column throws OperationalEnvelopeUnbound.
void bind_organization_columns(const records::Organization& row);
void bind_org_membership_columns(const records::OrgMembership& row);

// Passes for a live steward, or for an actor that holds org_admin in `org_id` through the held
// `memberships` (as signed grants) anchored at the roster. Otherwise OperationalAuthority
// "actor \"..\" lacks OrgAdmin in org \"..\" (reason: NoQualifyingGrant|ChainNotAnchored)".
void establish_operational_authority(std::string_view actor, std::string_view org_id,
                                     std::span<const records::OrgMembership> memberships,
                                     const operational::StewardRoster& roster);

// The full admission of each kind up to the write (see above); nothing is written.
void admit_organization(const FederationDirectory& directory, const records::Organization& row,
                        base::Instant now);
void admit_org_membership(const FederationDirectory& directory, const records::OrgMembership& row,
                          base::Instant now);
void admit_partner_record(const FederationDirectory& directory,
                          const records::SignedPartnerRecord& offered, base::Instant now);

// The revision floor of a licence: every revision must exceed each held revision of its
// licence (`held`, the licence's stored records); PartnerRecordRollback otherwise. A first
// revision passes whatever its number.
void check_partner_revision(std::span<const records::PartnerRecord> held,
                            const records::PartnerRecord& offered);

}  // namespace fenra::federation::admission
