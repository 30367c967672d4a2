#pragma once

// Helpers every SQLite statement area shares: the stored instant text, the next serve position
// of a cursor-served table, the parameter-count check of a prepared text and the strict column
// reads of the row decoders (bytes, integers, positional texts, JSON text columns).
//
// Threads: the connection's; no state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// A blob address: the SHA-256 of the stored bytes (for a sealed blob, of its envelope).
using BlobHash = std::array<std::uint8_t, 32>;
using BlobBytes = std::vector<std::uint8_t>;

// ---- Instants and serve positions ----

// The serve-position rule of every cursor-served table: `now` when the table holds no position
// (`greatest` none) or its greatest lies before `now`, else that greatest plus one microsecond.
// Positions taken under the writer lock therefore strictly increase even when the clock stands
// still or steps back.
base::Instant position_after(const std::optional<base::Instant>& greatest, base::Instant now);

// The next serve position of `table` over `position_expression` (for groups
// "COALESCE(admitted_at, founded_at)"), by position_after against the current time. A greatest
// that does not read as RFC 3339 counts as a fresh reading of now (so the result is that reading
// plus one microsecond). Both arguments are constants of the calling code, never outside input:
// they become part of the SQL text. Runs on the writer under its mutex, so that positions of one
// table strictly increase in admission order.
base::Instant select_max_timestamp(Connection& writer, std::string_view table,
                                   std::string_view position_expression);

// ---- Statements ----

// Prepares `sql` and checks that it has exactly `parameters` parameters (a statement text whose
// placeholders do not match the values the caller binds fails before anything runs).
Statement prepare_with_parameters(Connection& connection, std::string_view sql, int parameters);

// ---- Strict column reads ----
// Each throws RowError (invalid column type, naming the column) for any other storage class.

// A BLOB column (only a BLOB: text is refused).
BlobBytes blob_column(const Statement& row, int index);
// A BLOB column or NULL.
std::optional<BlobBytes> optional_blob_column(const Statement& row, int index);
// A BLOB column as a blob address; none when it is not exactly 32 bytes long.
std::optional<BlobHash> hash_column(const Statement& row, int index);
// An INTEGER column (only an INTEGER).
std::int64_t integer_column(const Statement& row, int index);
// A TEXT column read by position (only UTF-8 TEXT); `name` names it in the error.
std::string text_at(const Statement& row, int index, std::string_view name);
// The same, or NULL.
std::optional<std::string> optional_text_at(const Statement& row, int index, std::string_view name);

// ---- JSON text columns ----

// A JSON text column at `index` that does not decode into what the row needs: a conversion
// failure of that column (type text, cause kInvalidData) carrying the reader's message.
[[noreturn]] void fail_json_column(int index, std::string message);

// Runs `read(text)` for the JSON text column at `index`; a JSON reader or value reader failure
// becomes that column's conversion failure (fail_json_column).
template <typename Read>
auto json_column_at(int index, const std::string& text, Read&& read) {
  try {
    return std::forward<Read>(read)(text);
  } catch (const base::json::ParseError& e) {
    fail_json_column(index, e.what());
  } catch (const codecs::ValueReadError& e) {
    fail_json_column(index, e.what());
  }
}

// A JSON array of key id strings (a witness set); anything else throws codecs::ValueReadError
// ("invalid type: expected a sequence of key ids", "invalid type: expected a key id string").
std::vector<std::string> key_id_array(const std::string& text);

}  // namespace fenra::store::sqlite
