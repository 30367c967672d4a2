#pragma once

// The row-side rule of the post-quantum attach of a hybrid-pending attestation or revocation,
// shared by the stores that read the row, complete it and then write it back under a guard of
// their own: a missing row and a row already PQC-complete are refused, and the completed row's
// hash is computed over the row with the offered signature and completion instant.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::store {

// `row` as looked up in `table` by `id`. Throws FederationError: InvalidArgument "{table} row
// {id} does not exist", Conflict "{table} row {id} is already PQC-complete" for a row that
// carries both a post-quantum signature and its completion instant.
template <typename Row>
Row complete_pending_row(std::optional<Row> row, std::string_view table, const std::string& id,
                         std::string_view scrub_signature_pqc, base::Instant completed_at,
                         std::string (*row_hash)(const Row&)) {
  if (!row) throw federation::rules::row_does_not_exist(table, id);
  if (row->scrub_signature_pqc && row->pqc_completed_at) {
    throw records::FederationError::conflict(std::string(table) + " row " + id +
                                             " is already PQC-complete");
  }
  row->scrub_signature_pqc = std::string(scrub_signature_pqc);
  row->pqc_completed_at = completed_at;
  row->persist_row_hash.clear();
  row->persist_row_hash = row_hash(*row);
  return std::move(*row);
}

}  // namespace fenra::store
