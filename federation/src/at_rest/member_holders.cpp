/*
 * Works out which keys count as holding grants on a member's behalf: the member key itself, then
 * keys tied to it by an occurrence row or by node ownership. Candidates from both sources meet in
 * one ordered set, and each is then tested against the directory for a tie to somebody else. One
 * foreign tie is enough to drop a candidate, so a key shared between members counts for neither.
 */
#include "fenra/federation/at_rest/member_holders.hpp"

#include <algorithm>
#include <set>

#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation::at_rest {
namespace {

// Whether a key other than the member holds an owner binding to the candidate, live or not.
bool claimed_by_another_owner(const FederationDirectory& directory, const std::string& candidate,
                              std::string_view member_key_id) {
  const std::vector<records::Attestation> rows = directory.list_attestations_for(candidate);
  return std::any_of(rows.begin(), rows.end(), [&](const records::Attestation& row) {
    return row.attestation_type == "delegates_to" &&
           admission::is_owner_binding_envelope(row.attestation_envelope) &&
           row.attesting_key_id != member_key_id;
  });
}

// Whether an occurrence row places the candidate under an identity other than the member or
// itself, revoked or not.
bool occurrence_of_another(const FederationDirectory& directory, const std::string& candidate,
                           std::string_view member_key_id) {
  const std::vector<records::IdentityOccurrence> rows =
      directory.list_identity_occurrences_by_occurrence_key(candidate);
  return std::any_of(rows.begin(), rows.end(), [&](const records::IdentityOccurrence& row) {
    // A row naming the candidate as its own identity is no claim by somebody else, so it does not
    // disqualify.
    return row.identity_key_id != member_key_id && row.identity_key_id != candidate;
  });
}

}  // namespace

std::vector<std::string> member_holder_keys(const FederationDirectory& directory,
                                            std::string_view member_key_id) {
  std::set<std::string> candidates;  // ascending, each once
  for (const records::IdentityOccurrence& o :
       directory.list_identity_occurrences_for(member_key_id)) {
    candidates.insert(o.occurrence_key_id);
  }
  for (std::string& node : admission::nodes_owned_by(directory, member_key_id))
    candidates.insert(std::move(node));
  // The member may turn up among its own occurrences or nodes; it is put in front below, so
  // leaving it here would list it twice.
  candidates.erase(std::string(member_key_id));

  // The member key skips both tests, so the result is never empty. With member M and candidates A
  // and B, where B has an owner binding from another key, the result is M, A.
  std::vector<std::string> holders{std::string(member_key_id)};
  for (const std::string& candidate : candidates) {
    if (claimed_by_another_owner(directory, candidate, member_key_id)) continue;
    if (occurrence_of_another(directory, candidate, member_key_id)) continue;
    holders.push_back(candidate);
  }
  return holders;
}

}  // namespace fenra::federation::at_rest
