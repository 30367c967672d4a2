// The write of a family amendment.

#include "membership/family_amendment.hpp"

#include <string>

#include "fenra/codecs/signed_family.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/family_dissolution.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation::membership {

std::uint32_t apply_family_amendment(const FederationDirectory& directory,
                                     const records::SignedFamily& superseding,
                                     const std::optional<base::json::Value>& authorization) {
  const records::Family& family = superseding.family;
  // Comes before any directory read, so a malformed protocol is the error reported even when the
  // held family is also dissolved.
  if (!rules::is_valid_consensus_protocol(family.consensus_protocol)) {
    throw records::FederationError(
        records::federation_error::ConsensusProtocolMalformed{family.consensus_protocol});
  }
  // A family the store does not hold is left to the store's own unknown-group refusal.
  if (const auto held = directory.lookup_family(family.family_key_id)) {
    // Judges the held row, not the superseding one: an amendment that itself sets dissolved_at
    // passes here, and one built on an already dissolved row is refused.
    ensure_family_not_dissolved(*held);
  }
  base::json::Value row;
  try {
    // The row is serialized in full before the store is called, so a failure at this step leaves
    // nothing written and surfaces as a backend error rather than as a refusal of the amendment.
    row = codecs::signed_family_value(superseding);
  } catch (const base::Error& error) {
    throw records::FederationError::backend(std::string("supersede_family snapshot serialize: ") +
                                            error.what());
  }
  return directory.supersede_group_row(records::Cohort::family, row, authorization);
}

}  // namespace fenra::federation::membership
