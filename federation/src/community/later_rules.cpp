/*
 * Holds the admission rules for communities beyond their signatures: trust-root chains, founder
 * quorums, stewardship of members and geographic placement. A check returns silently when its rule
 * does not apply or is met, and throws otherwise. The local and replicated entry points both end
 * in check_infrastructure_founders but differ in which row decides whether it applies. Where a
 * rule depends on an existing root, the standing is read through trust_root_standing.
 */
#include "fenra/federation/community/later_rules.hpp"

#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/community/community_supersede.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/trust_root_chain.hpp"
#include "fenra/federation/founders/trust_root_founders.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/geo/community_cells.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "fenra/federation/standing/community_liveness.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "geo/h3_cell.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation::community {

namespace {

using records::FederationError;

// A missing policy, one that is not an object, and a missing or non-string subkind all count as
// not declared; the word must match exactly.
bool declares_infrastructure(const records::Community& community) {
  const auto& policy = community.policy_blob;
  const base::json::Value* subkind =
      policy && policy->is_object() ? policy->find("cohort_subkind") : nullptr;
  return subkind != nullptr && subkind->is_string() && subkind->as_string() == "infrastructure";
}

[[noreturn]] void violation(const records::Community& community, std::string_view rule,
                            std::string detail) {
  throw FederationError(records::federation_error::CommunityConsensusProtocolViolation{
      community.community_key_id, std::string(rule), std::move(detail)});
}

// Recognizes what violation throws, so a caller can tell a broken rule from a directory read that
// failed.
bool is_violation(const FederationError& error) {
  return error.kind_token() == "federation_community_consensus_protocol_violation";
}

// Whether the identity type list names `word` (comma-separated, items trimmed).
bool claims(std::string_view identity_type, std::string_view word) {
  // For "agent, node" and the word "node", the first item is "agent"; the rest, " node", is
  // trimmed and matches. Whole items are compared, so "nodes" would not match.
  while (!identity_type.empty()) {
    const std::size_t comma = identity_type.find(',');
    std::string_view item = identity_type.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == word) return true;
    // The last item has no comma. Without this exit, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    identity_type.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

records::CommunityStanding trust_root_standing(const FederationDirectory& directory,
                                               std::string_view community_key_id,
                                               const base::Instant& at) {
  return standing::check_community_liveness(directory, community_key_id, at);
}

static bool names_a_root(const records::CommunityStanding& standing) {
  // A chain that verifies names the accord as its root, rooted or stalled alike.
  return std::holds_alternative<records::community_standing::Rooted>(standing) ||
         std::holds_alternative<records::community_standing::Unrooted>(standing);
}

void check_offered_trust_root(const FederationDirectory& directory,
                              const records::SignedCommunity& offered, const base::Instant& at) {
  // Runs first so that an oversized chain is refused before the later steps walk it.
  serialize_trust_root_lineage(offered);
  founders::check_trust_root_community_declaration(offered);
  const std::vector<records::SignedCommunity> chain = founders::chain_versions(offered);
  founders::check_liveness_margin_at_founding(chain.front());
  founders::check_trust_root_founders(directory, offered, at);
  // An id that already stands with a root, even a stalled one, needs no full walk. Otherwise the
  // offered chain must verify by itself.
  if (names_a_root(trust_root_standing(directory, offered.community.community_key_id, at))) return;
  founders::ChainCheckMemo memo(at);
  founders::verify_trust_root_chain(directory, chain, memo);
}

void check_trust_root_quorum_basis(const records::Community& community) {
  if (!declares_infrastructure(community)) return;
  const auto quorum = rules::parse_quorum_protocol(community.consensus_protocol);
  // 1/1 and 2/3 pass. 0/1 fails because M is below 1, 3/2 because M exceeds N, and 1/2 because one
  // founder of two could act alone.
  if (!quorum || quorum->first < 1 || quorum->first > quorum->second ||
      (quorum->second >= 2 && quorum->first < 2)) {
    violation(community, "protocol_not_quorum_m_of_n",
              "consensus_protocol " + community.consensus_protocol +
                  " is not a conformant quorum:M/N (1 <= M <= N, and M >= 2 when N >= 2 \u2014 "
                  "VR 3.2: founder_only / unanimous / bare majority are non-conformant, and a "
                  "single founder must not admit unilaterally)");
  }
  std::size_t founders = 0;
  for (const records::CommunityMember& m : community.members) {
    if (m.role == "founder") ++founders;
  }
  // N counts founders, not the whole roster: quorum:2/3 over two founders and one plain member is
  // refused, although three keys are listed.
  if (quorum->second != founders) {
    violation(community, "quorum_n_not_founder_count",
              "consensus_protocol " + community.consensus_protocol + " declares N = " +
                  std::to_string(quorum->second) + " over " + std::to_string(founders) +
                  " founder(s): the evaluator reads M absolutely, so N must be the founder count");
  }
}

// Does nothing for a community that does not declare itself infrastructure. The founder list is
// tested for emptiness first, so a roster without founders gets its own rule name rather than a
// quorum mismatch.
void check_infrastructure_founders(const FederationDirectory& directory,
                                   const records::SignedCommunity& version) {
  const records::Community& community = version.community;
  if (!declares_infrastructure(community)) return;
  const std::vector<std::string> founders = founders::founder_key_ids(version);
  if (founders.empty()) {
    violation(community, "no_founder",
              "an infrastructure community must name at least one founder (its admission quorum "
              "is evaluated over founders, VR 3.2)");
  }
  check_trust_root_quorum_basis(community);
  // Read once, so that the founders are all judged at the same instant.
  const base::Instant now = base::Instant::now();
  for (const std::string& founder : founders) {
    if (!roster::is_node_bearing_at(directory, founder, now)) continue;
    violation(community, "node_bearing_founder",
              founder +
                  " is node-bearing and is listed as founder (VR 3.2: a node key joins an "
                  "infrastructure community as role: member and is never counted in its "
                  "consensus_protocol)");
  }
}

void admit_local_community_infrastructure(const FederationDirectory& directory,
                                          const records::SignedCommunity& offered) {
  if (!declares_infrastructure(offered.community)) return;
  const std::optional<records::Community> held =
      directory.lookup_community(offered.community.community_key_id);
  // The identical row is not judged again, so re-putting it still succeeds if one of its founders
  // has become node-bearing since it was stored.
  if (held && held->persist_row_hash == founders::community_persist_row_hash(offered.community)) {
    return;
  }
  check_infrastructure_founders(directory, offered);
}

// Here the held row decides whether the rules apply: an id not yet held, or held without the
// declaration, passes without being judged.
void admit_replicated_community_infrastructure(const FederationDirectory& directory,
                                               const records::SignedCommunity& offered) {
  std::optional<records::Community> held =
      directory.lookup_community(offered.community.community_key_id);
  if (!held || !declares_infrastructure(*held)) return;
  if (held->persist_row_hash == founders::community_persist_row_hash(offered.community)) return;
  // Wraps the bare community so the same check can judge it; signatures and lineage stay empty.
  // The move empties `held`, so the hash comparison has to come before it.
  records::SignedCommunity held_row;
  held_row.community = std::move(*held);
  try {
    check_infrastructure_founders(directory, held_row);
  } catch (const FederationError& error) {
    // A held row that already breaks these rules lets its successor through without applying them.
    // A failed read is not such a verdict and is passed on.
    if (is_violation(error)) return;
    throw;
  }
  check_infrastructure_founders(directory, offered);
}

// Requires members whose key record claims node or agent to be bound to a steward, unless the
// community is substrate infrastructure or stands with a trust root. The first member that fails
// ends the check.
void check_community_member_stewardship(const FederationDirectory& directory,
                                        const records::Community& community,
                                        const base::Instant& at) {
  if (at_rest::is_substrate_infrastructure_community(directory, community)) return;
  if (founders::is_infrastructure_community(community)) {
    // A directory that cannot answer the trust-root reads holds no standing: no root excuses
    // the members, and they are judged below.
    std::optional<records::CommunityStanding> standing;
    try {
      standing = trust_root_standing(directory, community.community_key_id, at);
    } catch (const FederationError& error) {
      if (error.kind_token() != "federation_ops_proxy_unsupported") throw;
    }
    if (standing && names_a_root(*standing)) return;
  }
  const roster::RosterGovernance& governance = governance::standard_roster_governance();
  for (const records::CommunityMember& member : community.members) {
    const std::optional<records::KeyRecord> record = directory.lookup_public_key(member.key_id);
    // A key with no record here has no known type to judge, so the member is passed over.
    if (!record) continue;
    std::string_view kind;
    // Node is tested first, so a key listed as "agent,node" is reported as a node.
    if (claims(record->identity_type, "node")) {
      kind = "node";
    } else if (claims(record->identity_type, "agent")) {
      kind = "agent";
    } else {
      continue;
    }
    if (governance.is_steward_bound(directory, member.key_id)) continue;
    throw FederationError(records::federation_error::UnstewardedCommunityMember{
        community.community_key_id, member.key_id, std::string(kind)});
  }
}

void check_geographic_members(const FederationDirectory& directory,
                              const records::Community& community, const base::Instant& at) {
  const std::optional<std::string> constraint_text = geo::constraint_cell_of(community);
  if (!constraint_text) return;
  // If the constraint text does not parse, no proof can lie within it, and the first member is
  // refused.
  const std::optional<geo::H3Cell> constraint = geo::H3Cell::parse(*constraint_text);
  for (const records::CommunityMember& member : community.members) {
    bool placed = false;
    for (const records::LocationProof& proof : directory.list_location_proofs_for(member.key_id)) {
      // The end of validity is exclusive: a proof valid until exactly `at` no longer counts, while
      // one without an end date counts until it is withdrawn.
      if (proof.withdrawn_at || (proof.valid_until && !(at < *proof.valid_until))) continue;
      const std::optional<geo::H3Cell> cell = geo::H3Cell::parse(proof.cell_id);
      // One proof inside the constraint is enough. A proof whose cell does not parse is passed
      // over, and the member's other proofs can still place it.
      if (constraint && cell && constraint->contains(*cell)) {
        placed = true;
        break;
      }
    }
    if (placed) continue;
    throw FederationError::invalid_argument(
        "geographic community member " + member.key_id +
        " has no in-force location_proof contained in the constraint cell " + *constraint_text +
        " (MRG \u00a78.1.13.2)");
  }
}

}  // namespace fenra::federation::community
