#pragma once

// GET /v1/accord/family and GET /v1/accord/family/history: the accord family as held now (its
// active members) and every version the directory keeps of it. Reads only; no caller check.
// Both always read the family "duduzavo-dizivo".

#include <memory>

#include "routes/accord/accord_state.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::accord {

// 200 with the family and its active roster; 404 "no HUMANITY_ACCORD family yet"; 503 on a
// store failure.
http::Response accord_family_view(const AccordState& state);
// 200 {"versions": [...]} in the directory's order (empty before the genesis); 503 on a store
// failure.
http::Response accord_family_history(const AccordState& state);

http::Router accord_family_router(std::shared_ptr<AccordState> state);

}  // namespace fenra::server::routes::accord
