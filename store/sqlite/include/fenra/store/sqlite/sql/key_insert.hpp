#pragma once

// The insert of a new federation_keys row: every column a key record carries plus its consent
// role, its co-signatures and its serve position (admitted_at). mutated_at stays NULL until a
// rewrite stamps it.
//
// One autocommitted statement, no explicit transaction. scrub_key_id references
// federation_keys(key_id) DEFERRABLE INITIALLY DEFERRED, so a self-signed row (scrub_key_id =
// key_id) can be written, and a row whose scrub_key_id names no stored key fails when the
// statement's implicit transaction ends, leaving nothing behind.
//
// Threads: the writer connection with the writer mutex held (SqliteBackend::run_writer_task).

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/store/common/scrubs_text.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/key_writes.hpp"

namespace fenra::store::sqlite {

// Inserts the row of `key_id` with `pubkey_ed25519_base64`, the encoded `columns`, the consent
// role `consent_role` (the caller substitutes "unregistered" for none), the co-signature array
// text `additional_scrubs` and `admitted_at`. Throws SqliteError (a taken key_id, a scrub_key_id
// that names no row, any other statement failure); the row is then not there.
void insert_key_record(Connection& writer, std::string_view key_id,
                       std::string_view pubkey_ed25519_base64, const KeyRecordColumns& columns,
                       std::string_view consent_role, std::string_view additional_scrubs,
                       base::Instant admitted_at);

}  // namespace fenra::store::sqlite
