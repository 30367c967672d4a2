#include "fenra/store/sqlite/sql/key_serve_position.hpp"

#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

const std::string& greatest_position_sql() {
  static const std::string sql =
      "SELECT MAX(" + std::string(kKeyServePosition) + ") FROM federation_keys";
  return sql;
}

}  // namespace

std::string key_row_instant_text(base::Instant instant) { return stored_instant_text(instant); }

// Unlike select_max_timestamp, a greatest text that does not read (strictly) as RFC 3339 counts
// as no position at all, so the result is `now` itself.
base::Instant serve_position_after(const std::optional<std::string>& greatest, base::Instant now) {
  std::optional<base::Instant> last;
  if (greatest) {
    try {
      last = base::parse_rfc3339_strict(*greatest);
    } catch (const base::InstantParseError&) {
      // Left as none: the clock decides.
    }
  }
  return position_after(last, now);
}

base::Instant next_key_serve_position(Connection& connection) {
  Statement statement = connection.prepare(greatest_position_sql());
  std::optional<std::string> greatest;
  if (statement.step()) greatest = statement.column_optional_text(0);
  return serve_position_after(greatest, base::Instant::now());
}

base::Instant next_key_serve_position(SqliteBackend& backend) {
  try {
    return backend.run_reader_task(
        [](Connection& connection) { return next_key_serve_position(connection); });
  } catch (const SqliteError& error) {
    throw records::FederationError::backend(std::string("last serve position: ") + error.what());
  }
}

}  // namespace fenra::store::sqlite
