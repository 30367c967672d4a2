/*
 * Holds checks on attestation rows and their scopes that work only on the arguments passed in,
 * with no directory access. Some answer a question about a set of rows, such as whose owner
 * bindings are in force, and the others return quietly on success and throw a federation error on
 * refusal. Callers must gather the rows and withdrawals first, since a withdrawal left out of the
 * input leaves its binding looking live.
 */
#include "fenra/federation/admission/admission_predicates.hpp"

#include <algorithm>
#include <optional>

#include "admission/envelope_member.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using records::Attestation;
using records::FederationError;

// Tells whether a withdrawal applies to a binding. A named reference is matched by row id alone
// without comparing authors, so a withdraws from a key other than the granter can apply as well.
bool hits(const Attestation& withdrawal, const Attestation& binding) {
  if (withdrawal.attestation_type != "withdraws") return false;
  const std::optional<std::string_view> reference =
      envelope_string_member(withdrawal.attestation_envelope, "references_attestation_id");
  // A withdrawal naming no row retracts every owner binding its author granted.
  if (!reference) return withdrawal.attesting_key_id == binding.attesting_key_id;
  return *reference == binding.attestation_id;
}

}  // namespace

// Returns the granter of each owner binding in force at now, in row order. A key that granted two
// live bindings appears twice.
std::vector<std::string> live_owner_granters_of_rows(std::span<const Attestation> rows,
                                                     std::span<const Attestation> withdrawals,
                                                     const base::Instant& now) {
  std::vector<std::string> granters;
  for (const Attestation& binding : rows) {
    // A binding asserted later than now is not yet in force and is skipped.
    if (binding.attestation_type != "delegates_to" ||
        !is_owner_binding_envelope(binding.attestation_envelope) || now < binding.asserted_at)
      continue;
    std::optional<base::Instant> end = binding.expires_at;
    for (const Attestation& withdrawal : withdrawals) {
      // Keeps the earliest end among the expiry and the matching withdrawals. With expiry 100 and
      // withdrawals at 80 and 60, the end becomes 60 whatever their order.
      if (hits(withdrawal, binding) && (!end || withdrawal.asserted_at < *end))
        end = withdrawal.asserted_at;
    }
    // The end is exclusive: with an end of 60 the binding is live at 59 and over at 60. A
    // withdrawal dated after now leaves it live until then.
    if (!end || now < *end) granters.push_back(binding.attesting_key_id);
  }
  return granters;
}

// The row's own id is excluded, so a row already among those passed in does not count as its own
// sibling.
bool has_sibling_membership_row(std::span<const Attestation> rows, std::string_view attestation_id,
                                membership::MembershipRowKind kind) {
  return std::any_of(rows.begin(), rows.end(), [&](const Attestation& row) {
    return row.attestation_id != attestation_id && membership::membership_row_kind(row) == kind;
  });
}

// Holds when each requested name equals a held scope or lies beneath one after a colon. Held "a"
// covers "a" and "a:b", but not "ab" or the bare "a:". An empty request is covered by anything.
bool scope_set_covers(const std::set<std::string>& requested, const std::set<std::string>& held) {
  return std::all_of(requested.begin(), requested.end(), [&](const std::string& name) {
    return std::any_of(held.begin(), held.end(), [&](const std::string& grant) {
      return name == grant || (name.size() > grant.size() + 1 && name.starts_with(grant) &&
                               name[grant.size()] == ':');
    });
  });
}

void check_targeted_placement_tier(std::string_view tier, std::string_view cohort_scope) {
  // A requirement on the tier, not a refusal of "local": an unknown tier word cannot slip past.
  if (tier == "federation") return;
  // Cohorts outside these three are not treated as membership claims here and may use any tier.
  if (cohort_scope != "family" && cohort_scope != "community" && cohort_scope != "affiliations")
    return;
  throw FederationError::invalid_argument(
      "a " + std::string(cohort_scope) +
      "-scoped placement is a membership claim, and only federation-tier rows have their author "
      "signature verified (`verify_federation_tier_ingest` exempts every other tier, VR "
      "5.3.2.2) \u2014 an unverified membership claim is mintable by anyone, so a targeted cohort "
      "requires federation tier. Stated as a REQUIREMENT rather than `!= local` so an unknown "
      "tier string cannot slip between the two vocabularies (PR #761 review; the first form "
      "refused only `local`)");
}

// Lets a repeated delivery pass when the row hashes are equal and throws a conflict when they
// differ, so a stored row is not silently taken for different content. Only the two hashes are
// compared, so both must be computed the same way.
void check_same_content(std::string_view attestation_id, std::string_view stored_row_hash,
                        std::string_view offered_row_hash) {
  if (stored_row_hash == offered_row_hash) return;
  throw FederationError::conflict(
      "attestation " + std::string(attestation_id) +
      " already exists with DIFFERENT content (stored persist_row_hash " +
      std::string(stored_row_hash) + ", offered " + std::string(offered_row_hash) +
      ") \u2014 a re-delivery of identical bytes is an idempotent no-op, but a differing row "
      "under an occupied id is refused (FenraPersist#771)");
}

}  // namespace fenra::federation::admission
