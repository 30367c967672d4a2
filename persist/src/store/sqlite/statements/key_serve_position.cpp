/*
 * Picks the next serve position for key rows: the current time, or one microsecond past the
 * greatest stored position when the clock is not ahead of it. The SQL maximum is read first and
 * serve_position_after then decides; nothing is written here.
 */
#include "store/sqlite/statements/key_serve_position.hpp"

#include "fenra/records/federation_error.hpp"
#include "store/sqlite/open.hpp"

namespace fenra::persist::store::sqlite {

namespace {

const std::string& greatest_position_sql() {
  static const std::string sql =
      "SELECT MAX(" + std::string(kKeyServePosition) + ") FROM federation_keys";
  return sql;
}

base::Instant plus_one_microsecond(base::Instant instant) {
  // Carries into seconds: 999,999,500 ns becomes 1,000,000,500, stored as 500 ns of the next
  // second.
  instant.nanos += 1000;
  if (instant.nanos >= 1'000'000'000) {
    instant.nanos -= 1'000'000'000;
    ++instant.seconds;
  }
  return instant;
}

}  // namespace

std::string key_row_instant_text(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  text.pop_back();  // format_rfc3339 always ends in 'Z'
  text += "+00:00";
  return text;
}

base::Instant serve_position_after(const std::optional<std::string>& greatest, base::Instant now) {
  if (!greatest) return now;
  base::Instant last;
  try {
    last = base::parse_rfc3339_strict(*greatest);
  } catch (const base::InstantParseError&) {
    // Unreadable stored text counts as no position at all.
    return now;
  }
  // An equal clock also steps forward, so the result is strictly greater than the parsed position.
  return last < now ? now : plus_one_microsecond(last);
}

base::Instant next_key_serve_position(Connection& connection) {
  Statement statement = connection.prepare(greatest_position_sql());
  std::optional<std::string> greatest;
  // MAX without GROUP BY returns one row even for an empty table, holding NULL.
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

}  // namespace fenra::persist::store::sqlite
