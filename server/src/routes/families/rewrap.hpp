#pragma once
// Re-wrapping a household's stored content for a member admitted after it was written: every
// data-encryption key another active member's device holds is granted to the newcomer's
// devices too. Runs inside the admitting request, right after the admission; it never fails
// that request: every outcome is a report, and a failure is also logged.

#include <memory>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::families {

// {blobs_scanned, granted: [{occurrence_key_id, grants}], excluded: [...]}, or {error}.
base::json::Value rewrap_household_for_member(
    const engine::EngineHandle* engine,
    const std::shared_ptr<const fenra::federation::FederationDirectory>& directory,
    std::string_view family_key_id, std::string_view member_key_id);

}  // namespace fenra::server::routes::families
