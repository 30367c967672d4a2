/*
 * Counts the founders of a community whose steward conferral holds and reports the group as live
 * when that count exceeds the quorum number M of its consensus protocol. One overload builds a
 * fresh memo for an instant, the other works with a memo supplied by the caller.
 */
#include "fenra/federation/roster/founder_liveness.hpp"

#include <limits>
#include <string>
#include <vector>

#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/steward_conferral.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"

namespace fenra::federation::roster {

FounderLiveness count_active_founders(const FederationDirectory& directory,
                                      const records::SignedCommunity& head,
                                      const base::Instant& at) {
  founders::ChainCheckMemo context(at);
  return count_active_founders(directory, head, context);
}

// Takes no instant of its own: the memo was built for one, so a shared memo must belong to the
// instant being asked about.
FounderLiveness count_active_founders(const FederationDirectory& directory,
                                      const records::SignedCommunity& head,
                                      founders::ChainCheckMemo& context) {
  FounderLiveness liveness;
  // A protocol that does not parse as a quorum leaves quorum_m empty.
  if (const auto quorum = rules::parse_quorum_protocol(head.community.consensus_protocol)) {
    liveness.quorum_m = quorum->first;
  }
  const std::vector<records::SignedCommunity> versions = founders::chain_versions(head);
  std::uint64_t active = 0;
  for (const std::string& founder : founders::founder_key_ids(head)) {
    // Each founder is checked from their own starting instant, derived from the chain of versions.
    const base::Instant since = founders::founder_since(versions, founder);
    if (founders::is_accord_conferred_steward(context, directory, head.community.community_key_id,
                                              founder, std::nullopt, since)) {
      ++active;
    }
  }
  // Without M the bound is out of reach: fail closed.
  const std::uint64_t needed = liveness.quorum_m ? std::uint64_t{*liveness.quorum_m} + 1
                                                 : std::numeric_limits<std::uint64_t>::max();
  // With M = 2, needed is 3: three active founders make the group live, two do not. M is widened
  // to 64 bits before the addition, so adding one cannot wrap in a narrower type.
  liveness.live = liveness.quorum_m.has_value() && active >= needed;
  return liveness;
}

}  // namespace fenra::federation::roster
