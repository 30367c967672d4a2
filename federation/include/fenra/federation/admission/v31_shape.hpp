#pragma once

// Whether a stored attestation has the current row shape: its typed timestamps equal the signed
// envelope's (whole microseconds, asserted_at at most the admission tolerance ahead of `now`),
// its typed columns equal the envelope's `row` mirror, and its envelope is held in canonical
// form. Pure; any thread.

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::admission {

// None when the row is so shaped; otherwise the text of the first failing check.
std::optional<std::string> v31_shape_problem(const records::Attestation& row, base::Instant now);

}  // namespace fenra::federation::admission
