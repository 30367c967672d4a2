// The incident store on SQLite. Every operation runs on the writer connection under its mutex,
// on the calling thread, from its first statement to its last row; the writes inside BEGIN
// IMMEDIATE, so a fold sees every committed report and two transitions of one incident take
// turns. Instants are written as six-digit UTC text with "Z" (text order is time order); a
// stored text without "T" (a column default's clock form) is read as UTC too.

#include "fenra/store/incidents.hpp"

#include <sqlite3.h>

#include <climits>
#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/lens/lens_columns.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/incident_store.hpp"
#include "fenra/store/sqlite/sql_params.hpp"
#include "lens_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using namespace incidents;  // NOLINT: the record, its words and the service's errors
namespace ld = lens::detail;

// Any constraint violation is an invalid argument, everything else a backend failure;
// "{context}: {sqlite error}".
LensServiceError classify(const SqliteError& error, std::string_view context) {
  const std::string text = std::string(context) + ": " + error.what();
  // SQLite's extended codes keep the primary code in the low byte. SQLITE_CONSTRAINT_UNIQUE is
  // 2067, and 2067 & 0xff is 19, which is SQLITE_CONSTRAINT; comparing the full code would miss
  // it.
  if ((error.code() & 0xff) == SQLITE_CONSTRAINT) return kIncidentErrors.invalid_argument(text);
  return kIncidentErrors.backend(text);
}

// Runs one database action and turns only a SqliteError into a service error with the context in
// front. Service errors thrown inside fn pass through unchanged. The decltype(auto) return lets
// the same wrapper serve actions that return nothing, a value or a whole Statement.
template <typename F>
decltype(auto) step(std::string_view context, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw classify(error, context);
  }
}

// Columns are asked for by name here, so decode_incident_row does not depend on the order of a
// SELECT list, only on the names being present in it.
template <typename F>
auto column(const Statement& row, std::string_view name, F&& read) {
  return detail::sqlite_column(row, name, kIncidentErrors, std::forward<F>(read));
}
std::string text_column(const Statement& row, std::string_view name) {
  return column(row, name, [&](int i) { return row.column_text(i); });
}
std::optional<std::string> optional_text_column(const Statement& row, std::string_view name) {
  return column(row, name, [&](int i) { return row.column_optional_text(i); });
}
std::optional<std::int32_t> optional_int32_column(const Statement& row, std::string_view name) {
  return column(row, name, [&](int i) -> std::optional<std::int32_t> {
    // Tested before the integer is read, because SQLite reads a NULL as 0 and an absent number
    // would then look like a real one.
    if (row.column_is_null(i)) return std::nullopt;
    const std::int64_t value = row.column_int64(i);
    if (value < INT32_MIN || value > INT32_MAX) {
      // Thrown as a SqliteError so that an oversized value, say 3000000000, reaches sqlite_column
      // in the same form as a failed SQLite read.
      throw SqliteError(SqliteError::Kind::kStep, SQLITE_RANGE,
                        "integer " + std::to_string(value) + " out of the 32-bit range");
    }
    return static_cast<std::int32_t>(value);
  });
}

base::Instant instant_of(const std::string& text) {
  return ld::parse_datetime_text(text, kIncidentErrors);
}

