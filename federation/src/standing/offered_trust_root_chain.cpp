/*
 * Adopts an offered trust-root chain into the directory. adopt_offered_trust_root_chain takes the
 * held standing and chooses between a birth over a row that is no trust root, an extension of the
 * held chain and a rebirth over an unrooted one. It verifies what that route needs and builds an
 * AdoptionPlan, which write_plan stores oldest version first. Verification precedes the writing,
 * so a chain it refuses changes nothing. The result is empty for an absent community, 0 for a head
 * already held, and otherwise the number of versions written.
 */
#include "fenra/federation/standing/offered_trust_root_chain.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/codecs/community.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/founders_link.hpp"
#include "fenra/federation/founders/trust_root_chain.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/roster/group_version_authority.hpp"
#include "fenra/federation/standing/community_liveness.hpp"
#include "fenra/federation/standing/offered_chain.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation::standing {

namespace {

namespace json = base::json;
namespace cs = records::community_standing;
using records::FederationError;
using records::SignedCommunity;

// The key is only a view, so the text it names must outlive the plan, while the value is owned.
struct Marker {
  std::string_view key;
  std::string value;
};

// What the adoption writes: chain[start ..] in order, each over the versions before it.
struct AdoptionPlan {
  std::vector<SignedCommunity> chain;
  // Versions before this index are not written again; they serve as lineage for the later ones.
  std::size_t start = 0;
  // Set for a birth or rebirth and empty for an extension, where each new version must carry its
  // own supersede proof.
  std::optional<Marker> marker;
};

FederationError not_an_extension(std::string_view community_key_id) {
  return founders::trust_root_grade_refusal(
      community_key_id, "trust_root_chain",
      "the offered chain does not extend the version this node holds (a re-birth or a fork of a "
      "rooted trust root is refused)");
}

// A version's own proof takes precedence over the marker. In a birth plan the first version,
// having no proof, is thus authorized by the marker and later ones by their proofs. An empty
// result means nothing authorizes the version, and write_plan refuses it.
std::optional<json::Value> authorization_of(const SignedCommunity& version,
                                            const std::optional<Marker>& marker) {
  if (version.supersede_proof) {
    json::Object authorization;
    authorization.push_back("change_envelope", version.supersede_proof->change_envelope);
    authorization.push_back("quorum_signatures",
                            membership::threshold_signatures_value(
                                version.supersede_proof->quorum_signatures));
    return json::Value(std::move(authorization));
  }
  if (!marker) return std::nullopt;
  json::Object authorization;
  authorization.push_back(std::string(marker->key), json::Value(marker->value));
  return json::Value(std::move(authorization));
}

std::uint32_t write_plan(const FederationDirectory& directory, std::string_view community_key_id,
                         const AdoptionPlan& plan) {
  std::uint32_t written = 0;
  for (std::size_t i = plan.start; i < plan.chain.size(); ++i) {
    SignedCommunity version = plan.chain[i];
    // The lineage is rebuilt from the plan before the snapshot is taken: the version at index 2
    // gets versions 0 and 1.
    version.lineage.assign(plan.chain.begin(), plan.chain.begin() + static_cast<std::ptrdiff_t>(i));
    std::optional<json::Value> authorization = authorization_of(version, plan.marker);
    if (!authorization) throw not_an_extension(community_key_id);
    json::Value snapshot;
    try {
      snapshot = codecs::signed_community_value(version);
    } catch (const std::exception& error) {
      throw FederationError::backend(std::string("trust-root chain snapshot serialize: ") +
                                     error.what());
    }
    (void)directory.supersede_group_row(records::Cohort::community, snapshot,
                                        std::move(authorization));
    ++written;
  }
  return written;
}

}  // namespace

bool held_row_carries(const FederationDirectory& directory, std::string_view community_key_id,
                      std::string_view offered_hash) {
  const std::optional<records::Community> held = directory.lookup_community(community_key_id);
  return held && held->persist_row_hash == offered_hash;
}

