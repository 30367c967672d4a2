/*
 * Checks a new version of a group row and has the directory store it as the successor of the held
 * one. supersede_signed_community runs the numbered steps in order and passes the version through
 * check_canonical_community_supersede, which reads the trust-root standing. Where a chain stands,
 * check_rooted_community_supersede compares it with the witnesses' cosigns, verifies the link from
 * its head and rebuilds the version's lineage. The row that comes back, not the one handed in, is
 * judged for authority and written.
 */
#include "fenra/federation/community/community_supersede.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "admission/principal.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/federation/community/later_rules.hpp"
#include "fenra/federation/roster/cohort_groups.hpp"
#include "fenra/federation/roster/group_version_authority.hpp"
#include "fenra/federation/community/row_signatures.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/founders_link.hpp"
#include "fenra/federation/founders/trust_root_founders.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/membership/acceptance.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/standing_cache.hpp"

namespace fenra::federation::community {

namespace json = base::json;
using records::FederationError;

// Produces no result: the text is built just to be measured, and callers rely on the exceptions
// thrown when the chain or its serialized form is too large.
void serialize_trust_root_lineage(const records::SignedCommunity& version) {
  // The lineage leaves out the version itself, hence >=. If the cap were 10, a lineage of 9 makes
  // a chain of 10 and passes, while a lineage of 10 makes 11 and is refused.
  if (version.lineage.size() >= kTrustRootChainCap) {
    throw founders::trust_root_grade_refusal(
        version.community.community_key_id, "trust_root_lineage_cap",
        "a chain of " + std::to_string(version.lineage.size() + 1) +
            " versions exceeds the cap of " + std::to_string(kTrustRootChainCap));
  }
  std::string text;
  try {
    json::Array lineage;
    lineage.reserve(version.lineage.size());
    for (const records::SignedCommunity& v : version.lineage) {
      lineage.push_back(codecs::signed_community_value(v));
    }
    text = json::write_compact(json::Value(std::move(lineage)));
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("lineage serialize: ") + error.what());
  }
  // Measures the compact JSON of the earlier versions in bytes; the version carrying them is not
  // part of the sum.
  if (text.size() > kTrustRootLineageTextCap) {
    throw FederationError(
        records::federation_error::EnvelopeTooLarge{text.size(), kTrustRootLineageTextCap});
  }
}

// Refuses to extend a chain when a witness has cosigned a successor this node does not hold.
// Extending it anyway would create a second version after the same prior.
void check_lineage_head_witness(const FederationDirectory& directory,
                                const records::SignedCommunity& head) {
  const std::string& lineage_key_id = head.community.community_key_id;
  std::vector<records::LineageHeadCosign> cosigns;
  try {
    cosigns = directory.list_lineage_head_cosigns_for(lineage_key_id);
  } catch (const FederationError& error) {
    // A directory that cannot list cosigns skips the check; other failures still stop the
    // supersede.
    if (founders::is_kind(error, "federation_ops_proxy_unsupported")) return;
    throw;
  }
  const std::size_t k = head.lineage.size();  // the versions of the chain of H, less one
  const std::optional<records::SignedCommunity> held =
      directory.lookup_signed_community(lineage_key_id);
  // The chain is taken from the row held now, which may be longer than the one `head` was read
  // from; `head` serves when no signed row is held.
  const std::vector<records::SignedCommunity> chain =
      founders::chain_versions(held ? *held : head);
  std::vector<std::string> hashes;
  hashes.reserve(chain.size());
  for (const records::SignedCommunity& v : chain) {
    hashes.push_back(founders::community_persist_row_hash(v.community));
  }
  if (cosigns.empty() || hashes.empty()) return;
  const std::string& head_hash = hashes.back();
  const auto holds = [&](const std::string& digest, std::size_t from) {
    for (std::size_t i = from; i < hashes.size(); ++i) {
      if (hashes[i] == digest) return true;
    }
    return false;
  };
  // `k` is the index of the head within its own chain. For a lineage of 2 the chain has indexes 0
  // to 2 and the search starts at 2, or also covers 3 if the held chain has since grown. The
  // minimum keeps the start within bounds when the held chain is shorter.
  const std::size_t start = std::min(hashes.size(), k);
  for (const records::LineageHeadCosign& cosign : cosigns) {
    // A witnessed head found anywhere in the held chain is one this node already has, so it is no
    // sign of lagging.
    if (holds(cosign.head_digest_sha256_hex, 0)) continue;
    // Without a prior digest, nothing ties the unknown head to this chain.
    if (!cosign.prior_head_digest_sha256_hex) continue;
    // With hashes h0, h1, h2 and k = 2, a cosign for unknown h3 with prior h2 is refused. An
    // unknown head whose prior is h1 passes here, because the search begins at h2.
    if (holds(*cosign.prior_head_digest_sha256_hex, start)) {
      throw founders::trust_root_grade_refusal(
          lineage_key_id, "lineage_head_behind_witness",
          "the witness plane holds a cosign by " + cosign.witness_key_id + " for head " +
              cosign.head_digest_sha256_hex + " whose prior " +
              *cosign.prior_head_digest_sha256_hex + " is a version this node holds (its head is " +
              head_hash +
              "): this node is behind the witnessed lineage (a restore or a lag) \u2014 fetch the "
              "witnessed head before extending (VR 3.2 T6 rc6, restore discipline)");
    }
  }
}

