/*
 * Decides whether a signed community row offered under an id replaces the row held there.
 * apply_community_amendment looks up the held row first: with none, the founding members' check
 * runs and an empty result hands the insert back to the caller. If either row is of infrastructure
 * grade, the trust-root amendment decides. Otherwise the row is condensed into a request,
 * admit_amendment judges it against the held hash, and the directory writes the snapshot together
 * with the proof that authorized it.
 */
#include "fenra/federation/community/community_amendment.hpp"

#include <exception>
#include <utility>

#include "fenra/codecs/community.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/acceptance_steps.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/governance/founding_members.hpp"
#include "fenra/federation/membership/membership_change.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/federation/standing/offered_trust_root_chain.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation::community {

namespace {

namespace json = base::json;
using records::FederationError;

// A community row this node holds no signed row of is a founding row, no amendment: its
// founding members must have signed it, and the caller goes on to insert it.
std::nullopt_t founding_row(const FederationDirectory& directory,
                            const records::SignedCommunity& offered) {
  governance::check_founding_community_members(directory, offered);
  return std::nullopt;
}

// Just zero against non-zero matters: a count of 1 and a count of 3 both report Superseded.
AmendmentOutcome outcome_of(std::uint32_t written) {
  return written > 0 ? AmendmentOutcome::Superseded : AmendmentOutcome::Unchanged;
}

}  // namespace

// Returns false when there is nothing to write and true when the amendment may be written; each
// refusal is thrown. The quorum is verified last, after the checks on hash, proof, envelope and
// roster have passed.
bool admit_amendment(const FederationDirectory& directory, const CommunityAmendmentRequest& request,
                     std::string_view held_hash) {
  const std::string& id = request.community_key_id;
  // Identical content leaves before the proof is looked at, so a repeated put succeeds even with a
  // missing or outdated proof.
  if (request.offered_hash == held_hash) return false;
  if (request.supersede_proof == nullptr) {
    throw FederationError::conflict(
        "community " + id + " already exists with DIFFERENT content (stored persist_row_hash " +
        std::string(held_hash) + ", offered " + request.offered_hash +
        ") \u2014 a convergent re-put of identical content is an idempotent no-op, but a "
        "differing roster under an occupied id is refused (FENRAPersist#758)");
  }
  const records::GroupSupersedeProof& proof = *request.supersede_proof;
  // A proof replaces one exact version. If this node holds B and the proof names A as its prior,
  // the amendment is refused even when its signatures would verify.
  if (proof.prior_persist_row_hash != held_hash) {
    throw FederationError::conflict(
        "community " + id + ": stale supersede_proof \u2014 it replaces persist_row_hash " +
        proof.prior_persist_row_hash + ", but this node holds " + std::string(held_hash) +
        "; retryable: the intermediate version may not have arrived yet (FENRAPersist#910)");
  }
  // The quorum check below receives the envelope but not the offered roster or protocol. This call
  // is the one given both sides, so it has to come before the signatures are relied on.
  membership::check_supersede_change_envelope(id, request.member_key_ids,
                                              request.consensus_protocol, proof.change_envelope);
  std::set<std::string> active;
  for (const records::CommunityMember& m : directory.active_community_members(id)) {
    active.insert(m.key_id);
  }
  // A supersede may keep or drop members but not bring one in. With active members {a, b, c}, an
  // offer of {a, b} passes this loop, while {a, d} is refused at d.
  for (const std::string& key_id : request.member_key_ids) {
    if (!active.contains(key_id)) {
      throw FederationError(records::federation_error::MembershipAcceptanceRefused{
          id, key_id, "membership_supersede_cannot_add"});
    }
  }
  directory.verify_membership_quorum(records::Cohort::community, id, proof.change_envelope,
                                     proof.quorum_signatures);
  return true;
}

// Dereferences the proof unchecked, so call it only after admit_amendment has returned true, which
// guarantees the pointer is set.
json::Value amendment_authorization(const CommunityAmendmentRequest& request) {
  const records::GroupSupersedeProof& proof = *request.supersede_proof;
  return json::Object{
      {"change_envelope", proof.change_envelope},
      {"quorum_signatures", membership::threshold_signatures_value(proof.quorum_signatures)}};
}

std::optional<AmendmentOutcome> apply_community_amendment(const FederationDirectory& directory,
                                                          const records::SignedCommunity& offered) {
  const std::string& id = offered.community.community_key_id;
  const std::optional<records::Community> held = directory.lookup_community(id);
  if (!held) return founding_row(directory, offered);
  const std::string offered_hash = founders::community_persist_row_hash(offered.community);

  // Either side is enough, so a row that would gain or lose infrastructure grade also takes this
  // route and does not reach the ordinary quorum path.
  if (founders::is_infrastructure_community(offered.community) ||
      founders::is_infrastructure_community(*held)) {
    const std::optional<std::uint32_t> written =
        standing::apply_trust_root_amendment(directory, offered);
    if (!written) return founding_row(directory, offered);
    return outcome_of(*written);
  }

  CommunityAmendmentRequest request;
  request.offered_hash = offered_hash;
  request.community_key_id = id;
  request.consensus_protocol = offered.community.consensus_protocol;
  for (const records::CommunityMember& m : offered.community.members) {
    request.member_key_ids.insert(m.key_id);
  }
  // Points into `offered` without copying, so the request must not outlive that row.
  request.supersede_proof = offered.supersede_proof ? &*offered.supersede_proof : nullptr;
  if (!admit_amendment(directory, request, held->persist_row_hash)) {
    return AmendmentOutcome::Unchanged;
  }
  const json::Value snapshot = founders::amendment_snapshot_value(
      [&offered] { return codecs::signed_community_value(offered); });
  try {
    (void)directory.supersede_group_row(records::Cohort::community, snapshot,
                                        amendment_authorization(request));
  } catch (const FederationError& error) {
    // The held row was read before this write, so another writer may have changed it in between.
    // If the row now held carries the offered hash, the wanted result is already in place and
    // counts as Unchanged; a conflict with different content goes back to the caller.
    if (error.kind_token() != "federation_conflict") throw;
    if (standing::held_row_carries(directory, id, offered_hash)) return AmendmentOutcome::Unchanged;
    throw;
  }
  return AmendmentOutcome::Superseded;
}

}  // namespace fenra::federation::community
