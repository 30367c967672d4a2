#pragma once

// Statements of the rendition index (blob_renditions). The projection runs on the writer inside
// the transaction that stores the attestation, so a rendition row never outlives or precedes
// the row it derives from; the read runs on any connection and sees committed rows only.
//
// Errors: SqliteError for prepare, bind and step failures, RowError for a column that does not
// decode. Threads: the connection's; no state.

#include <cstdint>
#include <span>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/rendition.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// The rendition `row` describes (federation::rules::rendition_of) replaces the row of the same
// rendition digest; a row that describes none writes nothing.
void record_blob_rendition(Connection& writer, const records::Attestation& row);

// The renditions of one original, ascending by rendition digest.
std::vector<records::Rendition> select_renditions_of(Connection& connection,
                                                     std::span<const std::uint8_t> original);

}  // namespace fenra::store::sqlite
