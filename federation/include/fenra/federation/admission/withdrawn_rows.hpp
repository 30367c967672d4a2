#pragma once

// Pure tests of listed rows that readers outside the admission rules need too: whether an
// envelope's own `valid_until` has passed, and the retraction grammar ("recants", "withdraws",
// "supersedes" naming an earlier statement by the envelope's `references_attestation_id`): which
// statement governs, whether two retractions are one, which rows stand withdrawn.

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::admission {

// True only when the envelope's `valid_until` is text that reads as RFC 3339 and `now` is at or
// past it. Anything unreadable never lapses the edge.
bool envelope_valid_until_passed(const base::json::Value& envelope, const base::Instant& now);

// True exactly for "recants", "withdraws" and "supersedes" (whole text, case-sensitive).
bool is_retraction_type(std::string_view attestation_type);

// The governing statement among `rows` (statements about one subject): the higher type rank
// ("recants" 3, "withdraws" 2, "supersedes" 1, any other 0), then the later `asserted_at`, then
// the byte-wise smaller id; on full equality the earlier element. Null for an empty span.
const records::Attestation* governing_attestation(std::span<const records::Attestation> rows);

// Whether `b` is a retraction of the same type, by the same author and naming the same
// statement as `a` (both must name one); ids and instants may differ.
bool is_same_retraction(const records::Attestation& a, const records::Attestation& b);

// The attestation ids, among `rows` (all naming one subject), that stand withdrawn. The
// "recants", "withdraws" and "supersedes" statements are grouped by the envelope's
// `references_attestation_id`; a "recants" or "withdraws" joins its group only when it is by the
// referenced row's attester or one of its subjects (the referenced row being in `rows`), or when
// it carries a withdraws admission rule (two rows of one id: the later is the referenced row). Each group's governing statement is picked by type
// ("recants" over "withdraws" over "supersedes"), then the later `asserted_at`, then the smaller
// id; the referenced id is withdrawn when that statement is "recants" or "withdraws". Pure.
std::set<std::string> withdrawn_attestation_ids(std::span<const records::Attestation> rows);

}  // namespace fenra::federation::admission
