#pragma once

// The one fold that turns consent attestations into a stance. The subject (the signer of the
// consent rows) consents toward the target (the key the rows are about); the rows handed in are
// the attestations about the target, and the fold answers for one subject and, optionally, one
// scope.
//
// Rules: only the subject's own consent-state rows count, plus expiry rows another party wrote
// over one of the subject's lapsed grants; a row at or past its `expires_at` no longer counts; a
// grant counts only for a scope it lists, a scope-less revocation for every scope; the latest
// row wins and a revocation beats a grant asserted at the same instant. Withdrawn and superseded
// rows are taken out in a second pass, and when the passes disagree the stricter stance stands.
//
// Pure: the functions read only their arguments; any thread may call them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_supersedes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/scoped_stance.hpp"

namespace fenra::federation::consent {

using records::ConsentStance;

// A walk over the consent rows of one key: `rows` is the whole list, `position` the next row to
// look at, `end` one past the last row the walk covers.
struct ConsentStateRows {
  std::span<const records::Attestation> rows;
  std::size_t position = 0;
  std::size_t end = 0;
  std::string_view key_id;
};

// The next of the key's consent rows from `position` on, which moves past it; null, with
// `position` at `end`, when none is left. A consent row is a consent-state row (an envelope
// object whose text `dimension` begins with "consent:state:") that the key attested, or an
// expiry row (a `dimension` beginning with "consent:state:expired") by anyone that names, in
// `consent_supersedes`, a grant of the key anywhere in `rows` whose lapse instant exists and is
// not later than the expiry row's `asserted_at`.
const records::Attestation* next_consent_state_row(ConsentStateRows& walk);

// The subject's consent rows among `rows`, in input order (next_consent_state_row to the end).
std::vector<const records::Attestation*> subject_consent_rows(
    std::span<const records::Attestation> rows, std::string_view subject_key_id);

// The stance and the row that governs it (a pointer into the rows handed in; null when no row
// governs).
struct ConsentFold {
  ConsentStance stance = ConsentStance::Unspecified;
  const records::Attestation* governing = nullptr;
};

ConsentFold fold_scoped_consent(std::span<const records::Attestation> rows,
                                std::string_view subject_key_id, const base::Instant& now,
                                std::optional<std::string_view> scope,
                                std::optional<std::string_view> qualifier);

// The fold for a scope, with the end of the governing row's matching "retain" window: from that
// instant on (inclusive) a granted stance reads expired.
records::ScopedStance stance_with_bound(std::span<const records::Attestation> rows,
                                        std::string_view subject_key_id, const base::Instant& now,
                                        std::string_view scope,
                                        std::optional<std::string_view> qualifier);

}  // namespace fenra::federation::consent