std::optional<std::uint32_t> adopt_offered_trust_root_chain(const FederationDirectory& directory,
                                                            const SignedCommunity& offered) {
  const std::string& id = offered.community.community_key_id;
  const std::vector<SignedCommunity> chain = founders::chain_versions(offered);
  // One instant serves both the liveness check and the verification context, so the two cannot
  // disagree about the present.
  const base::Instant now = base::Instant::now();
  founders::StandingContext context(now);

  const records::CommunityStanding standing = check_community_liveness(directory, id, now);
  // The empty result keeps an unknown community apart from 0, which reports a head already held.
  if (std::holds_alternative<cs::Absent>(standing)) return std::nullopt;

  AdoptionPlan plan;
  if (std::holds_alternative<cs::NotTrustRoot>(standing)) {
    // No trust root is held to build on, so the whole chain is verified from its first version.
    founders::verify_trust_root_chain(directory, chain, context);
    // The marker names the row being replaced by its hash, read again after verification and not
    // before it.
    const std::optional<records::Community> reread = directory.lookup_community(id);
    plan = AdoptionPlan{chain, 0,
                        Marker{kBirthReplacesUnrooted, reread ? reread->persist_row_hash : ""}};
  } else {
    const auto* rooted = std::get_if<cs::Rooted>(&standing);
    // Absent and NotTrustRoot were handled above, so a standing that is not Rooted is read as
    // Unrooted here.
    const SignedCommunity& held =
        rooted != nullptr ? rooted->chain : std::get<cs::Unrooted>(standing).chain;
    const std::string held_hash = founders::community_persist_row_hash(held.community);
    const ChainRelation relation = offered_chain_relation(held, chain);
    if (std::holds_alternative<chain_relation::SameHead>(relation)) return 0u;
    if (const auto* extends = std::get_if<chain_relation::Extends>(&relation)) {
      // With three versions held and five offered, k is 2. If position is also 2, writing starts
      // at index 3 and two versions are stored.
      const std::size_t k = extends->held_head_index;
      auto [joined, position] = founders::extend_held_chain(held, chain, k);
      founders::verify_chain_links(directory, joined, context, position);
      plan = AdoptionPlan{std::move(joined), position + 1, std::nullopt};
    } else if (is_newer_accord_rebirth(standing, chain)) {
      // This route is open only over an unrooted standing, since is_newer_accord_rebirth rejects
      // the others. The new chain shares no accepted history, so it is verified in full.
      founders::verify_trust_root_chain(directory, chain, context);
      plan = AdoptionPlan{chain, 0, Marker{kRebirthReplacesStalled, held_hash}};
    } else {
      throw not_an_extension(id);
    }
  }

  // The newest version's roster must be what its roster-plane rows fold to; only the newest is
  // checked, however many versions are new.
  if (!plan.marker && plan.start < plan.chain.size() && plan.chain.size() >= 2) {
    // Births and rebirths carry a marker and skip this check. It runs before write_plan, so a
    // refusal leaves the held chain untouched.
    const SignedCommunity& newest = plan.chain.back();
    roster::check_group_version_authority(newest.community, directory,
                                          founders::version_effective_at(newest));
  }
  return write_plan(directory, id, plan);
}

std::optional<std::uint32_t> apply_trust_root_amendment(const FederationDirectory& directory,
                                                        const SignedCommunity& offered) {
  const std::string offered_hash = founders::community_persist_row_hash(offered.community);
  try {
    return adopt_offered_trust_root_chain(directory, offered);
  } catch (const FederationError& error) {
    // A conflict can mean that the same row was stored in the meantime. The row is read again, and
    // if its hash is the offered one the call answers 0, as for a head already held; otherwise the
    // conflict is rethrown.
    if (error.kind_token() != "federation_conflict") throw;
    if (held_row_carries(directory, offered.community.community_key_id, offered_hash)) return 0u;
    throw;
  }
}

}  // namespace fenra::federation::standing
