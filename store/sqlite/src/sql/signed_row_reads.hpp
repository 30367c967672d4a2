#pragma once

// Point reads of one signed row by its primary key: an attestation (both tiers) and a revocation.
// The attestation read is the directory's get_attestation and the read before a post-quantum
// completion; the revocation read is the read before a revocation's completion.
//
// Each runs one statement on the connection given (a borrowed reader, or the writer under its
// mutex), the id bound as text unchanged. Errors: SqliteError for prepare, bind and step
// failures, RowError for a row that does not decode. Threads: the connection's; no state.

#include <optional>
#include <string_view>

#include "fenra/records/attestation.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// The attestation of `attestation_id` with its 21 columns, whatever its tier, scope or
// lifecycle; none when no row has that id.
std::optional<records::Attestation> select_attestation_by_id(Connection& connection,
                                                             std::string_view attestation_id);

// The same read as select_attestation_by_id, stepped onto its row and not decoded (none when no
// row has that id); decode_attestation_row decodes it.
std::optional<Statement> step_attestation_by_id(Connection& connection,
                                                std::string_view attestation_id);

// The revocation of `revocation_id` with its 17 columns; none when no row has that id.
std::optional<records::Revocation> select_revocation_by_id(Connection& connection,
                                                           std::string_view revocation_id);

}  // namespace fenra::store::sqlite
