/*
 * Works out which keys may carry out a moderation duty and throws when a score row on a
 * moderation-class dimension is signed by any other key. Control starts at
 * check_delegated_duty_scores_admission, which turns the row's dimension into a duty, builds the
 * holder set from a community or family roster, and hands both to check_moderation_admission. That
 * accepts a signer in the set, or one that walk_scoped_delegation reaches from a steward-bound
 * holder. The other reachability functions are thin wrappers that run the same walk with different
 * scopes, filters and targets. Helpers at the top read the envelope leniently, and all walk state
 * is local to one call.
 */
#include "admission/duty_holders.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <utility>

#include "admission/steward_binding.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission/envelope_readers.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using records::Attestation;
using ScopeSet = std::set<std::string>;

// The envelope's `scope` as a set: one text, or the text items of a list; anything else empty.
ScopeSet envelope_scope_set(const base::json::Value& envelope) {
  ScopeSet scopes;
  if (!envelope.is_object()) return scopes;
  const base::json::Value* scope = envelope.find("scope");
  if (scope == nullptr) return scopes;
  if (scope->is_string()) {
    scopes.insert(scope->as_string());
  } else if (scope->is_array()) {
    for (const base::json::Value& item : scope->as_array()) {
      // A list item that is not text is dropped and the rest still count, so one bad item narrows
      // the grant instead of voiding it.
      if (item.is_string()) scopes.insert(item.as_string());
    }
  }
  return scopes;
}

// Whether a granted scope covers a requested one: equal, or the requested one continues the
// granted one after a ':' with at least one more character. Empty texts never cover.
bool scope_covers(std::string_view granted, std::string_view requested) {
  // Without this test an empty grant would be a prefix of everything and would cover a request
  // such as ":x".
  if (granted.empty() || requested.empty()) return false;
  if (requested == granted) return true;
  // The size test keeps the index below in range and demands text after the colon. "moderate" (8
  // characters) covers "moderate:spam" but not "moderate:", whose 9 characters are not more than 8
  // + 1, and not "moderates:x", which has an 's' at index 8.
  return requested.size() > granted.size() + 1 && requested.starts_with(granted) &&
         requested[granted.size()] == ':';
}

bool carries_scope(const ScopeSet& scopes, std::string_view requested) {
  // A scan, not a set lookup, because a grant may cover the request as a prefix without being
  // equal to it.
  return std::any_of(scopes.begin(), scopes.end(),
                     [&](const std::string& granted) { return scope_covers(granted, requested); });
}

// Attenuation: every scope of the edge is covered by some scope of the edge before it.
bool within(const ScopeSet& edge, const ScopeSet& parent) {
  // An edge with no scopes would pass here, as all_of is true on an empty range. The walk tests
  // carries_scope first, so such an edge never gets this far.
  return std::all_of(edge.begin(), edge.end(),
                     [&](const std::string& scope) { return carries_scope(parent, scope); });
}

