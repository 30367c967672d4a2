#pragma once

// The owner's routes for changing a family by supersession: the change envelope of the accord
// family (and the exact bytes each holder signs), and the quorum-gated supersede. The accord
// family itself is never superseded here: only a new genesis ceremony changes it.

#include <memory>
#include <vector>

#include "routes/accord/accord_state.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::records {
struct FamilyMember;
}

namespace fenra::server::routes::accord {

// The envelope's `members` entries as family members joining at `joined_at`, in order; an
// entry that is not an object with a string `key_id` is skipped; `role` only when a string.
std::vector<records::FamilyMember> members_from_envelope(const base::json::Array& entries,
                                                         base::Instant joined_at);

http::Response accord_family_change_envelope(const AccordState& state,
                                             const http::Request& request);
http::Response accord_family_supersede(const AccordState& state, const http::Request& request);

http::Router accord_family_change_router(std::shared_ptr<AccordState> state);

}  // namespace fenra::server::routes::accord
