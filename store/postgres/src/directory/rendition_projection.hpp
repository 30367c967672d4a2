#pragma once

// The rendition index projection of one stored attestation (federation::rules::rendition_of),
// run on the write's own client inside its transaction, so a rendition row commits or rolls back
// with the row it derives from. Failures are the backend case "record rendition: <client error>".

#include <string_view>

#include "fenra/records/attestation.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

// The rendition `row` describes replaces the row of the same rendition digest; a row that
// describes none writes nothing.
void record_blob_rendition(PgConnection& connection, const records::Attestation& row);

// Before a local upsert deletes the attester's local rows of `dimension`: their renditions go.
void drop_local_renditions_of_dimension(PgConnection& connection, std::string_view attesting_key_id,
                                        std::string_view dimension);

}  // namespace fenra::store::postgres
