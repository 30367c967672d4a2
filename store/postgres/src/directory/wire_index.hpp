#pragma once

// The signed wire index entry of a holds_bytes claim a blob write stored, written after the
// claim's own transaction committed (directory/wire_index.cpp).

#include <string_view>

#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

// Only a federation-scope claim is indexed, under `content_hash` (the hash of the signed
// attestation as stored). A failure is logged, never thrown: the claim stays stored and is
// found by key until a rebuild or the point read's repair adds the entry.
void index_holds_bytes_claim(PostgresBackend& backend, std::string_view content_hash,
                             std::string_view attestation_id, std::string_view cohort_scope);

}  // namespace fenra::store::postgres
