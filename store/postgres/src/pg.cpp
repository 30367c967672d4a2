/*
 * Wraps libpq: connections, statement parameters and typed reads of results, with libpq's failures
 * turned into PgError. A statement goes through exec, which sends text or binary parameters and
 * asks for binary results, and through `checked`, which lets only a successful result become a
 * PgResult. The typed readers rely on that binary format: they find the column, compare its type
 * oid with the kinds they accept, and decode big-endian bytes. Results and connections are owned
 * by their wrappers, and views handed out by a result live only as long as it does.
 */
#include "fenra/store/postgres/pg.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/text.hpp"
#include "fenra/store/common/statement_tally.hpp"

namespace fenra::store::postgres {
namespace {

// Type oids of the built-in types the column kinds accept.
constexpr unsigned kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt4 = 23, kText = 25,
                   kJson = 114, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
                   kTimestamptz = 1184, kJsonb = 3802, kNameArray = 1003, kTextArray = 1009,
                   kBpcharArray = 1014, kVarcharArray = 1015;

// These lists decide what each reader accepts. There is no widening: int64 refuses an int4 column,
// so a statement has to cast to the type its reader wants.
constexpr std::array<unsigned, 1> kBoolTypes{kBool};
constexpr std::array<unsigned, 1> kByteaTypes{kBytea};
constexpr std::array<unsigned, 1> kInt4Types{kInt4};
constexpr std::array<unsigned, 1> kInt8Types{kInt8};
constexpr std::array<unsigned, 1> kFloat8Types{kFloat8};
constexpr std::array<unsigned, 1> kTimestamptzTypes{kTimestamptz};
constexpr std::array<unsigned, 5> kTextTypes{kText, kVarchar, kBpchar, kName, kUnknown};
constexpr std::array<unsigned, 2> kJsonTypes{kJson, kJsonb};
constexpr std::array<unsigned, 4> kTextArrayTypes{kTextArray, kVarcharArray, kBpcharArray,
                                                  kNameArray};

// Microseconds from the Unix epoch to PostgreSQL's epoch, 2000-01-01T00:00:00Z.
constexpr std::int64_t kPostgresEpochMicros = 946'684'800'000'000;

std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// PostgreSQL sends binary integers in network byte order: 00 00 01 2C gives 300. The cast to
// unsigned char keeps a byte above 127 from being sign-extended over the others. At most 8 bytes
// fit the result.
std::uint64_t read_be(const char* data, int length) {
  std::uint64_t value = 0;
  for (int i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(data[i]);
  return value;
}

void expect_length(int actual, int wanted, const char* type) {
  if (actual != wanted) {
    throw PgError(std::string("invalid binary ") + type + " value of " + std::to_string(actual) +
                  " bytes");
  }
}

// Throws the statement's error (clearing the result) unless it succeeded.
pg_result* checked(pg_result* result, pg_conn* connection) {
  // libpq returns no result when it runs out of memory or cannot send the statement, so the text
  // can only come from the connection.
  if (!result) throw PgError(trimmed(PQerrorMessage(connection)));
  const ExecStatusType status = PQresultStatus(result);
  // Any other status counts as a failure, including an empty query or a COPY. On success the
  // result passes to the caller uncleared.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  std::string message = trimmed(PQresultErrorMessage(result));
  if (message.empty()) message = trimmed(PQerrorMessage(connection));
  std::optional<std::string> sqlstate;
  // The field is absent for errors that libpq raises itself, such as a lost connection; the
  // PgError then carries no SQLSTATE.
  if (const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate = code;
  // Only after message and code were copied into strings, since libpq's pointers lead into the
  // result.
  PQclear(result);
  throw PgError(std::move(message), std::move(sqlstate));
}

std::string type_text(unsigned oid) { return "type oid " + std::to_string(oid); }

// Replaces `text[begin, end)` by "****" when it is not empty; returns the position after it.
std::size_t mask(std::string& text, std::size_t begin, std::size_t end) {
  // The returned position allows for the change in length: masking [9, 11) of "password=ab&x=1"
  // gives "password=****&x=1" and returns 13, the place of the "&".
  if (end <= begin) return end;
  text.replace(begin, end - begin, "****");
  return begin + 4;
}

// The connection string with its passwords masked, for error texts: the password of a URL's
// user part and every "password" parameter of the URL query or of the key=value form.
std::string without_passwords(std::string_view dsn) {
  std::string text(dsn);
  const bool url = text.starts_with("postgresql://") || text.starts_with("postgres://");
  if (url) {
    const std::size_t authority = text.find("://") + 3;
    std::size_t end = text.find_first_of("/?#", authority);
    if (end == std::string::npos) end = text.size();
    // The last "@" of the authority ends the user part, so a password that itself contains "@" is
    // masked whole.
    const std::size_t at = text.rfind('@', end);
    if (at != std::string::npos && at >= authority) {
      const std::size_t colon = text.find(':', authority);
      // A colon after the "@" introduces a port, as in u@h:5432, and is left alone; no colon at
      // all gives npos, which is not below `at` either.
      if (colon < at) mask(text, colon + 1, at);
    }
    std::size_t param = text.find('?');
    while (param != std::string::npos && param < text.size()) {
      // `param` stands on the "?" or "&" here; the step moves it to the first character of the
      // parameter's name.
      ++param;
      std::size_t next = text.find('&', param);
      if (next == std::string::npos) next = text.size();
      if (text.compare(param, 9, "password=") == 0) next = mask(text, param + 9, next);
      param = next;
    }
    return text;
  }
  // key=value: a value is a run without white space, or quoted with backslash escapes.
  for (std::size_t at = text.find("password"); at != std::string::npos;
       at = text.find("password", at + 1)) {
    if (at > 0 && !std::isspace(static_cast<unsigned char>(text[at - 1]))) continue;
    // Skips the eight letters of "password"; white space is allowed on both sides of the "=", as
    // libpq permits it.
    std::size_t i = at + 8;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t end = i;
    if (end < text.size() && text[end] == '\'') {
      for (++end; end < text.size() && text[end] != '\''; ++end) {
        // Steps over the character after a backslash, so an escaped quote does not end the value.
        // With no closing quote the value runs to the end of the text, and replace cuts a count
        // that reaches beyond it.
        if (text[end] == '\\') ++end;
      }
      if (end < text.size()) ++end;  // the closing quote
    } else {
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    }
    mask(text, i, end);
  }
  return text;
}

// libpq reads a connection string as a C string, so a NUL byte would silently cut off what
// follows it (an sslmode, a host): refused instead. The text shows the string, escaped.
void refuse_nul(std::string_view dsn) {
  const std::size_t nul = dsn.find('\0');
  if (nul == std::string_view::npos) return;
  throw PgError("the connection string holds a NUL byte at position " + std::to_string(nul) + ": " +
                base::quoted_debug(without_passwords(dsn), base::DebugEscapes::kUnicodeControls));
}

}  // namespace

// ---- parameters --------------------------------------------------------------------------

PgParam::PgParam(double value) {
  // Shortest text that reads back to the same double.
  std::array<char, 32> buffer{};
  // Seventeen significant digits are enough to tell any two doubles apart: 0.1 is sent as
  // 0.10000000000000001 and reads back as 0.1. The longest such text has 24 characters, well
  // inside the buffer.
  std::snprintf(buffer.data(), buffer.size(), "%.17g", value);
  value_ = std::string(buffer.data());
}

PgParam::PgParam(const base::Instant& value) : value_(base::format_rfc3339(value)) {}

// Copies the data, so the parameter may outlive the caller's buffer.
PgParam PgParam::bytes(std::span<const std::uint8_t> data) {
  PgParam param(std::nullopt);
  param.value_ = std::vector<std::uint8_t>(data.begin(), data.end());
  return param;
}

// Keeps only a view and saves the copy; the caller's bytes must stay alive and unchanged until
// exec has returned.
PgParam PgParam::borrowed_bytes(std::span<const std::uint8_t> data) {
  PgParam param(std::nullopt);
  param.value_ = data;
  return param;
}

const char* PgParam::data() const {
  if (const auto* text = std::get_if<std::string>(&value_)) return text->c_str();
  // libpq reads a null pointer as SQL NULL: empty bytes must still point somewhere.
  static const char kEmpty = 0;
  if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&value_)) {
    return raw->empty() ? &kEmpty : reinterpret_cast<const char*>(raw->data());
  }
  if (const auto* view = std::get_if<std::span<const std::uint8_t>>(&value_)) {
    return view->empty() ? &kEmpty : reinterpret_cast<const char*>(view->data());
  }
  // Neither text nor bytes is held: the null pointer makes the parameter SQL NULL.
  return nullptr;
}

// libpq uses the length for binary parameters only; a text parameter is read up to its terminating
// NUL.
int PgParam::length() const {
  if (const auto* text = std::get_if<std::string>(&value_)) return static_cast<int>(text->size());
  if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&value_)) {
    return static_cast<int>(raw->size());
  }
  if (const auto* view = std::get_if<std::span<const std::uint8_t>>(&value_)) {
    return static_cast<int>(view->size());
  }
  return 0;
}

