/*
 * Turns a stepped SQLite row into a TraceEventRow and checks the storage class and content of the
 * values it reads. RowReader finds a column's index by name, then reads through text_at or
 * int64_at, so a missing column, a wrong type or malformed UTF-8 leaves as a thrown RowError.
 * decode_trace_event_row calls those readers in a fixed sequence, and the first bad column decides
 * the error the caller gets. The reader remembers the position after its last hit, so asking for
 * columns in select order costs one comparison each instead of a scan.
 */
#include "fenra/store/sqlite/trace_rows.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::store::sqlite {

namespace {

// Positions the trace queries give the columns whose conversion failures name an index.
constexpr int kEventTypeIndex = 5;
// These positions are written out by hand, so a trace query that moves a column must move its
// constant too, or the error names the wrong column. The reads themselves go by name and are not
// affected.
constexpr int kAttemptIndexIndex = 6;
constexpr int kTraceLevelIndex = 11;
constexpr int kPayloadIndex = 12;

// Only A to Z are folded, so bytes above 0x7F must match exactly and the process locale has no
// influence.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // decoders spell their columns as the statements select them
  for (std::size_t i = 0; i < a.size(); ++i) {
    // In ASCII a capital and its small letter are 32 apart: 'A' is 65 and becomes 97, 'a'.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF included), or none when all of it is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  // Plain char may be signed, and then a byte such as 0xC3 would compare as negative and miss
  // every range test below.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Stored text is mostly ASCII (base64 keys and signatures of several KB a row): skip it eight
    // bytes at a time while no byte has its high bit set.
    while (i + 8 <= size) {
      std::uint64_t word;
      // memcpy reads the word at whatever alignment i has; a cast pointer would break the
      // alignment and aliasing rules.
      std::memcpy(&word, bytes + i, sizeof word);
      // The mask holds the top bit of each byte, so the test gives the same answer in either byte
      // order. On a hit i stays at the start of the word, and the code below walks up to the
      // non-ASCII byte one at a time.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The word loop can consume the text exactly: with 16 ASCII bytes i ends at 16, and bytes[16]
    // would lie past the end.
    if (i >= size) break;
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. They fall
    // to the last branch, together with stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 A0 80 is U+0800, the first code point that needs three bytes, so a smaller second byte
      // is overlong. ED 9F BF is U+D7FF, the last one before the surrogates.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
      // U+10FFFF, the last one there is.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    // Must come before the continuation bytes are read. A sequence cut off by the end is reported
    // at its lead byte: 'a', 'b', 0xC3 gives 2, since 2 + 2 is more than 3.
    if (i + length > size) return i;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return i;
    }
    i += length;
  }
  return std::nullopt;
}

// kOther marks text that was read correctly but has no meaning for the column; malformed UTF-8 is
// raised as kInvalidData instead.
RowError other_failure(int index, ColumnType type, std::string message) {
  return RowError::conversion_failure(
      index, type, ConversionCause(ConversionCause::Kind::kOther, std::move(message)));
}

// A timestamp column read with the never-failing parser; none when the column is NULL.
std::optional<base::Instant> optional_instant(const RowReader& reader, std::string_view name) {
  // Only NULL gives none. A value of another storage class still throws from optional_text.
  std::optional<std::string> text = reader.optional_text(name);
  if (!text) return std::nullopt;
  return records::parse_timestamp_or_now(*text);
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
      return "Integer";
    case ColumnType::kReal:
      return "Real";
    case ColumnType::kText:
      return "Text";
    case ColumnType::kBlob:
      return "Blob";
    case ColumnType::kNull:
      break;
  }
  return "Null";
}

RowError RowError::invalid_column_name(std::string name) {
  // The message copies the name first; moving the name out before that would leave the message
  // without it.
  RowError error(Kind::kInvalidColumnName, "Invalid column name: " + name);
  error.name_ = std::move(name);
  return error;
}

RowError RowError::invalid_column_type(int index, std::string name, ColumnType type) {
  RowError error(Kind::kInvalidColumnType,
                 "Invalid column type " + std::string(column_type_name(type)) +
                     " at index: " + std::to_string(index) + ", name: " + name);
  error.index_ = index;
  error.name_ = std::move(name);
  error.type_ = type;
  return error;
}

RowError RowError::integral_value_out_of_range(int index, std::int64_t value) {
  RowError error(
      Kind::kIntegralValueOutOfRange,
      "Integer " + std::to_string(value) + " out of range at index: " + std::to_string(index));
  error.index_ = index;
  error.type_ = ColumnType::kInteger;
  error.value_ = value;
  return error;
}

RowError RowError::conversion_failure(int index, ColumnType type, ConversionCause cause) {
  // cause.what() has to be read here, before the cause is moved into the error below.
  RowError error(Kind::kConversionFailure,
                 "Conversion error from type " + std::string(column_type_name(type)) +
                     " at index: " + std::to_string(index) + ", " + cause.what());
  error.index_ = index;
  error.type_ = type;
  error.cause_ = std::move(cause);
  return error;
}

