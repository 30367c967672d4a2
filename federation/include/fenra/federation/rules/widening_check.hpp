#pragma once

// Whether a proposed row is a widening of a prior row: the same claim by the same author,
// republished as a federation-tier `supersedes` at a strictly wider cohort scope, with only the
// members its `differs_in` declares changed. One pure rule for every directory backend; it reads
// no storage. Any thread.

#include <optional>
#include <string_view>

#include "fenra/records/attestation.hpp"

namespace fenra::federation::rules {

// The envelope members a widening sets itself and never copies from the prior row.
bool is_widening_managed_member(std::string_view name) noexcept;

// Throws the first FederationError that applies, in this order: a prior row not federation-tier,
// a widening not a `supersedes` or not federation-tier (WideningMalformed), another author
// (CustodyIsNotTheActor), a `references_attestation_id` not naming the prior, a `differs_in` not
// an array of strings, not listing "cohort_scope" or naming a protected member
// (WideningMalformed), an audience not strictly wider (AudienceNotWider), a re-dated
// `asserted_at` or a missing, unparsable or too early `widened_at` (WideningMalformed), then a
// changed reused column or envelope member (WideningReAuthors).
void check_widening(const records::Attestation& prior, const records::Attestation& widening);

}  // namespace fenra::federation::rules
