// The registration claims a key's rebinds replaced on SQLite, oldest first: the history rows the
// rebind appends in the transaction of its rewrite.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration_history.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

// The select list fixes the column numbers 0 to 8 read below, so a column added or moved here must
// be changed there too. Sorting by history_id keeps the order independent of the replaced_at
// values.
constexpr std::string_view kHistory =
    "SELECT key_id, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, replaced_at, replaced_by_hash FROM "
    "federation_key_registration_history WHERE key_id = ?1 ORDER BY history_id ASC";

}  // namespace

std::vector<records::KeyRegistrationHistoryRow> SqliteDirectory::list_key_registration_history(
    std::string_view key_id) const {
  return backend_->read_operation("list_key_registration_history: ", [&](Connection& connection) {
    Statement select = prepare_with_parameters(connection, kHistory, 1);
    // Parameters count from 1 while result columns count from 0. A key with no history yields no
    // step and so an empty vector, not an error.
    select.bind(1, key_id);
    std::vector<records::KeyRegistrationHistoryRow> rows;
    while (select.step()) {
      records::KeyRegistrationHistoryRow row;
      row.key_id = select.column_text(0);
      // One envelope that does not parse fails the whole listing with a backend error; skipping
      // the row would hide a gap in the history.
      try {
        row.registration_envelope = base::json::parse(select.column_text(1));
      } catch (const std::exception& e) {
        throw records::FederationError::backend(std::string("history envelope: ") + e.what());
      }
      // The hash is stored as raw bytes and returned as hex text, two digits for each byte.
      row.original_content_hash = base::hex_encode(select.column_blob(2));
      row.scrub_signature_classical = select.column_text(3);
      // This column may be null, hence the optional read.
      row.scrub_signature_pqc = select.column_optional_text(4);
      row.scrub_key_id = select.column_text(5);
      row.scrub_timestamp = base::parse_rfc3339(select.column_text(6));
      row.replaced_at = base::parse_rfc3339(select.column_text(7));
      row.replaced_by_hash = select.column_text(8);
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

}  // namespace fenra::store::sqlite
