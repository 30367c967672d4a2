// The interface's own bodies of two member reads that every store runs through its required
// listings: the encryption keys a live device occurrence publishes, and the families a member
// currently sits in. Reads are awaited one at a time with no lock or snapshot across them; a
// failing read ends the call with its error unchanged.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation {

std::optional<records::EncryptionPubkeys> FederationDirectory::resolve_encryption_keys(
    std::string_view occurrence_key_id) const {
  // The clock first: a revocation that takes effect after it is not applied by this call.
  const base::Instant now = base::Instant::now();
  const std::optional<records::IdentityOccurrence> occurrence =
      lookup_identity_for_occurrence(occurrence_key_id);
  if (!occurrence) return std::nullopt;
  if (occurrence->valid_until && !(now < *occurrence->valid_until)) return std::nullopt;
  const std::vector<records::IdentityOccurrenceRevocation> revocations =
      list_identity_occurrence_revocations_for(occurrence->identity_key_id);
  // Both bounds inclusive: a revocation effective before the (re-)assertion does not withdraw
  // the occurrence, and a future-dated one does not withdraw it yet.
  const bool withdrawn = std::any_of(
      revocations.begin(), revocations.end(), [&](const records::IdentityOccurrenceRevocation& r) {
        return r.occurrence_key_id == occurrence->occurrence_key_id && r.effective_at <= now &&
               r.effective_at >= occurrence->asserted_at;
      });
  if (withdrawn) return std::nullopt;
  return occurrence->encryption_pubkeys;
}

std::vector<records::Family> FederationDirectory::list_families_for_member_active(
    std::string_view member_key_id) const {
  // One instant for every roster, taken before any read. The roster names the member; its
  // membership must also be in effect then (the roster less the revocations in effect). No
  // dissolution check: a dissolved family whose roster still holds the member is answered.
  const base::Instant now = base::Instant::now();
  std::vector<records::Family> families = list_families_for_member(member_key_id);
  std::vector<records::Family> active;
  active.reserve(families.size());
  for (records::Family& family : families) {
    const std::vector<records::FamilyMember> roster = roster::active_family_roster(
        *this, family, now, governance::standard_roster_governance());
    if (std::any_of(roster.begin(), roster.end(),
                    [&](const records::FamilyMember& m) { return m.key_id == member_key_id; })) {
      active.push_back(std::move(family));
    }
  }
  return active;
}

}  // namespace fenra::federation
