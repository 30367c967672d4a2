#pragma once

// Reading result rows of the SQLite store: the row-decoding error every row decoder reports, the
// strict column reads by name those decoders share, and the decoder of one trace_events row.
//
// Column reads are strict about SQLite's storage class: required text takes only stored text,
// integers only stored integers (range-checked to the field's width), a 64-bit float a stored
// real or integer, booleans stored integers (non-zero is true). Optional reads also take NULL.
// Anything else is an invalid-column-type error naming the column; text that is not UTF-8 is a
// conversion failure of that column.
//
// Threads: a RowReader borrows its Statement and is used on the statement's thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::base::json {
class ParseError;
}

namespace fenra::store::sqlite {

// The inner error of a conversion failure: an input/output error of a kind, whose what() is the
// message shown in the row error's text.
class ConversionCause : public base::Error {
 public:
  enum class Kind {
    kOther,        // a word or value the decoder does not take
    kInvalidData,  // a JSON column that does not decode, text that is not UTF-8
  };

  ConversionCause(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// One failure to decode a result row. what() by kind:
//   kInvalidColumnName        "Invalid column name: {name}"
//   kInvalidColumnType        "Invalid column type {type} at index: {index}, name: {name}"
//   kIntegralValueOutOfRange  "Integer {value} out of range at index: {index}"
//   kConversionFailure        "Conversion error from type {type} at index: {index}, {cause}"
// where {type} is the storage class ("Null", "Integer", "Real", "Text", "Blob"). For a conversion
// failure the index and type are those the decoder reports, which need not be the column's
// position in the statement.
class RowError : public base::Error {
 public:
  enum class Kind {
    kInvalidColumnName,
    kInvalidColumnType,
    kIntegralValueOutOfRange,
    kConversionFailure,
  };

  static RowError invalid_column_name(std::string name);
  static RowError invalid_column_type(int index, std::string name, ColumnType type);
  static RowError integral_value_out_of_range(int index, std::int64_t value);
  static RowError conversion_failure(int index, ColumnType type, ConversionCause cause);

  Kind kind() const noexcept { return kind_; }
  int column_index() const noexcept { return index_; }               // -1 for an unknown name
  const std::string& column_name() const noexcept { return name_; }  // empty unless by name
  ColumnType column_type() const noexcept { return type_; }
  std::int64_t value() const noexcept { return value_; }  // the out-of-range value
  // Present only for a conversion failure.
  const std::optional<ConversionCause>& cause() const noexcept { return cause_; }

 private:
  RowError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}

  Kind kind_;
  int index_ = -1;
  std::string name_;
  ColumnType type_ = ColumnType::kNull;
  std::int64_t value_ = 0;
  std::optional<ConversionCause> cause_;
};

// The display name of a storage class in row errors: "Null", "Integer", "Real", "Text", "Blob".
std::string_view column_type_name(ColumnType type);

// Strict reads of the current row of `row` (after Statement::step() returned true), each column
// found by its result name (ASCII case-insensitive, the first match). The names come from the
// statement's own copy (Statement::result_names), taken once per run of the statement, so a
// reader made for each row of a page asks SQLite for none of them again. A row decoder reads its
// columns in the order the statement selects them, so the column after the last one found is
// tried first.
class RowReader {
 public:
  explicit RowReader(const Statement& row) : row_(row) {}

  // The column's 0-based position; kInvalidColumnName when the row has no such column.
  int index_of(std::string_view name) const;

  std::string text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  // The text in place, without a copy, checked as text() checks it. The view holds until the
  // statement steps again or is reset, or the same column is read in another form.
  std::string_view text_view(std::string_view name) const;
  std::optional<std::string_view> optional_text_view(std::string_view name) const;
  // text_view of the column at a position index_of gave for an earlier row of the same run.
  std::string_view text_view_at(int index) const { return text_at(index); }
  std::int64_t int64(std::string_view name) const;
  std::optional<std::int32_t> optional_int32(std::string_view name) const;
  std::optional<double> optional_f64(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::optional<bool> optional_flag(std::string_view name) const;

 private:
  std::string_view text_at(int index) const;
  std::int64_t int64_at(int index) const;
  [[noreturn]] void wrong_type(int index) const;

  const Statement& row_;
  mutable std::size_t next_ = 0;  // the column after the last one found
};

// The conversion failure of a JSON text column that does not decode: index 0, type text, the
// cause of kind kInvalidData carrying the JSON reader's message (its full text with position).
RowError json_column_error(const base::json::ParseError& error);

// "unknown verification_source: {text}": index 0, type text, cause of kind kOther.
RowError unknown_verification_source_error(std::string_view text);
// "attempt_index out of range: {value}": index 6, type integer, cause of kind kOther.
RowError attempt_index_range_error(std::int64_t value);

// Rebuilds one trace_events row and its event_id from the current row of `row`. Columns are read
// by name in a fixed order and the first failure is thrown as RowError; nothing of the row is
// kept then. The word columns and the payload report conversion failures at the positions the
// store's trace queries give them: event_type 5, attempt_index 6, trace_level 11, payload 12.
// A payload that is JSON but not an object decodes as an empty map; unreadable timestamps read
// as the current time.
std::pair<std::int64_t, records::TraceEventRow> decode_trace_event_row(const Statement& row);

}  // namespace fenra::store::sqlite