// Returns the leftmost column with this name, ignoring ASCII case, and throws when there is none.
// next_ changes although the method is const, so a reader must not be shared between threads.
int RowReader::index_of(std::string_view name) const {
  const Statement::ResultNames& names = row_.result_names();
  const std::string_view all(names.text);
  const auto matches = [&](std::size_t i) {
    // All names sit in one string, and a span says where name i starts and how long it is.
    const auto [offset, length] = names.spans[i];
    return length == name.size() && ascii_iequals(all.substr(offset, length), name);
  };
  // The guess stands only for a name no earlier column carries: the first match is the answer.
  if (next_ < names.spans.size() && !names.repeats_earlier[next_] && matches(next_)) {
    // With next_ at 4, a match returns 4 and leaves 5 as the guess for the following call.
    return static_cast<int>(next_++);
  }
  // A wrong guess costs a scan from column 0. The guess then continues after the column found, so
  // a decoder that jumps once is back on the fast path with its next name.
  for (std::size_t i = 0; i < names.spans.size(); ++i) {
    if (matches(i)) {
      next_ = i + 1;
      return static_cast<int>(i);
    }
  }
  throw RowError::invalid_column_name(std::string(name));
}

void RowReader::wrong_type(int index) const {
  // SQLite returns a null name when it runs out of memory, and a std::string must not be built
  // from null.
  const char* column = sqlite3_column_name(row_.handle(), index);
  throw RowError::invalid_column_type(index, column ? column : "", row_.column_type(index));
}

// The view points into memory owned by SQLite. It ends when the statement is stepped, reset or
// finalized, or when the column is converted to another type.
std::string_view RowReader::text_at(int index) const {
  // The type is checked before the text is fetched because sqlite3_column_text converts other
  // values to text, which would hide a number stored in a text column.
  if (row_.column_type(index) != ColumnType::kText) wrong_type(index);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row_.handle(), index));
  // Asked after the text call, so it is the length of that UTF-8 text. Using it instead of the
  // terminator keeps text that contains a zero byte whole.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row_.handle(), index));
  const std::string_view value = text == nullptr ? std::string_view() : std::string_view(text, size);
  if (auto bad = first_invalid_utf8(value)) {
    throw RowError::conversion_failure(
        index, ColumnType::kText,
        ConversionCause(ConversionCause::Kind::kInvalidData,
                        "invalid UTF-8 at byte " + std::to_string(*bad)));
  }
  return value;
}

std::int64_t RowReader::int64_at(int index) const {
  if (row_.column_type(index) != ColumnType::kInteger) wrong_type(index);
  return row_.column_int64(index);
}

std::string RowReader::text(std::string_view name) const {
  return std::string(text_at(index_of(name)));
}

