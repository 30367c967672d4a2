#pragma once

// A community's roster changes only through signed rows: a widening seats a member, a removal
// takes one out. These build and sign both on the edge, ready for the directory to fold in, and
// compute a cohort's address set for its current MLS epoch: the nodes its members stand for.
// Nothing here stores anything; the readers block on the directory.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::records {
class LocalSigner;
}
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::edge::mls {
class CohortGroup;
}

namespace fenra::edge::rooms {

class RosterError : public base::Error {
 public:
  using base::Error::Error;
};

// Refuses, before signing, a community this directory does not hold: "room {id} is not on this
// directory — ..." or "lookup room {id}: {cause}". Signing errors pass on unchanged.
records::SignedCommunityMembershipWidening fold_community_widening(
    const federation::FederationDirectory& directory, const records::LocalSigner& signer,
    const std::string& community_key_id, const std::string& member_key_id,
    std::optional<std::string> role, base::Instant now);

// Built regardless of what the directory holds.
records::SignedCommunityMembershipRevocation fold_community_removal(
    const records::LocalSigner& signer, const std::string& community_key_id,
    const std::string& removed_key_id, std::optional<std::string> reason,
    std::vector<std::string> witness_set, base::Instant now);

struct CohortAddressSet {
  std::string room_key;  // "cohort:" + the group's community key id
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> destination;  // 32 bytes
  std::vector<std::string> addresses;     // node key ids, ascending, each once
  std::vector<std::pair<std::string, LadderFailure>> unresolved;  // roster order
};

// Epoch, roster and destination are read in that order, each under the group's lock alone;
// the epoch is the one read first. Members that resolve to no node are left out and warned of.
CohortAddressSet cohort_address_set(const mls::CohortGroup& group,
                                    const ContactDirectory& contacts);

}  // namespace fenra::edge::rooms
