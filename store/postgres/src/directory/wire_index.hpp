#pragma once

// The signed wire index entry of a holds_bytes claim a blob write stored, written after the
// claim's own transaction committed (directory/wire_index.cpp).

#include <optional>
#include <string_view>

#include "fenra/records/attestation.hpp"

#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

// The attestation row stored under `attestation_id` as get_attestation reads it, on a client
// of its own; none when no such row is stored. A failed read is the backend error.
std::optional<records::Attestation> read_attestation_row(PostgresBackend& backend,
                                                        std::string_view attestation_id);

// Only a federation-scope claim is indexed, under the hash of its row read back as stored, in
// the wire form the content-hash lookup serves for it. A failure is logged, never thrown: the
// claim stays stored and is found by key until a rebuild or the point read's repair adds the
// entry.
void index_holds_bytes_claim(PostgresBackend& backend, std::string_view attestation_id,
                             std::string_view cohort_scope);

}  // namespace fenra::store::postgres