// ---- results -----------------------------------------------------------------------------

void PgResult::Free::operator()(pg_result* result) const noexcept { PQclear(result); }

namespace {

// The order of a result's name index: by length first, so that most steps of a search compare
// two sizes and only names of the searched length compare their bytes.
bool shorter_or_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

// The index holds views of libpq's own column names. They stay valid because result_ owns the
// result they lie in. A null result has no columns.
PgResult::PgResult(pg_result* result) : result_(result) {
  const int columns = result ? PQnfields(result) : 0;
  names_.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = PQfname(result, i);
    names_.emplace_back(name ? std::string_view(name) : std::string_view(), i);
  }
  // Of two columns of one name the first position sorts first, and a search finds it.
  std::sort(names_.begin(), names_.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return shorter_or_before(a.first, b.first);
    return a.second < b.second;
  });
}
PgResult::~PgResult() = default;

int PgResult::rows() const { return PQntuples(result_.get()); }

// libpq gives an empty string for commands that touch no rows, such as BEGIN; that counts as 0.
std::int64_t PgResult::affected() const {
  const char* count = PQcmdTuples(result_.get());
  return count && *count ? std::stoll(count) : 0;
}

// A column is given by position, which is only range-checked, or by name, which is searched in the
// sorted index.
int PgResult::index_of(Column column) const {
  if (const int* position = std::get_if<int>(&column)) {
    if (*position < 0 || *position >= PQnfields(result_.get())) {
      throw PgError("invalid column index " + std::to_string(*position) + " (the row has " +
                    std::to_string(PQnfields(result_.get())) + " columns)");
    }
    return *position;
  }
  const std::string_view name = std::get<std::string_view>(column);
  // The search must use the same order as the sort in the constructor. It stops at the first entry
  // not before the name, so the name itself still has to be compared: the entry may be merely the
  // next one.
  const auto at =
      std::lower_bound(names_.begin(), names_.end(), name,
                       [](const std::pair<std::string_view, int>& entry, std::string_view wanted) {
                         return shorter_or_before(entry.first, wanted);
                       });
  if (at == names_.end() || at->first != name) {
    throw PgError("invalid column " + std::string(name));
  }
  return at->second;
}