// Extends a standing chain by one version. The witness check comes first, then the link from the
// head's chain to the new version, then the founders' rules; the version is returned with its
// lineage rebuilt.
records::SignedCommunity check_rooted_community_supersede(
    const FederationDirectory& directory, records::SignedCommunity version,
    const records::SignedCommunity& head, const base::Instant& at,
    std::optional<std::span<const std::string>> anchors) {
  check_lineage_head_witness(directory, head);
  std::vector<records::SignedCommunity> chain = founders::chain_versions(head);
  {
    founders::ChainCheckMemo memo(at);
    if (anchors) memo.accord_anchors.emplace(anchors->begin(), anchors->end());
    (void)founders::verify_founders_link(directory, chain, version, memo);
  }
  founders::check_trust_root_founders(directory, version, at, anchors);
  // Whatever lineage the version arrived with is replaced by the chain just used for the link
  // check. The size limits are applied afterwards so that they measure this lineage.
  version.lineage = std::move(chain);
  serialize_trust_root_lineage(version);
  return version;
}

records::SignedCommunity check_canonical_community_supersede(const FederationDirectory& directory,
                                                             records::SignedCommunity version,
                                                             bool via_founders_link) {
  const std::string id = version.community.community_key_id;
  const base::Instant at = base::Instant::now();
  const records::CommunityStanding standing = trust_root_standing(directory, id, at);
  // Points into `standing`, which must stay alive until the head has been used. A stalled chain
  // supplies a head just as a rooted one does; another standing leaves it null.
  const records::SignedCommunity* head = nullptr;
  if (const auto* rooted = std::get_if<records::community_standing::Rooted>(&standing)) {
    head = &rooted->chain;
  } else if (const auto* unrooted = std::get_if<records::community_standing::Unrooted>(&standing)) {
    head = &unrooted->chain;
  }
  if (head == nullptr) {
    // Here the founders' link took the place of the quorum. With no chain left there is nothing
    // for that link to attach to, so the supersede cannot fall through to the ordinary path.
    if (via_founders_link) {
      throw founders::trust_root_grade_refusal(
          id, "trust_root_chain",
          "the trust root's chain stopped holding during the supersede; the founders' link that "
          "stood in for the quorum no longer applies \u2014 retry");
    }
    if (founders::is_infrastructure_community(version.community)) {
      throw founders::trust_root_grade_refusal(
          id, "grade_changed",
          "a supersede cannot promote a community to trust-root grade \u2014 the accord's quorum "
          "founds a trust root (put_community)");
    }
    return version;
  }
  return check_rooted_community_supersede(directory, std::move(version), *head, at);
}

// The checks run before the single write at the end, so a refusal leaves the stored group as it
// was. The count returned is the directory's own.
std::uint32_t supersede_signed_community(const FederationDirectory& directory,
                                         records::Cohort cohort, records::SignedCommunity version,
                                         std::optional<base::json::Value> authorization,
                                         bool via_founders_link) {
  // Refers into `version`, which is moved away at the canonical check. Code after that point must
  // read `checked` instead.
  const records::Community& c = version.community;
  // 1. The protocol's form, before any read.
  if (!rules::is_valid_consensus_protocol(c.consensus_protocol)) {
    throw FederationError(records::federation_error::ConsensusProtocolMalformed{c.consensus_protocol});
  }
  // 2. The row's signatures.
  verify_signed_community(directory, version);
  // 3-5. Nobody is added: every member already stands in the group, or for a trust-root-grade
  // version is one of its signers or a signer's principal.
  std::set<std::string> standing =
      membership::group_member_key_set(directory, cohort == records::Cohort::family, c.community_key_id);
  // For a group {a, b} and a version signed by s whose principal is p, a roster {a, s, p} passes.
  // Below this grade, s and p would each be refused as additions.
  if (founders::is_infrastructure_community(c)) {
    std::vector<std::string> signers{version.authority_key_id};
    for (const records::RosterCosignature& cs : version.cosignatures) {
      signers.push_back(cs.authority_key_id);
    }
    for (const std::string& signer : signers) {
      standing.insert(signer);
      standing.insert(admission::resolve_principal(directory, signer));
    }
  }
  for (const records::CommunityMember& m : c.members) {
    if (!standing.contains(m.key_id)) {
      throw FederationError(records::federation_error::MembershipAcceptanceRefused{
          c.community_key_id, m.key_id, "membership_supersede_cannot_add"});
    }
  }
  // 6-7. The admission rule of infrastructure communities, then the canonical check.
  check_infrastructure_founders(directory, version);
  records::SignedCommunity checked =
      check_canonical_community_supersede(directory, std::move(version), via_founders_link);
  // 8-9. The version's authority at its effective instant.
  roster::check_group_version_authority(checked.community, directory,
                                        founders::version_effective_at(checked));
  // 10-11. The snapshot, written once.
  json::Value snapshot;
  // Built from `checked`, so the stored row carries the rebuilt lineage where there is one.
  try {
    snapshot = codecs::signed_community_value(checked);
  } catch (const std::exception& error) {
    throw FederationError::backend("supersede_" + std::string(records::cohort_word(cohort)) +
                                   " snapshot serialize: " + error.what());
  }
  // An affiliations group is a community row with one version counter: its history is the
  // community's.
  return directory.supersede_group_row(roster::versioned_cohort(cohort), snapshot, authorization);
}

}  // namespace fenra::federation::community