bool sub_delegation_allowed(const base::json::Value& envelope) {
  if (!envelope.is_object()) return false;
  const base::json::Value* flag = envelope.find("sub_delegation");
  // Re-delegation has to be granted explicitly: a missing flag, or one that is not a boolean, such
  // as the text "true", counts as a refusal.
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

// `sub_delegation_depth` as an unsigned 64-bit count: a JSON number of ASCII digits (a leading
// '+' allowed); a sign, fraction, exponent, overflow or other type counts as undeclared.
std::optional<std::uint64_t> sub_delegation_depth(const base::json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const base::json::Value* depth = envelope.find("sub_delegation_depth");
  if (depth == nullptr || !depth->is_number()) return std::nullopt;
  std::string_view text = depth->as_number().text;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // value 1844674407370955161 the digit 5 still fits and gives the 64-bit maximum, while the
    // digit 6 lowers the limit to 1844674407370955160 and is rejected.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool asserted_by(const Attestation& row, const std::optional<base::Instant>& as_of) {
  // The bound is inclusive: a row asserted exactly at the instant counts. With no instant given,
  // every row counts.
  return !as_of || row.asserted_at <= *as_of;
}

bool is_retraction(std::string_view type) { return type == "recants" || type == "withdraws"; }

// One queued key: how it was first admitted.
struct Frontier {
  std::string key;
  // Number of edges from the issuer; 0 marks the issuer itself, which the walk exempts from the
  // attenuation tests.
  std::uint64_t depth = 0;
  ScopeSet scopes;  // of the admitting edge; unused for the issuer
  bool sub_delegation = false;
  std::optional<std::uint64_t> budget;  // remaining re-delegation depth; none: unbounded
};

// Budget handed to the next key: the smaller of what its edge declares and the parent's budget
// less one. Parent 3 and declared 5 give 2; parent 3 with nothing declared also gives 2; no parent
// budget and declared 5 give 5. So a deputy can shorten the remaining depth but never extend what
// it was given.
std::optional<std::uint64_t> next_budget(const std::optional<std::uint64_t>& declared,
                                         const std::optional<std::uint64_t>& parent) {
  // Stops at 0, because an unsigned 0 - 1 would wrap to a huge budget. A parent budget of 0 gets
  // here only in walks without attenuation, since attenuated ones do not expand such a key.
  const auto less_one = [](std::uint64_t b) { return b == 0 ? 0 : b - 1; };
  if (declared) return parent ? std::min(*declared, less_one(*parent)) : *declared;
  if (parent) return less_one(*parent);
  return std::nullopt;
}

std::vector<std::string> as_list(const std::set<std::string>& keys) {
  return {keys.begin(), keys.end()};
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The moderation-class dimensions and their duties, tested in this order.
std::optional<std::string_view> duty_of_dimension(std::string_view dimension) {
  // The returned views point at string literals, so they stay valid after the dimension text is
  // gone.
  if (dimension.starts_with("moderation:")) return "moderate";
  if (dimension.starts_with("reconsideration:")) return "review";
  if (dimension.starts_with("quarantine:")) return "slash";
  return std::nullopt;
}

}  // namespace

// The walk uses this as a one-edge probe past its cap. As it ignores retractions and attenuation,
// true means that a chain appears to go on, not that the next delegate would be admitted.
bool has_scope_bearing_delegation(const FederationDirectory& directory, std::string_view key_id,
                                  std::string_view scope, const DelegationWalkContext& context,
                                  bool at_root) {
  for (const Attestation& edge : directory.list_attestations_by(key_id)) {
    if (edge.attestation_type != "delegates_to" || !records::edge_live_in_cohort(context, edge))
      continue;
    if (at_root && !records::edge_in_windows(context, edge)) continue;
    if (carries_scope(envelope_scope_set(edge.attestation_envelope), scope)) return true;
  }
  return false;
}

ScopeWalkOutcome walk_scoped_delegation(const FederationDirectory& directory,
                                        std::string_view issuer, std::string_view scope,
                                        std::uint64_t max_depth,
                                        const std::set<std::string>& targets, bool attenuate,
                                        const DelegationWalkContext& context) {
  ScopeWalkOutcome outcome;
  // A caller asking for 40 edges gets 16; one asking for 5 gets 5.
  const std::uint64_t cap = std::min(max_depth, kWalkDepthCeiling);
  // With no edges allowed nobody can be reached, so only the probe runs. Every other field keeps
  // its default, including root_has_live_edge, which then says nothing about the issuer's edges.
  if (cap == 0) {
    outcome.beyond_cap = has_scope_bearing_delegation(directory, issuer, scope, context, true);
    return outcome;
  }

  // Holding the issuer from the start keeps a cycle back to it from being queued again, though
  // such an edge still adds it to `reached`.
  std::set<std::string, std::less<>> visited{std::string(issuer)};
  // Several granters may name the same delegate, so the withdrawn ids are worked out once per
  // delegate and kept for the rest of this walk.
  std::map<std::string, std::set<std::string>, std::less<>> withdrawn_into;  // by delegate
  std::deque<Frontier> queue;
  Frontier root;
  root.key = std::string(issuer);
  queue.push_back(std::move(root));

  while (!queue.empty()) {
    Frontier k = std::move(queue.front());
    queue.pop_front();
    const bool is_issuer = k.depth == 0;
    if (k.depth >= cap) continue;
    // A key stopped here stays in `reached`; it holds the scope but its own grants are not read.
    // If the issuer's edge to B allows sub-delegation with depth 1, B is expanded, and the key B
    // names gets budget 0 and is not.
    if (attenuate && !is_issuer && !(k.sub_delegation && (!k.budget || *k.budget > 0))) continue;

    const std::vector<Attestation> issued = directory.list_attestations_by(k.key);
    // A granter that retracted a delegate loses every edge to it.
    std::set<std::string, std::less<>> retracted;
    // Retractions are gathered in a full pass before any edge is judged, so the order of the rows
    // does not matter. Their time is compared with the walk's instant, not with the edge's, so a
    // grant newer than the retraction is dropped too.
    for (const Attestation& row : issued) {
      if (is_retraction(row.attestation_type) && asserted_by(row, context.at)) {
        retracted.insert(row.attested_key_id);
      }
    }

    for (const Attestation& edge : issued) {
      if (edge.attestation_type != "delegates_to" || !records::edge_live_in_cohort(context, edge))
        continue;
      if (is_issuer) {
        if (!records::edge_in_windows(context, edge)) continue;
        // Set before the scope test, so that an issuer with live grants of another scope can be
        // told from one with no live grants at all.
        outcome.root_has_live_edge = true;
      }
      const std::string& delegate = edge.attested_key_id;
      const bool hit = targets.contains(delegate);
      const ScopeSet scopes = envelope_scope_set(edge.attestation_envelope);
      // Scope is tested before retraction, so an edge that fails both is recorded only as missing
      // the scope. These flags never end the walk: a later edge may still reach the target.
      if (!carries_scope(scopes, scope)) {
        if (hit) outcome.target_edge_missing_scope = true;
        continue;
      }
      if (retracted.contains(delegate)) {
        if (hit) outcome.target_edge_withdrawn = true;
        continue;
      }
      // One scope too many drops the whole edge: with {"moderate"} held, an edge carrying
      // {"moderate", "review"} is refused even when "moderate" is the scope asked for. No flag
      // records this, so a target lost here shows up only as not reached.
      if (attenuate && !is_issuer && !within(scopes, k.scopes)) continue;

      auto cached = withdrawn_into.find(delegate);
      if (cached == withdrawn_into.end()) {
        std::vector<Attestation> naming = directory.list_attestations_for(delegate);
        // Rows asserted after the instant are removed before the withdrawals are worked out, so a
        // later withdrawal does not change the answer for an earlier instant.
        std::erase_if(naming,
                      [&](const Attestation& row) { return !asserted_by(row, context.at); });
        cached = withdrawn_into.emplace(delegate, withdrawn_attestation_ids(naming)).first;
      }
      if (cached->second.contains(edge.attestation_id)) {
        if (hit) outcome.target_edge_withdrawn = true;
        continue;
      }

      outcome.reached.insert(delegate);
      // Stopping early leaves `reached` and the flags partial. A caller that needs the full set
      // has to pass no targets.
      if (hit) {
        outcome.target_reached = true;
        return outcome;
      }
      const std::uint64_t next_depth = k.depth + 1;
      const bool seen = visited.contains(delegate);
      // Probes only keys admitted on the last allowed edge, at depth 5 under a cap of 5, and stops
      // probing once one chain is known to go on. Keys already visited are left out because they
      // were queued at a smaller depth.
      if (!outcome.beyond_cap && next_depth == cap && !seen) {
        outcome.beyond_cap =
            has_scope_bearing_delegation(directory, delegate, scope, context, false);
      }
      // Each key is expanded at most once, under the scopes and budget of the edge that admitted
      // it first. Later edges to it leave those as they are, which also makes the walk end on
      // cyclic grants.
      if (!seen && next_depth < cap) {
        visited.insert(delegate);
        queue.push_back(Frontier{
            delegate, next_depth, scopes, sub_delegation_allowed(edge.attestation_envelope),
            next_budget(sub_delegation_depth(edge.attestation_envelope), k.budget)});
      }
    }
  }
  return outcome;
}

ScopeWalkOutcome scope_reachability(const FederationDirectory& directory, std::string_view issuer,
                                    std::string_view scope, std::uint64_t max_depth,
                                    const std::set<std::string>& targets, bool attenuate) {
  return walk_scoped_delegation(directory, issuer, scope, max_depth, targets, attenuate, {});
}

bool reaches_any_under_scope(const FederationDirectory& directory, std::string_view issuer,
                             std::string_view scope, std::uint64_t max_depth,
                             const std::set<std::string>& targets, bool attenuate) {
  return scope_reachability(directory, issuer, scope, max_depth, targets, attenuate)
      .target_reached;
}

ScopeWalkOutcome consent_revocation_reach(const FederationDirectory& directory,
                                          std::string_view issuer,
                                          const std::set<std::string>& targets,
                                          std::uint64_t max_depth) {
  // Without attenuation a deputy passes the scope on even if its grant has no `sub_delegation`
  // flag or its depth is used up.
  return scope_reachability(directory, issuer, "consent_revocation", max_depth, targets,
                            /*attenuate=*/false);
}

bool reachable_under_scope(const FederationDirectory& directory, std::string_view issuer,
                           std::string_view target, std::string_view scope,
                           std::uint64_t max_depth) {
  return reaches_any_under_scope(directory, issuer, scope, max_depth, {std::string(target)}, true);
}

// Runs the attenuated walk for one target and reduces its flags to one reason. Several flags can
// be set by different edges, so the order of the tests below decides which reason is reported.
records::Reachability reachable_under_scope_with_reasons(const FederationDirectory& directory,
                                                         std::string_view issuer,
                                                         std::string_view target,
                                                         std::string_view scope,
                                                         std::uint64_t max_depth) {
  using records::Reachability;
  ScopeWalkOutcome walk;
  try {
    walk = scope_reachability(directory, issuer, scope, max_depth, {std::string(target)}, true);
  } catch (const base::Error&) {
    // A failed read must not look like a negative answer, so it gets its own reason. Exceptions
    // not derived from base::Error still propagate.
    return Reachability::SubstrateUnavailable;
  }
  // Has to come before the root test: a walk of depth 0 never sets root_has_live_edge and would
  // otherwise be reported as NoTrustRoots.
  if (max_depth == 0) return walk.beyond_cap ? Reachability::BeyondDepthCap
                                             : Reachability::SignerUnreached;
  if (walk.target_reached) return Reachability::Reachable;
  // The flag is set for an edge from any granter on the way, so this reason also covers a grant
  // withdrawn by a deputy, not just one withdrawn by the issuer.
  if (walk.target_edge_withdrawn) return Reachability::RetractedAtRoot;
  if (walk.target_edge_missing_scope) return Reachability::MissingScope;
  if (!walk.root_has_live_edge) return Reachability::NoTrustRoots;
  // A chain too deep to confer (VR 4.1.1) is told apart from one that reaches nobody.
  if (walk.beyond_cap) return Reachability::BeyondDepthCap;
  return Reachability::SignerUnreached;
}

std::set<std::string> delegates_under_scope(const FederationDirectory& directory,
                                            std::string_view issuer, std::string_view scope,
                                            std::uint64_t max_depth, bool attenuate,
                                            const DelegationWalkContext& context) {
  // An empty target set can never be hit, so the walk runs to its end and the set is complete up
  // to the cap.
  return walk_scoped_delegation(directory, issuer, scope, max_depth, {}, attenuate, context)
      .reached;
}

std::vector<std::string> moderate_delegates_at(const FederationDirectory& directory,
                                               std::string_view issuer, std::string_view cohort,
                                               const base::Instant& as_of) {
  DelegationWalkContext context;
  context.cohort = std::string(cohort);
  context.at = as_of;
  return as_list(
      delegates_under_scope(directory, issuer, "moderate", kDutyWalkDepth, true, context));
}

std::vector<std::string> moderate_delegates_in_windows(
    const FederationDirectory& directory, std::string_view issuer, std::string_view cohort,
    const std::vector<roster::TenureInterval>& windows, const base::Instant& as_of) {
  DelegationWalkContext context;
  context.cohort = std::string(cohort);
  context.at = as_of;
  // Sets the window filter even when the list is empty, so an issuer with no tenure passes an
  // empty list on rather than no filter.
  context.windows.emplace();
  for (const roster::TenureInterval& tenure : windows)
    context.windows->push_back({tenure.from, tenure.until});
  return as_list(
      delegates_under_scope(directory, issuer, "moderate", kDutyWalkDepth, true, context));
}

std::vector<std::string> roster_authority_roots(const FederationDirectory& directory,
                                                const records::Community& community) {
  const bool founder_only = community.consensus_protocol == "founder_only";
  std::vector<std::string> roots;
  for (const records::RosterMember& member :
       roster::community_active_roster(directory, community)) {
    // Role and protocol are compared as exact text, so any protocol other than "founder_only"
    // makes every active member a root.
    if (!founder_only || member.role == "founder") roots.push_back(member.key_id);
  }
  return roots;
}

std::set<std::string> community_authority_roots(const FederationDirectory& directory,
                                                std::string_view community_id) {
  const std::optional<records::Community> community = directory.lookup_community(community_id);
  if (!community) return {};  // a community the node does not hold has no authority
  std::vector<std::string> roots = roster_authority_roots(directory, *community);
  // Turning the list into a set gives up roster order and removes repeated keys.
  return {std::make_move_iterator(roots.begin()), std::make_move_iterator(roots.end())};
}

std::set<std::string> named_moderator_holders(const FederationDirectory& directory,
                                              std::string_view community_id) {
  if (community_id.empty()) return {};
  std::set<std::string> holders;
  for (const std::string& root : community_authority_roots(directory, community_id)) {
    // Roots that are not steward-bound are left out here, so they can neither act as holders nor
    // serve as the start of a delegation walk.
    if (is_steward_bound(directory, root)) holders.insert(root);
  }
  return holders;
}

ScopeWalkOutcome duty_reach(const FederationDirectory& directory, std::string_view founder,
                            std::string_view duty, std::uint64_t max_depth, bool attenuate) {
  return walk_scoped_delegation(directory, founder, duty, max_depth, {}, attenuate,
                                DelegationWalkContext{});
}

// Lists founders together with everyone their chains reach, and looks at founders only, whatever
// the consensus protocol. duty_holders_for_community differs on both points: it follows the
// protocol and returns no delegates.
std::vector<std::string> community_duty_holders(const FederationDirectory& directory,
                                                std::string_view community_id,
                                                std::string_view duty) {
  const std::optional<records::Community> community = directory.lookup_community(community_id);
  if (!community) return {};
  std::set<std::string> holders;
  for (const records::RosterMember& member :
       roster::community_active_roster(directory, *community)) {
    if (member.role != "founder") continue;
    // A founder no human steward answers for holds no duty and passes none on.
    if (!is_steward_bound(directory, member.key_id)) continue;
    holders.insert(member.key_id);
    // The walk has no instant filter, so retractions of any date count. A key reached from two
    // founders is kept once.
    holders.merge(duty_reach(directory, member.key_id, duty, kDutyWalkDepth, true).reached);
  }
  return as_list(holders);
}

// The holders are the same for every duty, so the duty is not read. It matters later, when
// check_moderation_admission uses it as the scope of the walk.
std::set<std::string> duty_holders_for_community(const FederationDirectory& directory,
                                                 std::string_view community_id,
                                                 std::string_view /*duty*/) {
  return named_moderator_holders(directory, community_id);
}

std::set<std::string> duty_holders_for_content(const FederationDirectory& directory,
                                               std::string_view content_sha256,
                                               std::string_view community_id,
                                               std::string_view /*duty*/) {
  std::set<std::string> holders;
  // A digest of another length or with upper-case letters skips the content lookup without an
  // error; the community's holders are still added.
  if (is_lower_hex_digest(content_sha256)) {
    for (const Attestation& row : directory.attestations_binding_content(content_sha256)) {
      holders.insert(row.subject_key_ids.begin(), row.subject_key_ids.end());
    }
  }
  holders.merge(named_moderator_holders(directory, community_id));
  return holders;
}

// Tries the cheap membership test first, then one walk per holder until one reaches the signer. An
// empty holder set therefore refuses everyone.
void check_moderation_admission(const FederationDirectory& directory, std::string_view signer,
                                const std::set<std::string>& holders, std::string_view duty,
                                std::string_view target) {
  if (holders.contains(std::string(signer))) return;  // a holder acts as itself
  // A delegation is judged live now: an expired grant confers nothing.
  DelegationWalkContext live_now;
  // Read once, so that all holders are judged at the same instant.
  live_now.at = base::Instant::now();
  const std::set<std::string> targets{std::string(signer)};
  for (const std::string& holder : holders) {
    // Needed although community holders are already filtered, because accord roster members arrive
    // here untested. An unbound member may still act as itself through the test above.
    if (!is_steward_bound(directory, holder)) continue;  // an unbound holder cannot delegate
    if (walk_scoped_delegation(directory, holder, duty, kDutyWalkDepth, targets, true, live_now)
            .target_reached) {
      return;
    }
  }
  throw records::FederationError(records::federation_error::DelegatedScopeUnauthorized{
      std::string(signer), std::string(target), std::string(duty)});
}

void check_moderation_subject_digest(const base::json::Value& envelope) {
  (void)moderation_subject_digest(envelope);
}

void check_delegated_duty_scores_admission(const FederationDirectory& directory,
                                           const Attestation& attestation) {
  if (attestation.attestation_type != "scores") return;
  const base::json::Value& envelope = attestation.attestation_envelope;
  if (!envelope.is_object()) return;
  const base::json::Value* dimension_value = envelope.find("dimension");
  if (dimension_value == nullptr || !dimension_value->is_string()) return;
  const std::string& dimension = dimension_value->as_string();
  const std::optional<std::string_view> duty = duty_of_dimension(dimension);
  if (!duty) return;
  // Runs before any directory read, so a malformed digest is reported even if the signer would
  // have been refused as well.
  if (dimension.starts_with("moderation:")) check_moderation_subject_digest(envelope);

  std::optional<std::string> community_id;
  if (const base::json::Value* named = envelope.find("community_id");
      named != nullptr && named->is_string() && !named->as_string().empty()) {
    community_id = named->as_string();
  }

  std::set<std::string> holders;
  if (!community_id && dimension.starts_with("quarantine:")) {
    // Federation scope: the live accord roster. An unreadable roster is an error, never an
    // empty set — "nobody may act" must not stand in for "cannot tell".
    std::vector<records::FamilyMember> members;
    try {
      members = directory.active_family_members(kAccordFamilyKeyId);
    } catch (const records::FederationError& error) {
      throw records::FederationError::invalid_argument(
          "federation-scope duty-holders are the live accord roster, and this node cannot "
          "resolve family " +
          std::string(kAccordFamilyKeyId) + ": " + error.what() +
          ". Returning an empty holder set here would read as \"nobody may act\" — the "
          "absent-⇒-admit shape inverted (FenraPersist#632).");
    }
    for (const records::FamilyMember& member : members) holders.insert(member.key_id);
  } else {
    // A moderation or reconsideration row that names no community passes an empty id, which yields
    // no holders, so the check below refuses it whoever signed.
    holders = duty_holders_for_community(directory, community_id.value_or(""), *duty);
  }
  // The dimension goes in as the target, so the refusal names what the signer tried to act on.
  check_moderation_admission(directory, attestation.attesting_key_id, holders, *duty, dimension);
}

}  // namespace fenra::federation::admission