std::optional<PgResult::Cell> PgResult::cell(int row, Column column,
                                             std::span<const unsigned> accepted) const {
  // Column, row and type are checked before NULL, so a read with the wrong kind fails even where
  // the value is NULL, not just once a row with data turns up.
  const int index = index_of(column);
  if (row < 0 || row >= rows()) throw PgError("invalid row index " + std::to_string(row));
  const unsigned type = PQftype(result_.get(), index);
  bool ok = false;
  for (unsigned candidate : accepted) ok = ok || candidate == type;
  if (!ok) {
    throw PgError("cannot read a column of " + type_text(type) + " as this kind (accepted: " +
                  type_text(accepted.front()) + (accepted.size() > 1 ? " and others)" : ")"));
  }
  if (PQgetisnull(result_.get(), row, index)) return std::nullopt;
  // Points into the result without copying; the type goes along because json and jsonb are decoded
  // differently.
  return Cell{PQgetvalue(result_.get(), row, index), PQgetlength(result_.get(), row, index), type};
}

PgResult::Cell PgResult::required(int row, Column column,
                                  std::span<const unsigned> accepted) const {
  auto value = cell(row, column, accepted);
  if (!value) throw PgError("unexpected NULL in a column read as a required value");
  return *value;
}

namespace {

std::vector<std::uint8_t> to_bytes(const char* data, int length) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
  return {begin, begin + length};
}

