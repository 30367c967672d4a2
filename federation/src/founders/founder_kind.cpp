/*
 * Sorts a founder key into one of three kinds as of a given instant, using its node-bearing state,
 * the accord family's roster and the key's identity type. A directory that does not support the
 * family or roster queries is treated as having no accord seats, while other failures are passed
 * on.
 */
#include "fenra/federation/founders/founder_kind.hpp"

#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation::founders {

std::optional<records::Family> lookup_family_if_served(const FederationDirectory& directory,
                                                       std::string_view family_key_id) {
  try {
    return directory.lookup_family(family_key_id);
  } catch (const records::FederationError& error) {
    // An unsupported lookup is made to look like an absent family, so callers handle both in one
    // way. Any other error is rethrown, since it does not show that the family is missing.
    if (is_kind(error, "federation_ops_proxy_unsupported")) return std::nullopt;
    throw;
  }
}

std::vector<std::string> accord_roster_at(const FederationDirectory& directory,
                                          const records::Family& accord, const base::Instant& at) {
  std::vector<std::string> ids;
  try {
    // The roster is evaluated at the given instant under the standard governance rules, so the
    // seats found are those active then, which may differ from the members listed in the family
    // row.
    for (const records::FamilyMember& m : roster::active_family_roster(
             directory, accord, at, governance::standard_roster_governance())) {
      ids.push_back(m.key_id);
    }
  } catch (const records::FederationError& error) {
    if (!is_kind(error, "federation_ops_proxy_unsupported")) throw;
    ids.clear();
  }
  return ids;
}

bool is_accord_seat_at(const FederationDirectory& directory, std::string_view key_id,
                       const base::Instant& at) {
  const std::optional<records::Family> accord =
      lookup_family_if_served(directory, kAccordFamilyKeyId);
  // Without an accord family there are no seats to hold, so every key gets false.
  if (!accord) return false;
  for (const std::string& seat : accord_roster_at(directory, *accord, at)) {
    if (seat == key_id) return true;
  }
  return false;
}

FounderClassification classify_founder_key(const FederationDirectory& directory,
                                           const records::KeyRecord& record,
                                           const base::Instant& at) {
  const roster::NodeBearingAt bearing = roster::node_bearing_at(directory, record.key_id, at);
  // The starting kind stands unless a later test replaces it. The next change always comes from
  // the node-bearing lookup, whichever kind is chosen, so the caller learns when that part of the
  // answer may shift.
  FounderClassification out{FounderKind::NodeBearing, bearing.next_change};
  // Node-bearing takes precedence: a key that bears a node at this instant is reported so even if
  // it also holds an accord seat or has the user identity type. A seat in turn outranks the user
  // type.
  if (bearing.node_bearing) return out;
  if (is_accord_seat_at(directory, record.key_id, at)) {
    out.kind = FounderKind::AccordSeat;
  } else if (records::identity_type_set_has(record.identity_type, "user")) {
    out.kind = FounderKind::HumanKey;
  }
  return out;
}

}  // namespace fenra::federation::founders
