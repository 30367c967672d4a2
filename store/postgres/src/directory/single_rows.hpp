#pragma once

// The readers of the directory's single-row lookups: each takes the result of a query for zero
// or one row, reads its columns by name, and yields the caller's value. A column that does not
// read is the backend error "decode column {name}: {client error}", the first failing column
// deciding the text. None touches the database.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/records/shared_instance_lease.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

// The row of the attesting key's lookup, unchanged; without one the invalid argument
// "attesting_key_id {} does not exist in federation_keys".
const PgResult& require_attesting_key(const PgResult& found, std::string_view attesting_key_id);

// None without a row, else the row's persist_row_hash as text (NULL is a decode failure).
std::optional<std::string> read_attestation_row_hash(const PgResult& found);

// None without a row, else the lease read from its six columns in table order.
std::optional<records::SharedInstanceLease> decode_shared_instance_lease_row(
    const PgResult& found);

}  // namespace fenra::store::postgres
