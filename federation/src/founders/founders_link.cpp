/*
 * Verifies that each version of a trust-root community after its birth was approved by the
 * founders of the version before it. A link is checked from the outside in: the proof must name
 * the prior version and bind the new content, its instant must fit the clock window, and then the
 * founders' shares are counted and weighed under the prior version's protocol. The caller's memo
 * is shared by all links, saving repeated lookups and collecting the time at which a result may
 * change. The first failed check throws.
 */
#include "fenra/federation/founders/founders_link.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fenra/federation/community/row_signatures.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/steward_conferral.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/membership/membership_change.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/threshold_member.hpp"
#include "governance/consensus_protocol.hpp"

namespace fenra::federation::founders {

namespace {

constexpr std::string_view kChainRule = "trust_root_chain";

base::Instant shifted(const base::Instant& at, std::int64_t seconds) {
  base::Instant out = at;
  out.seconds += seconds;
  return out;
}

// The prior version's own effective instant: its proof envelope's amended_at, else founded_at.
base::Instant prior_effective_at(const records::SignedCommunity& prior) {
  return version_effective_at(prior);
}

}  // namespace

// The chain must run from the birth version to the immediate prior, without next itself. On
// success the link's amended_at is returned; the memo may have been updated even when the call
// throws.
base::Instant verify_founders_link(const FederationDirectory& directory,
                                   std::span<const records::SignedCommunity> chain,
                                   const records::SignedCommunity& next, ChainCheckMemo& memo) {
  // 1-2. The prior, and the instant it took effect.
  if (chain.empty()) {
    throw records::FederationError::invalid_argument(
        "a founders' link needs the chain up to its prior version");
  }
  const records::SignedCommunity& prior = chain.back();
  const std::string& id = next.community.community_key_id;
  const base::Instant prior_at = prior_effective_at(prior);

  // 3-4. A proof, naming the version it follows.
  if (!next.supersede_proof) {
    throw trust_root_grade_refusal(id, kChainRule,
                                   "after its accord birth a trust-root community changes only by "
                                   "its founders' quorum (a supersede_proof over the founder "
                                   "seats)");
  }
  const records::GroupSupersedeProof& proof = *next.supersede_proof;
  // The prior's hash is recomputed from its content, so a proof is tied to what that version says
  // and cannot be moved to a different predecessor.
  if (community_persist_row_hash(prior.community) != proof.prior_persist_row_hash) {
    throw trust_root_grade_refusal(id, kChainRule,
                                   "the founders' proof does not name the version it follows");
  }

  // 5. The grade, the declaration and the protocol are kept.
  check_trust_root_amendment(prior, next);

  // 6-8. The envelope binds the group, the founder roles and the content.
  const base::json::Value& envelope = proof.change_envelope;
  std::set<std::string> member_ids;
  for (const records::CommunityMember& m : next.community.members) member_ids.insert(m.key_id);
  membership::check_supersede_change_envelope(id, member_ids, next.community.consensus_protocol,
                                              envelope);
  const std::vector<std::string> next_founders = founder_key_ids(next);
  // Both sides are compared as sets, so the order of the founders does not matter, but one added,
  // missing or demoted founder is enough to refuse the link.
  if (std::set<std::string>(next_founders.begin(), next_founders.end()) !=
      envelope_founder_key_ids(envelope)) {
    throw trust_root_grade_refusal(
        id, kChainRule, "the founders' change envelope does not bind the founder roles the version names");
  }
  const base::json::Value* bound =
      envelope.is_object() ? envelope.find("next_persist_row_hash") : nullptr;
  const std::string next_hash = community_persist_row_hash(next.community);
  if (bound == nullptr || !bound->is_string() || bound->as_string() != next_hash) {
    throw trust_root_grade_refusal(id, kChainRule,
                                   "the founders' change envelope does not bind the version's "
                                   "content (one proof, one body)");
  }

  // 9-10. The link's instant, inside its clock window. The bound is lowered first: from A - 60 s
  // on, the upper bound no longer refuses this link.
  const base::Instant amended = founders_envelope_amended_at(envelope_amended_at(envelope), id);
  keep_earliest_after(memo, shifted(amended, -kLinkClockToleranceSeconds));
  // An amended_at equal to the prior's instant is allowed. With a tolerance of 60 s, now at
  // 12:00:00 and amended at 12:10:00, the link is refused as future, but 12:09:00 has already been
  // offered to the memo. At 12:09:00 the upper bound is 12:10:00 and the link passes this test.
  if (amended < prior_at || amended > shifted(memo.now, kLinkClockToleranceSeconds)) {
    throw trust_root_grade_refusal(id, kChainRule,
                                   "the link's amended_at " + base::utc_text(amended) +
                                       " is before the version it follows (" + base::utc_text(prior_at) +
                                       ") or in the future");
  }

  // 11. The bytes the founders signed.
  const std::string message = founders_envelope_canonical(envelope);
  // The span borrows the message's storage, so message must stay alive and unchanged while shares
  // are being verified.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());

  // 12. The prior founders whose seat the accord conferred and whose share verifies, each once.
  const std::vector<std::string> prior_founders = founder_key_ids(prior);
  const std::vector<records::SignedCommunity> slice(chain.begin(), chain.end());
  roster::KeySet counted;
  for (const records::ThresholdSignature& share : proof.quorum_signatures) {
    // A share from a key that was not a founder in the prior version is ignored, not refused. A
    // founder added by the new version thus cannot help approve its own entry.
    if (std::find(prior_founders.begin(), prior_founders.end(), share.member_id) ==
        prior_founders.end()) {
      continue;
    }
    if (counted.contains(share.member_id)) continue;
    // Both the conferral test and the bar below use the link's own instant, not the present, so an
    // old link is judged by the state that held when it was made.
    const base::Instant since = founder_since(slice, share.member_id);
    if (!is_accord_conferred_steward(memo, directory, id, share.member_id, amended, since)) {
      continue;
    }
    const std::optional<records::KeyRecord> record =
        lookup_public_key_cached(memo, directory, share.member_id);
    if (!record) continue;
    // The public keys come from the directory's record and not from the proof. Each share is
    // checked alone against a threshold of one, so a bad share cannot spoil the others.
    const records::ThresholdMember member{record->key_id, std::nullopt,
                                          record->pubkey_ed25519_base64,
                                          record->pubkey_ml_dsa_65_base64};
    try {
      (void)membership::verify_quorum_signatures(bytes, std::span(&member, 1),
                                                 std::span(&share, 1), 1);
      // The key is marked only after its share verifies. If a founder's first share is bad and a
      // second one is good, the second still counts, and further shares from that founder are then
      // skipped.
      counted.insert(share.member_id);
    } catch (const membership::QuorumError&) {
      // A share that does not verify counts for nobody; the quorum shows the shortfall.
    }
  }

  // 13. The seats: every member of the prior version, a founder only when the accord conferred
  // its seat, each with its bar at the link's instant.
  std::vector<std::string> seat_ids;
  std::vector<std::optional<std::string>> seat_roles;
  std::vector<bool> barred;
  for (const records::CommunityMember& m : prior.community.members) {
    if (m.role && *m.role == "founder") {
      const base::Instant since = founder_since(slice, m.key_id);
      if (!is_accord_conferred_steward(memo, directory, id, m.key_id, amended, since)) continue;
    }
    // The three lists grow together, so one index describes one seat. A founder passed over above
    // adds to none of them, which keeps the positions aligned.
    barred.push_back(roster::is_node_bearing_at(directory, m.key_id, amended));
    seat_ids.push_back(m.key_id);
    seat_roles.push_back(m.role);
  }
  // The seats are built in a second pass because they hold views into the role strings. Building
  // them while the lists were still growing could leave those views dangling after a reallocation.
  std::vector<governance::ConsensusMember> seats;
  for (std::size_t i = 0; i < seat_ids.size(); ++i) {
    seats.push_back(governance::ConsensusMember{
        seat_ids[i],
        seat_roles[i] ? std::optional<std::string_view>(*seat_roles[i]) : std::nullopt,
        barred[i]});
  }

  // 14. The prior version's protocol over its founder seats.
  governance::ConsensusInput input;
  // The protocol and policy blob come from the prior version, so the new version is judged under
  // the rules in force before it and not under terms it brings itself.
  input.consensus_protocol = prior.community.consensus_protocol;
  input.members = seats;
  input.signers = &counted;
  input.cohort_subkind = "infrastructure";
  input.policy_blob = prior.community.policy_blob ? &*prior.community.policy_blob : nullptr;
  input.removal = false;
  if (!governance::evaluate_consensus_protocol(input).is_met()) {
    throw roster_consensus_insufficient(id, next.authority_key_id);
  }

  // 15-16. The authority is one of the counted founders, and the row's own signatures verify.
  if (!counted.contains(next.authority_key_id)) {
    throw trust_root_grade_refusal(id, kChainRule,
                                   "the version's authority " + next.authority_key_id +
                                       " is not one of the founders its proof counted");
  }
  // The proof covers the change envelope, while this covers the signatures on the row itself, so
  // both must hold before the instant is returned.
  community::verify_signed_community(directory, next);
  return amended;
}

// Each version is checked against all versions before it, starting with the successor of the one
// at from, which is itself taken as already accepted. With four versions and from at 1, version 2
// is checked against the first two and version 3 against the first three.
void verify_chain_links(const FederationDirectory& directory,
                        std::span<const records::SignedCommunity> chain, ChainCheckMemo& memo,
                        std::size_t from) {
  // An empty chain is handled apart because size() - 1 would wrap to a huge unsigned value. A
  // chain of one version has no links, and the loop does not run.
  const std::size_t last = chain.empty() ? 0 : chain.size() - 1;
  for (std::size_t i = from; i < last; ++i) {
    (void)verify_founders_link(directory, chain.first(i + 1), chain[i + 1], memo);
  }
}

}  // namespace fenra::federation::founders
