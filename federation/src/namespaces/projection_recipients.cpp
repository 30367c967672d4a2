/*
 * Decides whether one peer may be advertised a projection, and on what basis. The scope crossing
 * is classified first; only crossings that depend on a roster go on to parse the scope word, check
 * the group id and read the directory, in that order. A roster or audience read that throws
 * becomes a withheld result, not an exception for the caller. The publisher's authority level is
 * worked out separately, from its canonical role or its infra attestation.
 */
#include "fenra/federation/namespaces/projection_recipients.hpp"

#include <algorithm>
#include <exception>
#include <variant>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/federation/audience/audience_nodes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::namespaces {

namespace {

namespace log = base::log;
using admission::Projection;

// The key's record names `canonical` and no canonical withdrawal stands against it (a
// withdrawal naming the key itself as its successor does not).
bool holds_live_canonical_role(const FederationDirectory& directory, std::string_view key_id) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  if (!record || !records::key_claims_role(*record, "canonical")) return false;
  const std::optional<records::CanonicalWithdrawal> tombstone =
      directory.lookup_canonical_withdrawal(key_id);
  // A withdrawal of key A with superseded_by A leaves A live; one naming B, or naming no
  // successor, ends the role.
  return !tombstone || (tombstone->superseded_by && *tombstone->superseded_by == key_id);
}

// Both flags are false on every refusal, so the peer is excluded whatever the basis says. The
// basis is empty when the classification alone rules the projection out.
constexpr ProjectionRecipients withhold(std::optional<RecipientBasis> basis) {
  return {false, false, basis};
}

// Scope-address-table ids ("cohort:..." and "av-stream:...") name a derived addressing group,
// not a federation group: the directory holds no roster under them.
bool is_scope_address_id(std::string_view group_key_id) {
  // The colon is part of the test: "cohort:x" matches, while an id that merely begins with
  // "cohort" does not.
  return group_key_id.starts_with("cohort:") || group_key_id.starts_with("av-stream:");
}

}  // namespace

// A word that is no rostered cohort is not an error here: it is kept as a named audience, which
// resolve_projection_recipients later refuses with no_roster_for_scope.
ProjectionAudience parse_projection_audience(std::string_view word) {
  if (const std::optional<records::RosteredCohort> cohort = records::cohort_from_word(word)) {
    return *cohort;
  }
  return NamedAudience{std::string(word)};
}

// Either ground is enough, and the attestation is consulted only when the canonical role is not
// live. Directory exceptions are not caught here.
std::uint8_t holdings_authority(const FederationDirectory& directory,
                                std::string_view publisher_key_id) {
  if (holds_live_canonical_role(directory, publisher_key_id)) return kInfrastructurePublisher;
  return admission::holds_infra_attest(directory, publisher_key_id) ? kInfrastructurePublisher
                                                                    : kPlainProducer;
}