// Builds an incident from the statement's current row, so it must be called before the next step.
// The order of the reads decides which fault is reported when a row has several.
Incident decode_incident_row(const Statement& row) {
  Incident i;
  i.state = stored_incident_state(text_column(row, "state"));
  i.severity = stored_incident_severity(text_column(row, "severity"));
  const std::string keys = text_column(row, "correlation_keys");
  std::optional<std::vector<std::string>> parsed_keys;
  try {
    // Two different faults are told apart: text that is not JSON raises ParseError, while valid
    // JSON of another shape, such as {"a":1}, comes back as an empty optional and is refused just
    // after.
    parsed_keys = correlation_keys_of(base::json::parse(keys));
  } catch (const base::json::ParseError& error) {
    throw kIncidentErrors.backend("correlation_keys JSON decode: " + std::string(error.what()));
  }
  if (!parsed_keys) {
    throw kIncidentErrors.backend("correlation_keys JSON decode: not an array of strings");
  }
  i.correlation_keys = std::move(*parsed_keys);
  // Both texts are fetched here but parsed further down, so a malformed resolved_at is reported
  // ahead of a malformed first_seen_at or last_seen_at.
  const std::string first_seen = text_column(row, "first_seen_at");
  const std::string last_seen = text_column(row, "last_seen_at");
  if (auto resolved = optional_text_column(row, "resolved_at"))
    i.resolved_at = instant_of(*resolved);
  i.incident_id = text_column(row, "incident_id");
  i.tenant_id = text_column(row, "tenant_id");
  i.category = text_column(row, "category");
  i.title = text_column(row, "title");
  i.description = optional_text_column(row, "description");
  i.first_seen_at = instant_of(first_seen);
  i.last_seen_at = instant_of(last_seen);
  i.resolution_notes = optional_text_column(row, "resolution_notes");
  const auto occurrences = optional_int32_column(row, "occurrences");
  // The count is required, unlike line_number, which goes through the same reader and may stay
  // empty.
  if (!occurrences) throw kIncidentErrors.backend("decode occurrences: NULL");
  i.occurrences = *occurrences;
  i.incident_type = optional_text_column(row, "incident_type");
  i.source_component = optional_text_column(row, "source_component");
  i.handler_name = optional_text_column(row, "handler_name");
  i.exception_type = optional_text_column(row, "exception_type");
  i.stack_trace = optional_text_column(row, "stack_trace");
  i.filename = optional_text_column(row, "filename");
  i.line_number = optional_int32_column(row, "line_number");
  i.function_name = optional_text_column(row, "function_name");
  i.impact = optional_text_column(row, "impact");
  i.urgency = optional_text_column(row, "urgency");
  i.detection_method = optional_text_column(row, "detection_method");
  return i;
}

// Finds the incident a new report should be folded into: same tenant, same category, still open or
// investigating, and at least one correlation key in common. ?3 is a JSON array, so stored
// ["a","b"] and new ["b","c"] meet on "b". Resolved and closed incidents never match, so a
// recurrence after resolution starts a new record. Of several matches the one seen last wins.
constexpr std::string_view kProbe =
    "SELECT incident_id FROM fenralens_incident_records ir WHERE ir.tenant_id = ?1 AND "
    "ir.category = ?2 AND ir.state IN ('open', 'investigating') AND EXISTS ( SELECT 1 FROM "
    "json_each(ir.correlation_keys) AS existing_key JOIN json_each(?3) AS new_key ON "
    "existing_key.value = new_key.value ) ORDER BY ir.last_seen_at DESC LIMIT 1";

// The parameter numbers follow the column list, so a new column needs its place in the list, in
// VALUES and in the bind chain of record_incident. resolved_at and resolution_notes are not set by
// an insert; transition_state writes them.
constexpr std::string_view kInsert =
    "INSERT INTO fenralens_incident_records (incident_id, tenant_id, severity, category, title, "
    "description, correlation_keys, state, first_seen_at, last_seen_at, occurrences, "
    "persist_row_hash, incident_type, source_component, handler_name, exception_type, "
    "stack_trace, filename, line_number, function_name, impact, urgency, detection_method) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23)";

using detail::RollbackGuard;

