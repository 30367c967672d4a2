/*
 * Validates retention settings, holds the archive modules' delete statements and runs a retention
 * pass over a list of policies. The pass reaches the database only through the callbacks in
 * RetentionOps, which report its size and delete old rows. Table and column names must have a
 * strict snake_case form, because SQL identifiers cannot be bound as parameters. A failed check is
 * thrown as a MaintenanceError.
 */
#include "fenra/store/maintenance.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace fenra::store::maintenance {

namespace {

// Accepts one part of a name: a lowercase ASCII letter or underscore, followed by more of these or
// digits. "_tmp1" passes; "1tmp", "Tmp" and an empty part fail.
bool part_ok(std::string_view part) {
  if (part.empty()) return false;
  const char first = part.front();
  if (!((first >= 'a' && first <= 'z') || first == '_')) return false;
  for (const char c : part.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The name in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view name) {
  std::string out = "\"";
  for (const char ch : name) {
    // Where char is signed, bytes from 0x80 up would be negative and match the control-character
    // test below; as unsigned values they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string_view MaintenanceError::code() const noexcept {
  switch (kind_) {
    case Kind::Backend:
      return "maintenance_backend";
    case Kind::InvalidArgument:
      return "maintenance_invalid_argument";
    case Kind::Internal:
      return "maintenance_internal";
  }
  return "maintenance_internal";
}

// Splits at the first dot only: "a.b.c" leaves "b.c" as the second part, which fails because
// part_ok admits no dot. A leading or trailing dot fails on the empty part.
void check_sql_identifier(std::string_view name) {
  const std::size_t dot = name.find('.');
  const bool ok = dot == std::string_view::npos
                      ? part_ok(name)
                      : part_ok(name.substr(0, dot)) && part_ok(name.substr(dot + 1));
  if (!ok) {
    throw MaintenanceError::invalid_argument(
        "invalid SQL identifier " + debug_quoted(name) +
        " (expected snake_case `table` or `schema.table`)");
  }
}

void check_retention_policy(const RetentionPolicyRow& row) {
  check_sql_identifier(row.table_name);
  check_sql_identifier(row.policy.time_column);
  // The settings are unsigned, but the bound is the largest signed 64-bit value, so a setting that
  // passes can be cast to int64 without turning negative.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // An unset optional passes, and the field name is used only for the error text.
  const auto fits = [&](std::string_view field, const std::optional<std::uint64_t>& value) {
    if (value && *value > kLargest) {
      throw MaintenanceError::invalid_argument(std::string(field) + " must be at most " +
                                               std::to_string(kLargest) + ", got " +
                                               std::to_string(*value));
    }
  };
  fits("min_keep_secs", row.policy.min_keep_secs);
  fits("pressure_trigger_bytes", row.policy.pressure_trigger_bytes);
  fits("pressure_target_bytes", row.policy.pressure_target_bytes);
  fits("interval_secs", row.policy.interval_secs);
}

// The statements come as two for SQLite, then two for Postgres. Telemetry's first of each pair
// tests expires_at against the current time and takes no parameter, and its second goes by
// observed_at; the other modules repeat one parameterised statement. The parameter differs by
// dialect: julianday takes a modifier text such as '-3600 seconds', make_interval a number of
// seconds.
const std::vector<ArchiveModule> kArchiveModules = {
    {"telemetry", "DELETE telemetry", std::nullopt,
     "DELETE FROM ruvevavuza_telemetry_metrics WHERE julianday(expires_at) < julianday('now')",
     "DELETE FROM ruvevavuza_telemetry_metrics WHERE julianday(observed_at) < julianday('now', "
     "?1)",
     "DELETE FROM ruvevavuza.telemetry_metrics WHERE expires_at < NOW()",
     "DELETE FROM ruvevavuza.telemetry_metrics WHERE observed_at < NOW() - make_interval(secs => "
     "$1)"},
    {"secrets_access_log", "DELETE secrets access_log", 2592000,
     "DELETE FROM fenralens_secrets_access_log WHERE julianday(created_at) < julianday('now', ?1)",
     "DELETE FROM fenralens_secrets_access_log WHERE julianday(created_at) < julianday('now', ?1)",
     "DELETE FROM fenralens_secrets.access_log WHERE created_at < NOW() - make_interval(secs => "
     "$1)",
     "DELETE FROM fenralens_secrets.access_log WHERE created_at < NOW() - make_interval(secs => "
     "$1)"},
    {"incidents", "DELETE incidents", 7776000,
     "DELETE FROM fenralens_incident_records WHERE state = 'closed' AND julianday(last_seen_at) < "
     "julianday('now', ?1)",
     "DELETE FROM fenralens_incident_records WHERE state = 'closed' AND julianday(last_seen_at) < "
     "julianday('now', ?1)",
     "DELETE FROM fenralens.incident_records WHERE state = 'closed' AND last_seen_at < NOW() - "
     "make_interval(secs => $1)",
     "DELETE FROM fenralens.incident_records WHERE state = 'closed' AND last_seen_at < NOW() - "
     "make_interval(secs => $1)"},
    {"federation_keys_expired", "DELETE federation_keys", 15552000,
     "DELETE FROM federation_keys WHERE valid_until IS NOT NULL AND julianday(valid_until) < "
     "julianday('now', ?1)",
     "DELETE FROM federation_keys WHERE valid_until IS NOT NULL AND julianday(valid_until) < "
     "julianday('now', ?1)",
     "DELETE FROM fenralens.federation_keys WHERE valid_until IS NOT NULL AND valid_until < NOW() "
     "- make_interval(secs => $1)",
     "DELETE FROM fenralens.federation_keys WHERE valid_until IS NOT NULL AND valid_until < NOW() "
     "- make_interval(secs => $1)"},
};

// A start later than now gives 0, and parts of a millisecond are cut off, so 1999 microseconds
// give 1. Large values saturate at 4294967295 ms, about 49.7 days, instead of wrapping.
std::uint32_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

// Reports follow the order of the policies. A refused identifier either drops its policy without a
// report or ends the pass by rethrowing, depending on skip_refused_identifiers.
std::vector<RetentionReport> run_retention_pass(const std::vector<RetentionPolicyRow>& policies,
                                                base::Instant now, const RetentionOps& ops) {
  std::vector<RetentionReport> reports;
  for (const RetentionPolicyRow& row : policies) {
    const RetentionPolicy& policy = row.policy;
    try {
      check_sql_identifier(row.table_name);
      check_sql_identifier(policy.time_column);
    } catch (const MaintenanceError&) {
      if (ops.skip_refused_identifiers) continue;
      throw;
    }
    // Read anew for each policy, so that deletions made for earlier ones can count here.
    const std::uint64_t size = ops.database_size();
    // A floor reaching before 0001-01-01T00:00:00Z (where both dialects' instants begin)
    // stops there: nothing is older, so the sweep deletes nothing.
    constexpr std::int64_t earliest = -62'135'596'800;
    const std::uint64_t reach = static_cast<std::uint64_t>(now.seconds - earliest);
    // Comparing as unsigned values keeps a huge min_keep_secs from being cast to a negative
    // number. With now at second 1000 and 300 seconds to keep, the cutoff is second 700 with now's
    // nanos.
    const base::Instant cutoff =
        policy.min_keep_secs >= reach
            ? base::Instant{earliest, 0}
            : base::Instant{now.seconds - static_cast<std::int64_t>(policy.min_keep_secs),
                            now.nanos};
    RetentionReport report{row.table_name, false, 0, size, false};
    // A gated policy below its trigger is still reported, with swept false and no rows deleted. A
    // size equal to the trigger does sweep.
    if (policy.pressure_gated() && size < *policy.pressure_trigger_bytes) {
      reports.push_back(std::move(report));
      continue;
    }
    report.swept = true;
    report.rows_deleted = ops.delete_older(row.table_name, policy.time_column, cutoff);
    // The size is read again after the deletion: exhausted means the database is still at or above
    // the policy's target.
    if (policy.pressure_gated()) report.exhausted = ops.database_size() >= *policy.pressure_target_bytes;
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace fenra::store::maintenance
