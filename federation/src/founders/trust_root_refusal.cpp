/*
 * Holds the error builders and small readers that the founders checks share.
 * trust_root_grade_refusal, roster_consensus_insufficient and founders_envelope_failure return the
 * error, so the throw stands at the call site; founders_envelope_amended_at and
 * founders_envelope_canonical throw by themselves. is_kind lets callers tell an unsupported
 * directory operation from a real failure, as family_roster_change_instants does.
 */
#include "fenra/federation/founders/trust_root_refusal.hpp"

#include <utility>

#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::federation::founders {

using records::FederationError;

// The message is taken by value because the grade citation is appended to it after a blank;
// callers pass their text without it. The views are copied into strings, so the error may outlive
// the arguments.
FederationError trust_root_grade_refusal(std::string_view community_key_id, std::string_view rule,
                                         std::string message) {
  message.push_back(' ');
  message.append(kGradeCitation);
  return FederationError(records::federation_error::CommunityConsensusProtocolViolation{
      std::string(community_key_id), std::string(rule), std::move(message)});
}

FederationError roster_consensus_insufficient(std::string_view group_key_id,
                                              std::string_view signer) {
  return FederationError(records::federation_error::RosterAuthorityUnauthorized{
      std::string(group_key_id), std::string(signer), std::string(kRosterConsensusInsufficient)});
}

base::Instant founders_envelope_amended_at(const std::optional<base::Instant>& amended_at,
                                           std::string_view community_key_id) {
  if (amended_at) return *amended_at;
  throw trust_root_grade_refusal(community_key_id, "trust_root_chain",
                                 "the founders' change envelope carries no amended_at");
}

FederationError founders_envelope_failure(const base::json::JcsError& cause) {
  return FederationError::invalid_argument(std::string("founders' change envelope: ") +
                                           cause.what());
}

// Turns a canonicalization failure into a FederationError, so callers meet the same error type as
// from the other founders checks.
std::string founders_envelope_canonical(const base::json::Value& envelope) {
  try {
    return base::json::jcs_canonicalize(envelope);
  } catch (const base::json::JcsError& error) {
    throw founders_envelope_failure(error);
  }
}

bool is_kind(const FederationError& error, std::string_view token) noexcept {
  return error.kind_token() == token;
}

// Lists widening instants first and then revocation instants, unsorted and with repeats, past ones
// included; callers filter them. An operation the directory doesn't support counts as no changes,
// while other errors propagate.
std::vector<base::Instant> family_roster_change_instants(const FederationDirectory& directory,
                                                         std::string_view family_key_id) {
  std::vector<base::Instant> instants;
  try {
    for (const records::FamilyMembershipWidening& w :
         directory.list_family_membership_widenings_for(family_key_id)) {
      instants.push_back(w.effective_at);
    }
  } catch (const FederationError& error) {
    if (!is_kind(error, "federation_ops_proxy_unsupported")) throw;
  }
  // A separate try, so that a directory lacking one of the two listings still contributes the
  // other.
  try {
    for (const records::FamilyMembershipRevocation& r :
         directory.list_family_membership_revocations_for(family_key_id)) {
      instants.push_back(r.effective_at);
    }
  } catch (const FederationError& error) {
    if (!is_kind(error, "federation_ops_proxy_unsupported")) throw;
  }
  return instants;
}

}  // namespace fenra::federation::founders
