/*
 * Helpers shared by the SQL code: they work out the next timestamp for an ordered column, check a
 * statement's parameter count as it is prepared, and read columns strictly. For a timestamp, the
 * greatest stored text is selected, parsed, and compared with the clock so that the result lies
 * after it. The column readers test the stored type before reading, because SQLite would otherwise
 * convert a mismatched value silently; a mismatch becomes a RowError.
 */
#include "fenra/store/sqlite/sql/common.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "fenra/store/sqlite/trace_rows.hpp"
#include "sql/serve_position.hpp"

namespace fenra::store::sqlite {

namespace {

[[noreturn]] void wrong_column_type(const Statement& row, int index) {
  // sqlite3_column_name may return null, for instance when memory runs out, and a std::string must
  // not be built from a null pointer.
  const char* name = sqlite3_column_name(row.handle(), index);
  throw RowError::invalid_column_type(index, name == nullptr ? std::string() : std::string(name),
                                      row.column_type(index));
}

}  // namespace

base::Instant position_after(const std::optional<base::Instant>& greatest, base::Instant now) {
  // An equal instant takes the step below too, so the result is strictly greater than the stored
  // one.
  if (!greatest || *greatest < now) return now;
  // In seconds and nanoseconds: far instants do not fit nanoseconds in 64 bits.
  base::Instant next{greatest->seconds, greatest->nanos + 1000};
  // Carries at most one second: 10 s and 999,999,500 ns plus 1,000 ns becomes 11 s and 500 ns.
  if (next.nanos >= 1'000'000'000) {
    next.nanos -= 1'000'000'000;
    ++next.seconds;
  }
  return next;
}

std::optional<std::string> select_max_position_text(Connection& writer, std::string_view table,
                                                    std::string_view position_expression) {
  // Table and expression are joined into the text because SQLite cannot bind identifiers, so
  // callers must pass SQL fragments here, not values.
  std::string sql = "SELECT MAX(";
  sql += position_expression;
  sql += ") FROM ";
  sql += table;
  Statement probe = writer.prepare(sql);
  // MAX over an empty table still yields one row, holding NULL, so the null test is what detects
  // "no rows".
  if (probe.step() && !probe.column_is_null(0)) return probe.column_text(0);
  return std::nullopt;
}

base::Instant position_after_text(const std::optional<std::string>& greatest_text) {
  const base::Instant now = base::Instant::now();
  std::optional<base::Instant> greatest;
  if (greatest_text) {
    try {
      greatest = base::parse_rfc3339(*greatest_text);
    } catch (const base::InstantParseError&) {
      // Unreadable text counts as the present moment, so a bad stored value does not block the
      // caller.
      greatest = base::Instant::now();
    }
  }
  return position_after(greatest, now);
}

base::Instant select_max_timestamp(Connection& writer, std::string_view table,
                                   std::string_view position_expression) {
  return position_after_text(select_max_position_text(writer, table, position_expression));
}

Statement prepare_with_parameters(Connection& connection, std::string_view sql, int parameters) {
  Statement statement = connection.prepare(sql);
  const int actual = sqlite3_bind_parameter_count(statement.handle());
  // A parameter left unbound reads as NULL in SQLite, and a comparison with it quietly matches
  // nothing; the mismatch is raised here instead.
  if (actual != parameters) {
    throw SqliteError(SqliteError::Kind::kBind, SQLITE_RANGE,
                      "invalid parameter count: the statement takes " + std::to_string(actual) +
                          ", " + std::to_string(parameters) + " given");
  }
  return statement;
}

BlobBytes blob_column(const Statement& row, int index) {
  if (row.column_type(index) != ColumnType::kBlob) wrong_column_type(row, index);
  return row.column_blob(index);
}

std::optional<BlobBytes> optional_blob_column(const Statement& row, int index) {
  if (row.column_is_null(index)) return std::nullopt;
  return blob_column(row, index);
}

// Two kinds of failure: a column that is not a blob throws, while a blob of the wrong length gives
// nullopt for the caller to judge.
std::optional<BlobHash> hash_column(const Statement& row, int index) {
  const BlobBytes bytes = blob_column(row, index);
  if (bytes.size() != BlobHash().size()) return std::nullopt;
  BlobHash hash;
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

std::int64_t integer_column(const Statement& row, int index) {
  if (row.column_type(index) != ColumnType::kInteger) wrong_column_type(row, index);
  return row.column_int64(index);
}

std::string text_at(const Statement& row, int index, std::string_view name) {
  const ColumnType type = row.column_type(index);
  if (type != ColumnType::kText) {
    throw RowError::invalid_column_type(index, std::string(name), type);
  }
  return row.column_text(index);
}

std::optional<std::string> optional_text_at(const Statement& row, int index,
                                            std::string_view name) {
  if (row.column_is_null(index)) return std::nullopt;
  return text_at(row, index, name);
}

void fail_json_column(int index, std::string message) {
  throw RowError::conversion_failure(
      index, ColumnType::kText,
      ConversionCause(ConversionCause::Kind::kInvalidData, std::move(message)));
}

// One element that is not a string rejects the whole array. Order and duplicates are kept, and an
// empty array gives an empty list.
std::vector<std::string> key_id_array(const std::string& text) {
  const base::json::Value value = base::json::parse(text);
  if (!value.is_array()) {
    throw codecs::ValueReadError(codecs::ValueReadError::Kind::InvalidType,
                                 "invalid type: expected a sequence of key ids");
  }
  std::vector<std::string> out;
  for (const base::json::Value& element : value.as_array()) {
    if (!element.is_string()) {
      throw codecs::ValueReadError(codecs::ValueReadError::Kind::InvalidType,
                                   "invalid type: expected a key id string");
    }
    out.push_back(element.as_string());
  }
  return out;
}

}  // namespace fenra::store::sqlite