std::string_view basis_text(RecipientBasis basis) {
  switch (basis) {
    case RecipientBasis::own_roster:
      return "own_roster";
    case RecipientBasis::cohort_roster:
      return "cohort_roster";
    case RecipientBasis::unbounded:
      return "unbounded";
    case RecipientBasis::no_roster_for_scope:
      return "no_roster_for_scope";
    case RecipientBasis::group_unresolvable:
      return "group_unresolvable";
    case RecipientBasis::group_id_not_federation_keyed:
      return "group_id_not_federation_keyed";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, so
  // compilers that check enum coverage can point out a new enumerator.
  return "group_unresolvable";
}

ProjectionRecipients resolve_projection_recipients(const admission::ProjectionKind& kind,
                                                   const FederationDirectory& directory,
                                                   std::string_view cohort_scope,
                                                   std::string_view group_key_id,
                                                   std::string_view peer_key_id, bool structural,
                                                   std::uint8_t standing) {
  const Projection projection =
      admission::classify_scope_crossing(kind, cohort_scope, standing, structural);
  if (projection == Projection::Global) return {true, true, RecipientBasis::unbounded};
  if (projection == Projection::CapabilityInfraServe || projection == Projection::Subject) {
    return withhold(std::nullopt);
  }
  // Fixed before any read, but used only by the results that succeed; each refusal below carries
  // its own basis.
  const RecipientBasis basis = projection == Projection::SelfOwn ? RecipientBasis::own_roster
                                                                 : RecipientBasis::cohort_roster;
  const ProjectionAudience audience = parse_projection_audience(cohort_scope);
  const auto* cohort = std::get_if<records::RosteredCohort>(&audience);
  if (cohort == nullptr) return withhold(RecipientBasis::no_roster_for_scope);
  // Tested before the directory is touched, so a wrong kind of id gets its own refusal instead of
  // looking like an unreadable or empty group.
  if (is_scope_address_id(group_key_id)) {
    log::warn(kNamespaceTarget,
              "resolve_projection_recipients: scope-address-table id in the federation-key "
              "parameter (#746) \u2014 WITHHOLDING with the typed refusal; the caller must hand "
              "over the federation group key id",
              {{"cohort_scope", cohort_scope},
               {"group_key_id", group_key_id},
               {"peer_key_id", peer_key_id}});
    return withhold(RecipientBasis::group_id_not_federation_keyed);
  }
  if (*cohort == records::RosteredCohort::self) {
    // A self cohort is named by its owner's key: an unknown key is a group that cannot be read.
    try {
      // An unknown key and a throwing lookup end in the same refusal, and neither is logged,
      // unlike the roster failure below.
      if (!directory.lookup_public_key(group_key_id)) {
        return withhold(RecipientBasis::group_unresolvable);
      }
    } catch (const std::exception&) {
      return withhold(RecipientBasis::group_unresolvable);
    }
  }
  std::vector<records::RosterMember> members;
  try {
    members = directory.active_members(*cohort, group_key_id);
  } catch (const std::exception& e) {
    log::warn(kNamespaceTarget,
              "resolve_projection_recipients: roster read failed \u2014 WITHHOLDING (an "
              "advertisement gate never fails open)",
              {{"cohort_scope", cohort_scope},
               {"group_key_id", group_key_id},
               {"peer_key_id", peer_key_id},
               {"error", e.what()}});
    return withhold(RecipientBasis::group_unresolvable);
  }
  // Every kind but held content is settled by the roster alone. A peer missing from a readable
  // roster gives {true, false, basis}, which differs from a withheld result in its first flag.
  if (kind.tag != admission::kHeldContentKind.tag) {
    const bool member =
        std::any_of(members.begin(), members.end(),
                    [&](const records::RosterMember& m) { return m.key_id == peer_key_id; });
    return {true, member, basis};
  }
  // Held content goes to the audience's nodes, not to the roster's keys: the roster read above
  // only establishes that the group can be read.
  members.clear();
  audience::AudienceNodes nodes;
  try {
    nodes = audience::resolve_audience_nodes(directory, cohort_scope, std::string(group_key_id));
  } catch (const std::exception& e) {
    log::warn(kNamespaceTarget,
              "resolve_projection_recipients: audience read failed \u2014 WITHHOLDING (an "
              "advertisement gate never fails open)",
              {{"cohort_scope", cohort_scope},
               {"group_key_id", group_key_id},
               {"peer_key_id", peer_key_id},
               {"error", e.what()}});
    return withhold(RecipientBasis::group_unresolvable);
  }
  // With a bounded node set the peer must be in it. Any other alternative admits every peer, yet
  // the basis stays the roster one chosen above, not unbounded.
  if (const auto* bounded = std::get_if<audience::audience_nodes::Nodes>(&nodes)) {
    return {true, bounded->keys.contains(std::string(peer_key_id)), basis};
  }
  return {true, true, basis};
}

}  // namespace fenra::federation::namespaces