// Shares ownership of the backend, which therefore lives at least as long as the store. Checks
// that need no stored row run before the writer task, so a call refused by them executes no SQL.
class SqliteIncidentStore final : public IncidentStore {
 public:
  explicit SqliteIncidentStore(std::shared_ptr<SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  // Either folds the report into an active incident or inserts it as a new one, and returns the id
  // of the row that now holds it. After a fold that is the older incident's id, not the one passed
  // in, so callers must go on with the returned value.
  std::string record_incident(const Incident& incident) override {
    parse_incident_uuid(incident.incident_id);  // a check only: the text is kept as given
    validate_incident_record(incident);
    const std::string keys = correlation_keys_json(incident.correlation_keys);
    const std::string first_seen = store::micros_text(incident.first_seen_at);
    const std::string last_seen = store::micros_text(incident.last_seen_at);
    return backend_->run_writer_task([&](Connection& db) {
      step("record_incident begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      // Created only once BEGIN has succeeded, so that there is a transaction to undo if a later
      // step throws.
      RollbackGuard guard(db);
      std::optional<std::string> found;
      // A report without keys has nothing to match on, so the probe is skipped and it always takes
      // the insert path.
      if (!incident.correlation_keys.empty()) {
        found = step("record_incident dedup probe", [&]() -> std::optional<std::string> {
          Statement probe = db.prepare_uncached(kProbe);
          probe.bind(1, incident.tenant_id).bind(2, incident.category).bind(3, keys);
          if (!probe.step()) return std::nullopt;
          return probe.column_text(0);
        });
      }
      if (found) {
        // A fold changes two columns only. The count goes up by one whatever the report's own
        // occurrences say: a row at 4 given a report with 3 becomes 5. last_seen_at takes the
        // current clock, not the report's last_seen_at, and the report's title, severity and
        // description are not stored.
        step("record_incident bump", [&] {
          Statement bump = db.prepare_uncached(
              "UPDATE fenralens_incident_records SET occurrences = occurrences + 1, "
              "last_seen_at = ?1 WHERE incident_id = ?2");
          bump.bind(1, store::micros_text(base::Instant::now())).bind(2, *found);
          bump.run();
        });
      } else {
        step("record_incident insert", [&] {
          Statement insert = db.prepare_uncached(kInsert);
          // Occurrences are raised to at least 1, so a report with 0 or -3 is stored as 1. The
          // incident id is bound twice, at ?1 and at ?12, where it fills persist_row_hash. A line
          // number is widened to 64 bits when present and bound as NULL when not.
          insert.bind(1, incident.incident_id)
              .bind(2, incident.tenant_id)
              .bind(3, incident_severity_word(incident.severity))
              .bind(4, incident.category)
              .bind(5, incident.title)
              .bind(6, incident.description)
              .bind(7, keys)
              .bind(8, incident_state_word(incident.state))
              .bind(9, first_seen)
              .bind(10, last_seen)
              .bind(11, std::int64_t{std::max(incident.occurrences, std::int32_t{1})})
              .bind(12, incident.incident_id)
              .bind(13, incident.incident_type)
              .bind(14, incident.source_component)
              .bind(15, incident.handler_name)
              .bind(16, incident.exception_type)
              .bind(17, incident.stack_trace)
              .bind(18, incident.filename)
              .bind(19, incident.line_number ? std::optional<std::int64_t>(*incident.line_number)
                                             : std::nullopt)
              .bind(20, incident.function_name)
              .bind(21, incident.impact)
              .bind(22, incident.urgency)
              .bind(23, incident.detection_method);
          insert.run();
        });
      }
      step("record_incident commit", [&] { db.execute_batch("COMMIT"); });
      return found ? *found : incident.incident_id;
    });
  }

  // Reads the stored state, checks the move and writes the new state in one transaction, so the
  // state that was checked is the state being replaced.
  void transition_state(const IncidentTransition& t) override {
    // Only checks the form of the id; the lookup below binds the text exactly as given.
    parse_incident_uuid(t.incident_id);
    check_transition_notes(t.new_state, t.resolution_notes);
    backend_->run_writer_task([&](Connection& db) {
      step("transition_state begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      RollbackGuard guard(db);
      // An empty optional means that no row has this id, which is reported as not found rather
      // than as a bad state.
      const std::optional<std::string> stored =
          step("transition_state read", [&]() -> std::optional<std::string> {
            Statement read = db.prepare_uncached(
                "SELECT state FROM fenralens_incident_records WHERE incident_id = ?1");
            read.bind(1, t.incident_id);
            if (!read.step()) return std::nullopt;
            return read.column_text(0);
          });
      if (!stored) throw kIncidentErrors.not_found("incident_id " + t.incident_id);
      const auto current = parse_incident_state(*stored);
      // The word comes from the table and not from the caller, so an unknown one is a backend
      // failure instead of an invalid argument.
      if (!current) throw kIncidentErrors.backend("unknown current state: " + *stored);
      // Has to come before any update, as neither UPDATE below looks at the old state.
      check_forward(*current, t.new_state);
      const std::string now = store::micros_text(base::Instant::now());
      const std::string word(incident_state_word(t.new_state));
      // This branch moves the state and last_seen_at only; notes given with the transition are not
      // written.
      if (t.new_state == IncidentState::Investigating) {
        step("transition to investigating", [&] {
          Statement update = db.prepare_uncached(
              "UPDATE fenralens_incident_records SET state = ?1, last_seen_at = ?2 WHERE "
              "incident_id = ?3");
          update.bind(1, word).bind(2, now).bind(3, t.incident_id);
          update.run();
        });
      } else {
        // A target other than investigating or resolved is written in the closing form.
        const bool resolving = t.new_state == IncidentState::Resolved;
        step(resolving ? "transition to resolved" : "transition to closed", [&] {
          // Resolving overwrites both the time and the notes, even with NULL notes. Closing fills
          // gaps instead: an incident resolved at 10:00 and closed at 12:00 without notes keeps
          // 10:00 and its earlier notes, while one with no resolved_at gets 12:00. ?2 is used
          // twice, so a newly set resolved_at equals last_seen_at.
          Statement update = db.prepare_uncached(
              resolving ? "UPDATE fenralens_incident_records SET state = ?1, resolved_at = ?2, "
                          "resolution_notes = ?3, last_seen_at = ?2 WHERE incident_id = ?4"
                        : "UPDATE fenralens_incident_records SET state = ?1, resolved_at = "
                          "COALESCE(resolved_at, ?2), resolution_notes = COALESCE(?3, "
                          "resolution_notes), last_seen_at = ?2 WHERE incident_id = ?4");
          // Both statements number their parameters alike, so one bind chain serves either.
          update.bind(1, word).bind(2, now).bind(3, t.resolution_notes).bind(4, t.incident_id);
          update.run();
        });
      }
      step("transition commit", [&] { db.execute_batch("COMMIT"); });
    });
  }

  // Lists the tenant's incidents that carry this key, most recently seen first. The key must equal
  // a whole array element; a part of one does not match. Unlike the probe in record_incident it
  // takes incidents in every state and category.
  std::vector<IncidentRef> correlate(std::string_view tenant_id, std::string_view key) override {
    if (tenant_id.empty()) throw kIncidentErrors.invalid_argument("tenant_id required");
    if (key.empty()) throw kIncidentErrors.invalid_argument("key must be non-empty");
    return backend_->run_writer_task([&](Connection& db) {
      Statement query = step("correlate prepare", [&] {
        return db.prepare_uncached(
            "SELECT incident_id, severity, category, state, last_seen_at FROM "
            "fenralens_incident_records WHERE tenant_id = ?1 AND EXISTS ( SELECT 1 FROM "
            "json_each(correlation_keys) WHERE value = ?2 ) ORDER BY last_seen_at DESC");
      });
      step("correlate query", [&] { query.bind(1, tenant_id).bind(2, key); });
      std::vector<IncidentRef> refs;
      // Wrapped on each turn, since SQLite can fail on a later row as well as on the first.
      while (step("correlate row", [&] { return query.step(); })) {
        std::string id, severity, category, state, last_seen;
        // All the texts are copied out under the SQLite error context first; turning the words
        // into enums and the text into an instant follows outside it, as those steps raise errors
        // of their own.
        step("correlate row", [&] {
          id = query.column_text(0);
          severity = query.column_text(1);
          category = query.column_text(2);
          state = query.column_text(3);
          last_seen = query.column_text(4);
        });
        IncidentRef ref;
        ref.severity = stored_incident_severity(severity);
        ref.state = stored_incident_state(state);
        ref.last_seen_at = instant_of(last_seen);
        ref.incident_id = std::move(id);
        ref.category = std::move(category);
        refs.push_back(std::move(ref));
      }
      return refs;
    });
  }

  // Runs a rendered query and hands the decoded rows to incident_page together with the limit.
  IncidentListPage list_incidents(const IncidentFilter& filter,
                                  const std::optional<IncidentCursor>& cursor,
                                  std::int64_t limit) override {
    // Rendered before the writer task, so a filter, cursor or limit refused there never occupies
    // the writer. The text and its parameters come from one call and must be used as a pair.
    const IncidentListQuery q = render_incident_list(filter, cursor, limit, sql::Dialect::kSqlite);
    std::vector<Incident> rows = backend_->run_writer_task([&](Connection& db) {
      Statement statement =
          step("list_incidents prepare", [&] { return db.prepare_uncached(q.sql); });
      step("list_incidents query", [&] { bind_sqlite_params(statement, q.params); });
      std::vector<Incident> out;
      while (step("list_incidents row", [&] { return statement.step(); })) {
        // Decoded inside the task because the columns are readable only while the statement stands
        // on the row.
        out.push_back(decode_incident_row(statement));
      }
      return out;
    });
    return incident_page(std::move(rows), limit);
  }

 private:
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace

// Callers see the IncidentStore interface alone; the concrete class stays local to this file.
std::unique_ptr<IncidentStore> make_incident_store(std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<SqliteIncidentStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