base::Instant to_instant(const char* data, int length) {
  expect_length(length, 8, "timestamptz");
  const auto micros = static_cast<std::int64_t>(read_be(data, 8));
  // PostgreSQL encodes infinity and -infinity as the largest and smallest 64-bit value.
  if (micros == std::numeric_limits<std::int64_t>::max() ||
      micros == std::numeric_limits<std::int64_t>::min()) {
    throw PgError("an infinite timestamp has no instant");
  }
  // Seconds and microseconds apart: nanoseconds since 1970 overflow 64 bits after 2262.
  std::int64_t seconds = micros / 1'000'000;
  // Division truncates toward zero, so a time before 2000 leaves a negative rest, while the
  // nanoseconds must not be negative. For micros = -1 the parts are 0 and -1, corrected to -1 and
  // 999999: the instant is 946684799 s and 999999000 ns, one microsecond before 2000.
  std::int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --seconds;
  }
  return base::Instant{seconds + kPostgresEpochMicros / 1'000'000,
                       static_cast<std::uint32_t>(rest * 1000)};
}

base::json::Value to_json(const char* data, int length, unsigned type) {
  std::string_view text(data, static_cast<std::size_t>(length));
  // Binary jsonb is a version byte of 1 followed by the JSON text; a json column is the bare text.
  if (type == kJsonb) {
    if (text.empty() || text.front() != 1) throw PgError("unsupported jsonb binary version");
    text.remove_prefix(1);
  }
  try {
    return base::json::parse(text);
  } catch (const base::Error& error) {
    throw PgError(std::string("invalid JSON column: ") + error.what());
  }
}

}  // namespace

