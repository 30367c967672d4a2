#pragma once

// Two pure tests of listed rows that readers outside the admission rules need too: whether an
// envelope's own `valid_until` has passed, and which rows of one subject's listing stand
// withdrawn.

#include <set>
#include <span>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::admission {

// True only when the envelope's `valid_until` is text that reads as RFC 3339 and `now` is at or
// past it. Anything unreadable never lapses the edge.
bool envelope_valid_until_passed(const base::json::Value& envelope, const base::Instant& now);

// The attestation ids, among `rows` (all naming one subject), that stand withdrawn. The
// "recants", "withdraws" and "supersedes" statements are grouped by the envelope's
// `references_attestation_id`; a "recants" or "withdraws" joins its group only when it is by the
// referenced row's attester or one of its subjects (the referenced row being in `rows`), or when
// it carries a withdraws admission rule. Each group's governing statement is picked by type
// ("recants" over "withdraws" over "supersedes"), then the later `asserted_at`, then the smaller
// id; the referenced id is withdrawn when that statement is "recants" or "withdraws". Pure.
std::set<std::string> withdrawn_attestation_ids(std::span<const records::Attestation> rows);

}  // namespace fenra::federation::admission
