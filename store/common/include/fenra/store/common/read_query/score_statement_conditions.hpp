#pragma once

// What the relational stores' score reads do before their statements, alike in both: the read's
// audit event, the argument checks (list only, before any directory read), the caller's scope
// from the directory, then the filter's conditions and the read's own: the listing's hiding and
// cursor conditions, or the resolution's scores type.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenra/records/attestation_filter.hpp"
#include "fenra/store/common/read_query/score_filter.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store::read_query {

ScoreConditions score_listing_statement_conditions(
    const federation::FederationDirectory& directory, PlaceholderStyle style,
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    std::string_view caller_occurrence_key_id);

ScoreConditions score_resolution_statement_conditions(
    const federation::FederationDirectory& directory, PlaceholderStyle style,
    const records::AttestationFilter& filter, std::string_view caller_occurrence_key_id);

}  // namespace fenra::store::read_query
