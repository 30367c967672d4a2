/*
 * Builds the signed rows that add a member to a community or remove one, and works out which nodes
 * a group's current epoch addresses. Both folds fill a record, sign its canonical bytes and hand
 * back the record with the signer's derived key id and the two signatures; storing the row is left
 * to the caller. The address set resolves group members through the contact directory and reports
 * those that resolve to no node beside the addresses.
 */
#include "fenra/edge/rooms/community_roster.hpp"

#include <algorithm>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/signing_value.hpp"
#include "files/signed_row.hpp"

namespace fenra::edge::rooms {
namespace {

constexpr std::string_view kAddressingTarget = "fenra_edge::cohort_addressing";

// The folds sign exactly these bytes, so the value passed in must be the codec's form of the same
// record the fold returns.
std::string signing_bytes(base::json::Value value, std::string_view prefix) {
  return files::detail::canonical<RosterError>(records::signing_value(std::move(value)), prefix);
}

}  // namespace

// A directory read that fails and a room that is absent both end in RosterError, told apart by
// their text, and nothing is signed in either case.
records::SignedCommunityMembershipWidening fold_community_widening(
    const federation::FederationDirectory& directory, const records::LocalSigner& signer,
    const std::string& community_key_id, const std::string& member_key_id,
    std::optional<std::string> role, base::Instant now) {
  std::optional<records::Community> community;
  try {
    community = directory.lookup_community(community_key_id);
  } catch (const std::exception& e) {
    throw RosterError("lookup room " + community_key_id + ": " + e.what());
  }
  if (!community) {
    throw RosterError("room " + community_key_id +
                      " is not on this directory — a widening names a roster that must exist "
                      "to be folded");
  }
  // One instant cut to milliseconds fills both time fields, so they agree: 1.234567 s becomes
  // 1.234 s in both.
  const base::Instant at = federation::truncate_to_millis(now);
  records::CommunityMembershipWidening record{community_key_id, member_key_id, at, at,
                                              std::move(role), ""};
  const std::string bytes = signing_bytes(codecs::community_membership_widening_value(record),
                                          "canonicalize the widening row: ");
  const HybridSignatureTexts signature =
      hybrid_sign("community widening", signer, files::detail::bytes_of(bytes));
  // The record is moved out here, after its bytes were encoded and signed; changing a field
  // between the two would leave signatures that do not match the row.
  return {std::move(record), engine::derive_key_id(signer), signature.classical, signature.pqc, {}};
}

// Takes no directory: the row is folded from the arguments alone, without looking up the room or
// its roster.
records::SignedCommunityMembershipRevocation fold_community_removal(
    const records::LocalSigner& signer, const std::string& community_key_id,
    const std::string& removed_key_id, std::optional<std::string> reason,
    std::vector<std::string> witness_set, base::Instant now) {
  const base::Instant at = federation::truncate_to_millis(now);
  records::CommunityMembershipRevocation record{community_key_id, removed_key_id, at, at,
                                                std::move(reason), std::move(witness_set), ""};
  const std::string bytes = signing_bytes(codecs::community_membership_revocation_value(record),
                                          "canonicalize the removal: ");
  const HybridSignatureTexts signature =
      hybrid_sign("community removal", signer, files::detail::bytes_of(bytes));
  return {std::move(record), engine::derive_key_id(signer), signature.classical, signature.pqc, {}};
}

// A partial result is still returned: members that fail to resolve go to `unresolved` with their
// failure, and the addresses of the rest stay usable.
CohortAddressSet cohort_address_set(const mls::CohortGroup& group,
                                    const ContactDirectory& contacts) {
  CohortAddressSet set;
  set.room_key = "cohort:" + group.community_id();
  set.epoch = group.current_epoch();
  const std::vector<std::string> members = group.cohort_group_members();
  set.destination = group.derive_scope_destination();
  for (const std::string& member : members) {
    // Members are passed as plain key ids, not as coming from a code, so an unknown one may cause
    // its key body to be requested.
    auto resolved = resolve_contact_subject(contacts, member, false);
    if (auto* subject = std::get_if<ContactSubject>(&resolved)) {
      set.addresses.insert(set.addresses.end(), subject->node_key_ids.begin(),
                           subject->node_key_ids.end());
    } else {
      set.unresolved.emplace_back(member, std::get<LadderFailure>(std::move(resolved)));
    }
  }
  // Two members can lead to the same nodes, for instance a user and an agent that user owns.
  // unique drops equal neighbours alone, hence the sort first: n2, n1, n2 becomes n1, n2.
  std::sort(set.addresses.begin(), set.addresses.end());
  set.addresses.erase(std::unique(set.addresses.begin(), set.addresses.end()),
                      set.addresses.end());
  if (!set.unresolved.empty()) {
    std::string unresolved = "[";
    for (std::size_t i = 0; i < set.unresolved.size(); ++i) {
      if (i != 0) unresolved += ", ";
      unresolved += set.unresolved[i].first;
    }
    unresolved += "]";
    base::log::warn(kAddressingTarget,
                    "cohort roster: some members resolve to no node yet — they are NOT in this "
                    "epoch's address set and become addressable on the next advance after their "
                    "announce lands (FenraEdge#640)",
                    {{"group", set.room_key},
                     {"epoch", set.epoch},
                     {"resolved_nodes", static_cast<std::uint64_t>(set.addresses.size())},
                     {"unresolved", unresolved}});
  }
  return set;
}

}  // namespace fenra::edge::rooms
