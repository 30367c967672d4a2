/*
 * Decides whether a community is a trust root and, if so, whether it is rooted at a given instant.
 * check_community_liveness loads the row and its signed chain, tries the directory's standing
 * cache, and on a miss evaluates the declaration, the chain and the founders in that order.
 * Refusals about the community become standings, while other failures go on to the caller as
 * exceptions. With a cache present, a fresh Rooted or Unrooted result is also compared with the
 * last liveness seen, and a change is recorded as a hard case. That happens before the standing is
 * cached, so a failure there leaves no entry behind.
 */
#include "fenra/federation/standing/community_liveness.hpp"

#include <array>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/steward_conferral.hpp"
#include "fenra/federation/founders/trust_root_chain.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/lineage/signed_chain.hpp"
#include "fenra/federation/lineage/lineage_judgement.hpp"
#include "fenra/federation/roster/founder_liveness.hpp"
#include "fenra/federation/standing/standing_fingerprint.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::standing {

namespace {

namespace json = base::json;
namespace cs = records::community_standing;
using founders::is_kind;
using records::FederationError;

// The chain-verification refusals that make a NotTrustRoot standing rather than a failure.
constexpr std::array<std::string_view, 5> kNotAccordBornKinds = {
    "federation_invalid_argument", "federation_roster_authority_unauthorized",
    "role_not_accord_conferred", "federation_federation_tier_unverified",
    "federation_community_consensus_protocol_violation"};

// Separates a verdict on the chain from a failure to reach one: only the listed kinds become a
// standing, and evaluate_standing rethrows the rest.
bool is_not_accord_born(const FederationError& error) {
  for (std::string_view kind : kNotAccordBornKinds) {
    if (is_kind(error, kind)) return true;
  }
  return false;
}

// RFC 3339 with the offset written "+00:00" and the fraction only as the instant needs it.
std::string offset_text(const base::Instant& instant) {
  std::string text = base::format_rfc3339(instant);
  // A time ending in "12:30:05Z" comes out as "12:30:05+00:00"; text with another ending is left
  // alone.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// The equivocation trim: version p becomes the head over versions 0 .. p - 1.
records::SignedCommunity trimmed_chain(const std::vector<records::SignedCommunity>& versions,
                                       std::size_t p) {
  // With five versions and p = 2, version 2 becomes the head, its lineage is versions 0 and 1, and
  // versions 3 and 4 are dropped. p must be a valid index.
  records::SignedCommunity head = versions[p];
  head.lineage.assign(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(p));
  return head;
}

// A standing with the time limit that the cache stores beside it.
struct Evaluation {
  records::CommunityStanding standing;
  std::optional<base::Instant> until;
};

// Runs the stages in a fixed order, since each needs the one before: a conformant declaration, a
// chain that verifies, the trim, then the founders that the trimmed chain names.
Evaluation evaluate_standing(const FederationDirectory& directory,
                             const records::SignedCommunity& loaded, const base::Instant& at) {
  try {
    founders::check_trust_root_community_declaration(loaded);
  } catch (const FederationError& error) {
    // Every FederationError counts as non-conformance at this stage. There is no time limit,
    // because the declaration check does not take the instant.
    return {cs::NotTrustRoot{"non-conformant: " + std::string(error.what())}, std::nullopt};
  }

  // One context serves the chain check and all founder checks, and next_change is read from it
  // only when a result is returned, after the checks that led there.
  founders::StandingContext context(at);
  const std::vector<records::SignedCommunity> versions = founders::chain_versions(loaded);
  try {
    founders::verify_trust_root_chain(directory, versions, context);
  } catch (const FederationError& error) {
    if (!is_not_accord_born(error)) throw;
    return {cs::NotTrustRoot{"not accord-born: its chain does not verify from an accord birth (" +
                             std::string(error.what()) + ")"},
            context.next_change};
  }

  records::SignedCommunity chain = loaded;
  if (const std::optional<std::size_t> p =
          lineage::find_lineage_equivocation(directory, versions, at);
      p && *p + 1 < versions.size()) {
    // Trims only when versions follow p. With four versions, p = 1 leaves version 1 over version
    // 0, while p = 3 is already the head and changes nothing.
    chain = trimmed_chain(versions, *p);
  }

  // Listed anew from the possibly trimmed chain, so a founder's seating date does not come from a
  // dropped version.
  const std::vector<records::SignedCommunity> trimmed_versions = founders::chain_versions(chain);
  // The first founder that fails settles the result: one is enough for Unrooted, and the reason
  // names that one only.
  for (const std::string& founder : founders::founder_key_ids(chain)) {
    const base::Instant since = founders::founder_since(trimmed_versions, founder);
    if (!founders::is_accord_conferred_steward(context, directory,
                                               chain.community.community_key_id, founder,
                                               std::nullopt, since)) {
      // The reason is built before the chain is moved out, as braces evaluate left to right;
      // swapping them could leave founder referring into a moved chain.
      return {cs::Unrooted{"founder " + founder +
                               " is not eligible now (human, accord-conferred, not withdrawn, not "
                               "resigned since seated); a founders' amendment that retires it "
                               "roots the row again",
                           std::move(chain)},
              context.next_change};
    }
  }
  return {cs::Rooted{std::move(chain)}, context.next_change};
}

// Counts the founders, keeps the new liveness and records a change seen before. Throws a count
// failure (nothing kept) or a hard-case write failure (the new liveness kept).
void track_liveness(const FederationDirectory& directory, records::StandingCache& cache,
                    std::string_view community_key_id, const records::SignedCommunity& loaded,
                    const records::CommunityStanding& standing, const base::Instant& at) {
  // Counted before the cache is touched, so a failed count leaves the remembered liveness as it
  // was.
  const bool live = roster::count_active_founders(directory, loaded, at).live;
  const std::optional<bool> previous = cache.observe_liveness(std::string(community_key_id), live);
  // A first sighting has nothing to compare with, and an unchanged value is no event. Past this
  // line the old value is the opposite of the new one, so testing the old one alone tells the
  // direction.
  if (!previous || *previous == live) return;
  std::string reason;
  std::string_view kind;
  if (*previous) {
    kind = kLivenessStalled;
    // An Unrooted standing already names the founder at fault; a Rooted one can still lose its
    // margin and gets the general text.
    const auto* unrooted = std::get_if<cs::Unrooted>(&standing);
    reason = unrooted ? unrooted->reason : "the active founders fell to M or fewer";
  } else {
    kind = kLivenessRestored;
    reason = "the active founders reach M + 1 again";
  }
  try {
    directory.record_hard_case(liveness_hard_case(kind, community_key_id, std::move(reason), at));
  } catch (const FederationError& error) {
    // A directory that does not implement hard cases must not make the liveness check fail. The
    // match is on the message text, so rewording that message would turn it into an error here.
    if (is_kind(error, "federation_backend") &&
        std::string_view(error.what()).find("not implemented") != std::string_view::npos) {
      return;
    }
    throw;
  }
}

}  // namespace

records::HardCaseEvent liveness_hard_case(std::string_view kind, std::string_view community_key_id,
                                          std::string reason, const base::Instant& at) {
  records::HardCaseEvent event;
  // The id joins kind, community and whole seconds: kind "k", community "c" and second 90 give
  // "k:c:90". Equal inputs within one second give the same id.
  event.event_id = std::string(kind) + ":" + std::string(community_key_id) + ":" +
                   std::to_string(at.seconds);
  event.kind = std::string(kind);
  event.target_key_id = std::string(community_key_id);
  event.subject_key_id = std::string(community_key_id);
  json::Object detail;
  detail.push_back("reason", json::Value(std::move(reason)));
  detail.push_back("at", json::Value(offset_text(at)));
  event.detail = json::Value(std::move(detail));
  event.emitted_at = at;
  return event;
}

// The early answers, for an absent row, another sort of community or an unsigned row, are returned
// without using the cache.
records::CommunityStanding check_community_liveness(const FederationDirectory& directory,
                                                   std::string_view community_key_id,
                                                   const base::Instant& at) {
  const std::optional<records::Community> row = directory.lookup_community(community_key_id);
  if (!row) return cs::Absent{};
  if (!founders::is_infrastructure_community(*row)) {
    return cs::NotTrustRoot{"not a trust-root community"};
  }
  const std::optional<records::SignedCommunity> loaded =
      lineage::load_signed_community_chain(directory, community_key_id);
  if (!loaded) return cs::NotTrustRoot{"the stored row carries no authority signature"};

  // The cache is optional. Without one each call evaluates afresh and no liveness change is
  // tracked, as there is nowhere to keep the previous value.
  records::StandingCache* cache = directory.standing_cache();
  std::string fingerprint;
  if (cache != nullptr) {
    fingerprint = standing_fingerprint(directory, *loaded);
    // A matching fingerprint is not enough: the entry must also hold at the instant asked about,
    // since a standing can change with time alone. A hit returns without counting founders.
    if (std::optional<records::StandingCacheEntry> entry = cache->find_standing(fingerprint);
        entry && records::standing_holds_at(*entry, at)) {
      return std::move(entry->standing);
    }
  }

  Evaluation evaluation = evaluate_standing(directory, *loaded, at);
  if (cache == nullptr) return std::move(evaluation.standing);

  if (std::holds_alternative<cs::Rooted>(evaluation.standing) ||
      std::holds_alternative<cs::Unrooted>(evaluation.standing)) {
    track_liveness(directory, *cache, community_key_id, *loaded, evaluation.standing, at);
  }
  // The standing is copied into the entry, because the original is moved out to the caller on the
  // next line.
  cache->insert_standing(std::move(fingerprint),
                         records::StandingCacheEntry{evaluation.standing, at, evaluation.until});
  return std::move(evaluation.standing);
}

records::CommunityStanding check_community_liveness_now(const FederationDirectory& directory,
                                                       std::string_view community_key_id) {
  return check_community_liveness(directory, community_key_id, base::Instant::now());
}

// Rooted and Unrooted both give the accord family, so a founder losing eligibility does not change
// the anchor; the other standings give none.
std::optional<std::string> community_anchor_family(const FederationDirectory& directory,
                                                   std::string_view community_key_id) {
  try {
    const records::CommunityStanding standing =
        check_community_liveness_now(directory, community_key_id);
    if (std::holds_alternative<cs::Rooted>(standing) ||
        std::holds_alternative<cs::Unrooted>(standing)) {
      return std::string(founders::kAccordFamilyKeyId);
    }
    return std::nullopt;
  } catch (const FederationError& error) {
    // A directory that cannot serve this query counts as having no anchor. Other errors are
    // rethrown, so that a failure is not mistaken for that answer.
    if (is_kind(error, "federation_ops_proxy_unsupported")) return std::nullopt;
    throw;
  }
}

}  // namespace fenra::federation::standing