// The plain readers go through `required` and throw on NULL; the opt_ ones go through `cell` and
// return nullopt. Both throw on a column type outside their list.
std::vector<std::uint8_t> PgResult::bytes(int row, Column column) const {
  const Cell c = required(row, column, kByteaTypes);
  return to_bytes(c.data, c.length);
}
std::optional<std::vector<std::uint8_t>> PgResult::opt_bytes(int row, Column column) const {
  auto c = cell(row, column, kByteaTypes);
  if (!c) return std::nullopt;
  return to_bytes(c->data, c->length);
}
base::Instant PgResult::instant(int row, Column column) const {
  const Cell c = required(row, column, kTimestamptzTypes);
  return to_instant(c.data, c.length);
}
std::optional<base::Instant> PgResult::opt_instant(int row, Column column) const {
  auto c = cell(row, column, kTimestamptzTypes);
  if (!c) return std::nullopt;
  return to_instant(c->data, c->length);
}
std::string PgResult::text(int row, Column column) const {
  const Cell c = required(row, column, kTextTypes);
  return {c.data, static_cast<std::size_t>(c.length)};
}
std::optional<std::string> PgResult::opt_text(int row, Column column) const {
  auto c = cell(row, column, kTextTypes);
  if (!c) return std::nullopt;
  return std::string(c->data, static_cast<std::size_t>(c->length));
}
// The view points into this result and dangles once it is destroyed, so it must not be taken from
// a temporary PgResult.
std::string_view PgResult::text_view(int row, Column column) const {
  const Cell c = required(row, column, kTextTypes);
  return {c.data, static_cast<std::size_t>(c.length)};
}
std::optional<std::string_view> PgResult::opt_text_view(int row, Column column) const {
  auto c = cell(row, column, kTextTypes);
  if (!c) return std::nullopt;
  return std::string_view(c->data, static_cast<std::size_t>(c->length));
}
// Borrowed from the result like text_view, without a copy of the bytes.
std::span<const std::uint8_t> PgResult::bytes_view(int row, Column column) const {
  const Cell c = required(row, column, kByteaTypes);
  return {reinterpret_cast<const std::uint8_t*>(c.data), static_cast<std::size_t>(c.length)};
}
std::optional<std::vector<std::string>> PgResult::opt_text_list(int row, Column column) const {
  auto c = cell(row, column, kTextArrayTypes);
  if (!c) return std::nullopt;
  // Binary array: ndim, has-null flag, element oid, (size, lower bound) per dimension, then
  // each element as a length (-1 for NULL) and its bytes.
  const char* p = c->data;
  const char* end = c->data + c->length;
  auto take = [&](int n) {
    // Compares with what is left before moving, so a length that claims more than the value holds
    // throws instead of reading past its end.
    if (end - p < n) throw PgError("truncated binary array");
    const char* at = p;
    p += n;
    return at;
  };
  // A one-element array of "ab" reads as ndim 1, flag 0, element oid 25, size 1, lower bound 1,
  // then length 2 and the two bytes.
  const auto ndim = static_cast<std::int32_t>(read_be(take(4), 4));
  // The has-null flag and the element oid are skipped: a NULL element shows in its length below,
  // and the column's array type was checked already.
  take(4);
  take(4);
  std::vector<std::string> out;
  // An empty array has no dimension header at all. It gives an empty list, distinct from the
  // nullopt of a NULL column.
  if (ndim == 0) return out;
  if (ndim != 1) throw PgError("a list of texts needs a one-dimensional array");
  const auto count = static_cast<std::int32_t>(read_be(take(4), 4));
  take(4);
  for (std::int32_t i = 0; i < count; ++i) {
    const auto length = static_cast<std::int32_t>(read_be(take(4), 4));
    // Must come before take(length): a negative count would pass its bounds check and move the
    // position backwards.
    if (length < 0) throw PgError("unexpected NULL element in a list of texts");
    out.emplace_back(take(length), static_cast<std::size_t>(length));
  }
  return out;
}
base::json::Value PgResult::json(int row, Column column) const {
  const Cell c = required(row, column, kJsonTypes);
  return to_json(c.data, c.length, c.type);
}
std::optional<base::json::Value> PgResult::opt_json(int row, Column column) const {
  auto c = cell(row, column, kJsonTypes);
  if (!c) return std::nullopt;
  return to_json(c->data, c->length, c->type);
}
bool PgResult::boolean(int row, Column column) const {
  const Cell c = required(row, column, kBoolTypes);
  expect_length(c.length, 1, "bool");
  return c.data[0] != 0;
}
std::optional<bool> PgResult::opt_boolean(int row, Column column) const {
  auto c = cell(row, column, kBoolTypes);
  if (!c) return std::nullopt;
  expect_length(c->length, 1, "bool");
  return c->data[0] != 0;
}
std::int32_t PgResult::int32(int row, Column column) const {
  const Cell c = required(row, column, kInt4Types);
  expect_length(c.length, 4, "int4");
  // The cast restores the sign: FF FF FF FF reads as 4294967295 and becomes -1.
  return static_cast<std::int32_t>(read_be(c.data, 4));
}
std::optional<std::int32_t> PgResult::opt_int32(int row, Column column) const {
  auto c = cell(row, column, kInt4Types);
  if (!c) return std::nullopt;
  expect_length(c->length, 4, "int4");
  return static_cast<std::int32_t>(read_be(c->data, 4));
}
std::int64_t PgResult::int64(int row, Column column) const {
  const Cell c = required(row, column, kInt8Types);
  expect_length(c.length, 8, "int8");
  return static_cast<std::int64_t>(read_be(c.data, 8));
}
std::optional<std::int64_t> PgResult::opt_int64(int row, Column column) const {
  auto c = cell(row, column, kInt8Types);
  if (!c) return std::nullopt;
  expect_length(c->length, 8, "int8");
  return static_cast<std::int64_t>(read_be(c->data, 8));
}
double PgResult::float64(int row, Column column) const {
  const Cell c = required(row, column, kFloat8Types);
  expect_length(c.length, 8, "float8");
  // float8 travels as the bits of an IEEE double, so they are reinterpreted, not converted as a
  // number.
  return std::bit_cast<double>(read_be(c.data, 8));
}
std::optional<double> PgResult::opt_float64(int row, Column column) const {
  auto c = cell(row, column, kFloat8Types);
  if (!c) return std::nullopt;
  expect_length(c->length, 8, "float8");
  return std::bit_cast<double>(read_be(c->data, 8));
}

// ---- connections -------------------------------------------------------------------------

void PgConnection::Free::operator()(pg_conn* connection) const noexcept { PQfinish(connection); }

PgConnection::~PgConnection() = default;

