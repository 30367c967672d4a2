/*
 * Refuses federation-scoped rows that name a community with no steward-bound authority root, apart
 * from exempt infrastructure. A row is reduced to the ids it names, those that resolve to
 * communities are looked up, and each goes through one moderator check that throws on failure. The
 * verdict function runs the same check for a single community and turns that refusal into JSON, so
 * both paths share one rule.
 */
#include "fenra/federation/admission/no_moderator_gate.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "admission/duty_holders.hpp"
#include "fenra/federation/admission/attested_key.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/membership/membership_rows.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

namespace {

using base::json::Object;
using base::json::Value;
using records::FederationError;

// Must equal the kind token of CommunityHasNoModerator; otherwise the verdict would rethrow that
// refusal instead of reporting it.
constexpr std::string_view kNoModerator = "federation_community_no_moderator";

// The ids the row names, each once, in first-seen order.
std::vector<std::string> candidate_communities(const records::Attestation& row) {
  // Whether an id is a community is left to the later lookup. A row with community_id c1,
  // attesting key k1, attested key c1 and subjects k1 and k2 gives c1, k1, k2.
  std::vector<std::string> ids;
  const auto add = [&](std::string_view id) {
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return;
    ids.emplace_back(id);
  };
  if (row.attestation_envelope.is_object()) {
    for (std::string_view name :
         {"community_id", "community_key_id", "cohort_key_id", "family_key_id"}) {
      const Value* member = row.attestation_envelope.find(name);
      if (member != nullptr && member->is_string()) add(member->as_string());
    }
  }
  add(row.attesting_key_id);
  add(row.attested_key_id);
  for (const std::string& subject : row.subject_key_ids) add(subject);
  return ids;
}

}  // namespace

void check_live_moderate_holder(const FederationDirectory& directory,
                                const records::Community& community) {
  if (at_rest::is_substrate_infrastructure_community(directory, community)) return;
  // A trust root standing under its root is authorized infrastructure too: its members are not
  // held to steward binding (the community write's member rule), so it has no human moderator
  // to show, and the rows about it are the federation's own.
  if (is_trust_root_grade(community) && community_root_of(directory, community.community_key_id))
    return;
  // One steward-bound root suffices, and an empty list of roots falls through to the refusal.
  for (const std::string& root : roster_authority_roots(directory, community)) {
    if (is_steward_bound(directory, root)) return;
  }
  throw FederationError(
      records::federation_error::CommunityHasNoModerator{community.community_key_id});
}

void check_no_moderator_federate_apply(const FederationDirectory& directory,
                                       const records::Attestation& row) {
  if (row.cohort_scope != "federation") return;
  if (membership::membership_row_kind(row)) return;  // membership rows are not gated
  for (const std::string& id : candidate_communities(row)) {
    // Ordinary key ids are among the candidates, so a failed lookup is expected and skipped. The
    // first community that fails the check throws, and later ids are not examined.
    const std::optional<records::Community> community = directory.lookup_community(id);
    if (community) check_live_moderate_holder(directory, *community);
  }
}

Value no_moderator_federate_verdict(const FederationDirectory& directory,
                                    std::string_view community_key_id) {
  // An unknown community is reported as admitted with community_known false, which lets a caller
  // tell it from a known one that passed.
  const std::optional<records::Community> community = directory.lookup_community(community_key_id);
  Object verdict;
  bool admitted = true;
  if (community) {
    try {
      check_live_moderate_holder(directory, *community);
    } catch (const FederationError& error) {
      // Another kind of federation error does not answer the moderator question, so it is rethrown
      // rather than reported as a refusal.
      if (error.kind_token() != kNoModerator) throw;
      admitted = false;
    }
  }
  verdict.push_back("admitted", Value(admitted));
  verdict.push_back("community_known", Value(community.has_value()));
  if (!admitted) verdict.push_back("reason", Value(std::string(kNoModerator)));
  return Value(std::move(verdict));
}

}  // namespace fenra::federation::admission