std::optional<std::string> RowReader::optional_text(std::string_view name) const {
  const std::optional<std::string_view> value = optional_text_view(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Makes no copy, so the result is bound to the current row; use text() for a value that must
// outlive the next step.
std::string_view RowReader::text_view(std::string_view name) const {
  return text_at(index_of(name));
}

std::optional<std::string_view> RowReader::optional_text_view(std::string_view name) const {
  const int index = index_of(name);
  // NULL has to be caught here, since text_at treats it as a wrong type. A column that is absent
  // from the result still throws and is not taken for NULL.
  if (row_.column_is_null(index)) return std::nullopt;
  return text_at(index);
}

std::int64_t RowReader::int64(std::string_view name) const { return int64_at(index_of(name)); }

std::optional<std::int32_t> RowReader::optional_int32(std::string_view name) const {
  const int index = index_of(name);
  if (row_.column_is_null(index)) return std::nullopt;
  const std::int64_t value = int64_at(index);
  // Checked at 64 bits before narrowing: 2147483647 passes, while 2147483648 throws with its value
  // in the error instead of wrapping to a negative number.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw RowError::integral_value_out_of_range(index, value);
  }
  return static_cast<std::int32_t>(value);
}

std::optional<double> RowReader::optional_f64(std::string_view name) const {
  const int index = index_of(name);
  switch (row_.column_type(index)) {
    case ColumnType::kNull:
      return std::nullopt;
    case ColumnType::kReal:
    // A whole number may be stored as an integer, so 3 is accepted and read as 3.0. Text and blobs
    // are refused, not parsed.
    case ColumnType::kInteger:
      return row_.column_double(index);
    default:
      // wrong_type throws on every path, so the function cannot run off its end without a value.
      wrong_type(index);
  }
}

// Any integer but 0 counts as true. NULL throws here, while optional_flag turns it into none.
bool RowReader::flag(std::string_view name) const { return int64(name) != 0; }

std::optional<bool> RowReader::optional_flag(std::string_view name) const {
  const int index = index_of(name);
  if (row_.column_is_null(index)) return std::nullopt;
  return int64_at(index) != 0;
}

RowError json_column_error(const base::json::ParseError& error) {
  // The caller passes no column, so the error carries index 0 wherever the text came from.
  return RowError::conversion_failure(
      0, ColumnType::kText, ConversionCause(ConversionCause::Kind::kInvalidData, error.what()));
}

RowError unknown_verification_source_error(std::string_view text) {
  return other_failure(0, ColumnType::kText, "unknown verification_source: " + std::string(text));
}

RowError attempt_index_range_error(std::int64_t value) {
  return other_failure(kAttemptIndexIndex, ColumnType::kInteger,
                       "attempt_index out of range: " + std::to_string(value));
}

std::pair<std::int64_t, records::TraceEventRow> decode_trace_event_row(const Statement& row) {
  const RowReader reader(row);
  records::TraceEventRow out;

  const std::int64_t event_id = reader.int64("event_id");

  const std::string event_type = reader.text("event_type");
  auto type = records::parse_reasoning_event_type(event_type);
  if (!type) {
    throw other_failure(kEventTypeIndex, ColumnType::kText, "unknown event_type: " + event_type);
  }
  out.event_type = *type;

  const std::string trace_level = reader.text("trace_level");
  auto level = records::parse_trace_level(trace_level);
  if (!level) {
    throw other_failure(kTraceLevelIndex, ColumnType::kText, "unknown trace_level: " + trace_level);
  }
  out.trace_level = *level;

  const std::int64_t attempt_index = reader.int64("attempt_index");
  // Without the lower bound, -1 would be cast to 4294967295. That value itself is the largest
  // accepted, and 4294967296 throws.
  if (attempt_index < 0 || attempt_index > std::numeric_limits<std::uint32_t>::max()) {
    throw attempt_index_range_error(attempt_index);
  }
  out.attempt_index = static_cast<std::uint32_t>(attempt_index);

  // Only an object carries members; any other JSON value is kept as an empty payload.
  const std::string payload = reader.text("payload");
  base::json::Value parsed;
  try {
    parsed = base::json::parse(payload);
  } catch (const base::json::ParseError& e) {
    // Reported with the payload's own position and as kOther, unlike json_column_error, which uses
    // index 0 and kInvalidData.
    throw other_failure(kPayloadIndex, ColumnType::kText, e.what());
  }
  if (parsed.is_object()) {
    // Should a key come up twice, the later value replaces the earlier one.
    for (auto& [key, value] : parsed.as_object()) out.payload.insert_or_assign(key, value);
  }

  // ts is required, so NULL throws; the two optional timestamps keep NULL as none.
  out.ts = records::parse_timestamp_or_now(reader.text("ts"));
  out.scrub_timestamp = optional_instant(reader, "scrub_timestamp");
  out.signature_verified = reader.flag("signature_verified");
  out.pii_scrubbed = reader.flag("pii_scrubbed");

  const std::string source = reader.text("verification_source");
  auto verification_source = records::parse_verification_source(source);
  if (!verification_source) throw unknown_verification_source_error(source);
  out.verification_source = *verification_source;

  out.trace_id = reader.text("trace_id");
  out.thought_id = reader.text("thought_id");
  out.task_id = reader.optional_text("task_id");
  out.step_point = reader.optional_text("step_point");
  out.agent_name = reader.optional_text("agent_name");
  out.agent_id_hash = reader.text("agent_id_hash");
  out.cognitive_state = reader.optional_text("cognitive_state");
  // NULL stays none and is not turned into 0, so an unrecorded cost can be told from a cost of
  // zero.
  out.cost_llm_calls = reader.optional_int32("cost_llm_calls");
  out.cost_tokens = reader.optional_int32("cost_tokens");
  out.cost_usd = reader.optional_f64("cost_usd");
  out.signature = reader.text("signature");
  out.signing_key_id = reader.text("signing_key_id");
  out.schema_version = reader.text("schema_version");
  out.original_content_hash = reader.optional_text("original_content_hash");
  out.scrub_signature = reader.optional_text("scrub_signature");
  out.scrub_key_id = reader.optional_text("scrub_key_id");
  out.admitted_at = optional_instant(reader, "admitted_at");
  out.scrub_ner_ran = reader.optional_flag("scrub_ner_ran");
  out.scrub_applied_trace_level = reader.optional_text("scrub_applied_trace_level");
  out.scrub_model_digest = reader.optional_text("scrub_model_digest");
  out.agent_role = reader.optional_text("agent_role");
  out.agent_template = reader.optional_text("agent_template");
  out.deployment_domain = reader.optional_text("deployment_domain");
  out.deployment_type = reader.optional_text("deployment_type");
  out.deployment_region = reader.optional_text("deployment_region");
  out.deployment_trust_mode = reader.optional_text("deployment_trust_mode");
  out.cohort_scope = reader.text("cohort_scope");
  out.cohort_target_id = reader.optional_text("cohort_target_id");
  out.signature_ml_dsa_65 = reader.optional_text("signature_ml_dsa_65");
  out.pubkey_ml_dsa_65 = reader.optional_text("pubkey_ml_dsa_65");
  out.pqc_key_id = reader.optional_text("pqc_key_id");

  // Inside the braces out would be copied without the move, as it is not itself the returned
  // object.
  return {event_id, std::move(out)};
}

}  // namespace fenra::store::sqlite