// Parses the string without connecting and tells whether it names a database. The parser fills in
// only what the string says, so a missing dbname is reported even if the environment would supply
// one.
DsnDatabase check_dsn(std::string_view dsn) {
  refuse_nul(dsn);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(dsn).c_str(), &error);
  if (!options) {
    // The text is copied before PQfreemem releases it; without a text the parser ran out of
    // memory.
    std::string message = error ? trimmed(error) : "out of memory";
    PQfreemem(error);
    throw PgError(message);
  }
  DsnDatabase database = DsnDatabase::kMissing;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (std::strcmp(option->keyword, "dbname") == 0 && option->val) {
      database = *option->val ? DsnDatabase::kNamed : DsnDatabase::kEmpty;
    }
  }
  PQconninfoFree(options);
  return database;
}

PgConnection PgConnection::connect(std::string_view dsn) {
  refuse_nul(dsn);
  // Keywords are processed in order and the string is expanded in place of dbname, so a
  // keyword before it is only a default: whatever the string says about it wins. libpq reads
  // PGCONNECT_TIMEOUT only for an option nobody passed, so the default is passed only without
  // that variable.
  const std::string conninfo(dsn);
  // Like conninfo above, this string must live until the connect call has returned, since the
  // arrays hold bare pointers into both.
  const std::string timeout = std::to_string(kDefaultConnectTimeoutSeconds);
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
    keywords.push_back("connect_timeout");
    values.push_back(timeout.c_str());
  }
  keywords.push_back("dbname");
  values.push_back(conninfo.c_str());
  // libpq finds the end of both arrays by this null entry.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  pg_conn* raw = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (!raw) throw PgError("out of memory");
  // Takes ownership before the status check: a failed attempt still yields a connection object
  // that has to be finished, and the throw below then does so.
  PgConnection connection(raw);
  if (PQstatus(raw) != CONNECTION_OK) throw PgError(trimmed(PQerrorMessage(raw)));
  return connection;
}

// Reports the value the live connection uses, libpq's defaults included; nullopt means the keyword
// is unknown or has no value.
std::optional<std::string> PgConnection::setting(std::string_view keyword) const {
  PQconninfoOption* options = PQconninfo(connection_.get());
  if (!options) throw PgError("out of memory");
  std::optional<std::string> value;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (keyword == option->keyword && option->val) value = option->val;
  }
  PQconninfoFree(options);
  return value;
}

// Reads the status libpq last recorded, without a round trip, so a connection the server dropped
// can look fine until the next statement.
bool PgConnection::ok() const { return PQstatus(connection_.get()) == CONNECTION_OK; }

int PgConnection::backend_pid() const { return PQbackendPID(connection_.get()); }

PgResult PgConnection::exec(std::string_view sql, std::span<const PgParam> params) {
  count_statement(sql);
  // The pointers borrow from `params`, which outlive the call because PQexecParams waits for the
  // result.
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  values.reserve(params.size());
  for (const PgParam& param : params) {
    values.push_back(param.data());
    lengths.push_back(param.length());
    formats.push_back(param.is_binary() ? 1 : 0);
  }
  // This call accepts a single statement; exec_script is there for several. The SQL is copied
  // because a string_view need not end in a NUL. Parameter types are left to the server to infer,
  // and the binary result format is what the PgResult readers decode.
  return PgResult(checked(
      PQexecParams(connection_.get(), std::string(sql).c_str(), static_cast<int>(params.size()),
                   nullptr, values.data(), lengths.data(), formats.data(), /*resultFormat=*/1),
      connection_.get()));
}

void PgConnection::exec_script(std::string_view sql) {
  count_statement(sql);
  // PQexec runs all statements of the text, in one implicit transaction unless the text controls
  // its own, and returns the last result only. An error stops the rest.
  pg_result* raw = PQexec(connection_.get(), std::string(sql).c_str());
  // A text of comments only holds no statement: nothing ran and nothing failed.
  if (raw != nullptr && PQresultStatus(raw) == PGRES_EMPTY_QUERY) {
    // Handled before `checked`, which would report this status as an error.
    PQclear(raw);
    return;
  }
  // Throws on failure; on success the wrapper exists just to clear the result.
  PgResult result(checked(raw, connection_.get()));
}

}  // namespace fenra::store::postgres
