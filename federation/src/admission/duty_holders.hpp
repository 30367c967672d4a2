#pragma once

// Moderation duties are held or delegated, never assumed. A community's duty is held by its
// steward-bound authority roots; a holder passes it on only through a chain of "delegates_to"
// attestations each of which carries the duty word as a scope, found by the scoped-delegation
// walk below. Any other signer of a moderation act is refused.
//
// The walk: breadth-first from an issuer over the "delegates_to" edges it and its deputies
// issued. Every edge must carry the requested scope; with attenuation a deputy passes on only
// scopes within those it was given, and only when its own grant allowed re-delegation
// (`sub_delegation` true, `sub_delegation_depth` not used up). Retracted and withdrawn grants do
// not count, and the chain is capped (at most 16 edges, whatever is asked). Malformed envelope
// members never fail the walk; they only make an edge carry less.
//
// Everything is written once over FederationDirectory; reads are synchronous and one at a time,
// nothing is cached between calls, no lock is held. A directory failure propagates as its own
// records::FederationError and no partial answer is returned. Threads: the caller's.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/admission/moderation_duty.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/delegation_edge_filter.hpp"

namespace fenra::federation::admission {

// The chain length every duty walk is capped at.
inline constexpr std::uint64_t kDutyWalkDepth = 5;
// The cap of any walk, whatever the caller asks.
inline constexpr std::uint64_t kWalkDepthCeiling = 16;
// The accord family whose live roster holds federation-scope quarantine duties.
inline constexpr std::string_view kAccordFamilyKeyId = "duduzavo-dizivo";

// Optional filters on the edges of a walk: the instant and cohort apply to every edge, the
// windows to the issuer's own edges only.
using DelegationWalkContext = records::DelegationEdgeFilter;

struct ScopeWalkOutcome {
  std::set<std::string> reached;           // admitted through a valid edge (may hold the issuer)
  bool target_reached = false;             // an admitted edge's delegate is a target
  bool root_has_live_edge = false;         // the issuer has a live edge, whatever its scope
  bool target_edge_withdrawn = false;      // a scoped edge into a target is retracted/withdrawn
  bool target_edge_missing_scope = false;  // a live edge into a target lacks the scope
  bool beyond_cap = false;                 // a scope-bearing chain continues past the cap

  bool operator==(const ScopeWalkOutcome&) const = default;
};

// The walk itself. With targets it stops at the first admitted target.
ScopeWalkOutcome walk_scoped_delegation(const FederationDirectory& directory,
                                        std::string_view issuer, std::string_view scope,
                                        std::uint64_t max_depth,
                                        const std::set<std::string>& targets, bool attenuate,
                                        const DelegationWalkContext& context);

// The walk from a founder with the duty as scope, no targets and no instant or group filter.
ScopeWalkOutcome duty_reach(const FederationDirectory& directory, std::string_view founder,
                            std::string_view duty, std::uint64_t max_depth, bool attenuate);

// Whether the key issued a live "delegates_to" carrying the scope (inside the windows, when
// `at_root` and windows are given). Retractions, attenuation and sub-delegation are not read.
bool has_scope_bearing_delegation(const FederationDirectory& directory, std::string_view key_id,
                                  std::string_view scope, const DelegationWalkContext& context,
                                  bool at_root);

// The walk with no context filters.
ScopeWalkOutcome scope_reachability(const FederationDirectory& directory, std::string_view issuer,
                                    std::string_view scope, std::uint64_t max_depth,
                                    const std::set<std::string>& targets, bool attenuate);
// Its `target_reached`.
bool reaches_any_under_scope(const FederationDirectory& directory, std::string_view issuer,
                             std::string_view scope, std::uint64_t max_depth,
                             const std::set<std::string>& targets, bool attenuate);
// The proxy walk of the withdrawal rule: scope "consent_revocation", no attenuation, no filters.
ScopeWalkOutcome consent_revocation_reach(const FederationDirectory& directory,
                                          std::string_view issuer,
                                          const std::set<std::string>& targets,
                                          std::uint64_t max_depth);

// Whether a scoped chain of at most `max_depth` edges, attenuated, leads from the issuer to the
// target. No instant is tested: callers that need liveness walk with an `at`.
bool reachable_under_scope(const FederationDirectory& directory, std::string_view issuer,
                           std::string_view target, std::string_view scope,
                           std::uint64_t max_depth);

// The keys reached from the issuer through such chains.
std::set<std::string> delegates_under_scope(const FederationDirectory& directory,
                                            std::string_view issuer, std::string_view scope,
                                            std::uint64_t max_depth, bool attenuate,
                                            const DelegationWalkContext& context);

// The keys to which `issuer` has passed the "moderate" duty inside the group `cohort`, judged at
// `as_of` (5 edges, attenuated). No order is promised; each key occurs once.
std::vector<std::string> moderate_delegates_at(const FederationDirectory& directory,
                                               std::string_view issuer, std::string_view cohort,
                                               const base::Instant& as_of);

// The same walk, with the issuer's own grants limited to the given windows (its founder tenure).
std::vector<std::string> moderate_delegates_in_windows(
    const FederationDirectory& directory, std::string_view issuer, std::string_view cohort,
    const std::vector<roster::TenureInterval>& windows, const base::Instant& as_of);

// The authority roots of the community record, in roster order: under "founder_only" its active
// founders, under any other protocol every active member.
std::vector<std::string> roster_authority_roots(const FederationDirectory& directory,
                                                const records::Community& community);
// The community's authority roots: under "founder_only" its active founders, under any other
// protocol every active member. Empty for a community the directory does not hold.
std::set<std::string> community_authority_roots(const FederationDirectory& directory,
                                                std::string_view community_id);

// The steward-bound authority roots; empty, without any read, for an empty community id.
std::set<std::string> named_moderator_holders(const FederationDirectory& directory,
                                              std::string_view community_id);

// duty_holders_for_community: fenra/federation/admission/moderation_duty.hpp.

// duty_holders_for_content: fenra/federation/admission/moderation_duty.hpp.

// check_moderation_admission: fenra/federation/admission/moderation_duty.hpp.

// Throws invalid_argument ("moderation_subject_digest_malformed: ...") unless the envelope's
// `subject_sha256_ed25519_raw`, when present, is 64 lower-case hexadecimal characters. Pure.
void check_moderation_subject_digest(const base::json::Value& envelope);

// The admission rule for "scores" rows on a moderation-class dimension ("moderation:" duty
// "moderate", "reconsideration:" duty "review", "quarantine:" duty "slash"): the attester must be
// admitted by check_moderation_admission against the holders of the named community, or, for a
// quarantine naming no community, against the live roster of the accord family. Any other row
// passes untouched.
void check_delegated_duty_scores_admission(const FederationDirectory& directory,
                                           const records::Attestation& attestation);

}  // namespace fenra::federation::admission
