/*
 * Filters attestation rows in place down to consent revocations and orders them newest first. A
 * row counts either through its withdrawal admission rule or through the dimension in its
 * envelope.
 */
#include "fenra/federation/rules/consent_revocations.hpp"

#include <algorithm>

#include "fenra/federation/rules/local_attestation_gate.hpp"

namespace fenra::federation::rules {

bool is_consent_revocation(const records::Attestation& attestation) {
  if (attestation.attestation_type == "withdraws" && attestation.withdraws_admission_rule) {
    const std::uint8_t rule = *attestation.withdraws_admission_rule;
    // A rule outside 2 to 4 does not settle the matter: the row can still count through its
    // dimension below.
    if (rule >= 2 && rule <= 4) return true;
  }
  const base::json::Value* dimension = attestation.attestation_envelope.find("dimension");
  return dimension != nullptr && dimension->is_string() &&
         is_revoked_consent_dimension(dimension->as_string());
}

void keep_consent_revocations(std::vector<records::Attestation>& rows,
                              const std::optional<base::Instant>& since) {
  std::erase_if(rows, [&](const records::Attestation& row) {
    // The bound is inclusive, so a row asserted exactly at `since` stays.
    return !is_consent_revocation(row) || (since && row.asserted_at < *since);
  });
  // Stable, so rows with equal times keep their incoming order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const records::Attestation& a, const records::Attestation& b) {
                     return a.asserted_at > b.asserted_at;
                   });
}

}  // namespace fenra::federation::rules
