/*
 * Holds the incident rules that sit in front of the SQL: the words for states and severities, the
 * checks on records and transitions, and the paged list query. Parsing has two forms, one
 * returning nullopt for an unknown word and one throwing a backend error when the word came from
 * storage. For a listing, render_incident_list builds the SQL text and its parameters in step, and
 * incident_page then wraps the fetched rows and derives the cursor that the next call to
 * render_incident_list accepts. That cursor works only while both agree on the sort order.
 */
#include "fenra/store/incidents.hpp"

#include <array>
#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/uuid.hpp"

namespace fenra::store::incidents {

namespace {

// Indexed by the enumerator's value in both directions, so the order must follow IncidentState
// exactly; the severity table below depends on IncidentSeverity in the same way.
constexpr std::array<std::string_view, 5> kStateWords = {"open", "investigating", "resolved",
                                                         "closed", "recurring"};
constexpr std::array<std::string_view, 7> kSeverityWords = {"info", "warning", "error", "critical",
                                                            "low",  "medium",  "high"};

// Places the states on a line so that transitions can be compared as numbers. Open and Recurring
// share rank 0, so a recurring incident can move on just like a new one, yet neither of the two
// leads to the other.
int rank(IncidentState state) noexcept {
  switch (state) {
    case IncidentState::Open:
    case IncidentState::Recurring:
      return 0;
    case IncidentState::Investigating:
      return 1;
    case IncidentState::Resolved:
      return 2;
    case IncidentState::Closed:
      return 3;
  }
  return 0;
}

sql::SqlParam text_param(std::string text) {
  sql::SqlParam p;
  p.text = std::move(text);
  return p;
}

sql::SqlParam instant_param(base::Instant instant) {
  sql::SqlParam p;
  p.kind = sql::SqlParam::Kind::kInstant;
  p.instant = instant;
  return p;
}

}  // namespace

std::optional<IncidentState> parse_incident_state(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kStateWords.size(); ++i) {
    if (kStateWords[i] == word) return static_cast<IncidentState>(i);
  }
  return std::nullopt;
}

std::string_view incident_state_word(IncidentState state) noexcept {
  // Indexes without a bounds check, so the state must be one of the enumerators that the table
  // covers.
  return kStateWords[static_cast<std::size_t>(state)];
}

std::optional<IncidentSeverity> parse_incident_severity(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kSeverityWords.size(); ++i) {
    if (kSeverityWords[i] == word) return static_cast<IncidentSeverity>(i);
  }
  return std::nullopt;
}

std::string_view incident_severity_word(IncidentSeverity severity) noexcept {
  return kSeverityWords[static_cast<std::size_t>(severity)];
}

IncidentState stored_incident_state(const std::string& word) {
  const auto state = parse_incident_state(word);
  // A word read back from a row is not the caller's input, so an unknown one is a backend error
  // and not an invalid argument.
  if (!state) throw kIncidentErrors.backend("unknown state: " + word);
  return *state;
}

IncidentSeverity stored_incident_severity(const std::string& word) {
  const auto severity = parse_incident_severity(word);
  if (!severity) throw kIncidentErrors.backend("unknown severity: " + word);
  return *severity;
}

bool is_forward_transition(IncidentState current, IncidentState target) noexcept {
  // Strictly greater, so staying in place is refused while skipping ahead is allowed: Open to
  // Closed is 3 > 0, Resolved to Resolved is 2 > 2 and fails, and Resolved to Recurring is 0 > 2
  // and fails.
  return rank(target) > rank(current);
}

void validate_incident_record(const Incident& incident) {
  if (auto refusal = records::incident_record_refusal(incident)) {
    throw kIncidentErrors.invalid_argument(*refusal);
  }
}

void validate_correlation_keys(const std::vector<std::string>& keys) {
  Incident probe;
  // The filler gives the tenant, category and title some text, so that the whole-record check can
  // be reused to judge the keys alone.
  probe.tenant_id = probe.category = probe.title = "-";
  probe.correlation_keys = keys;
  validate_incident_record(probe);
}

void check_transition_notes(IncidentState target, const std::optional<std::string>& notes) {
  // Only the two ending states need notes. The test is for presence, so an optional that holds an
  // empty string counts as given.
  if ((target == IncidentState::Resolved || target == IncidentState::Closed) && !notes) {
    throw kIncidentErrors.invalid_argument("resolution_notes required for transition to " +
                                           std::string(records::incident_state_name(target)));
  }
}

void check_forward(IncidentState current, IncidentState target) {
  if (!is_forward_transition(current, target)) {
    throw kIncidentErrors.invalid_transition(
        std::string(records::incident_state_name(current)) + " \u2192 " +
        std::string(records::incident_state_name(target)) + " is not a legal forward transition");
  }
}

std::string parse_incident_uuid(std::string_view text) {
  std::string reason;
  std::optional<std::string> uuid = crypto::read_uuid_text(text, reason);
  // read_uuid_text explains a failure through reason, which is passed on in the error text.
  if (!uuid) throw kIncidentErrors.invalid_argument("incident_id parse: " + reason);
  return std::move(*uuid);
}

std::string correlation_keys_json(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    base::json::write_string(keys[i], out);
  }
  out += ']';
  return out;
}

// The reverse of correlation_keys_json, and all or nothing: one member that is not a string
// rejects the whole array, so a caller never gets a shortened list. An empty array gives an empty
// vector, which differs from nullopt.
std::optional<std::vector<std::string>> correlation_keys_of(const base::json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(value.as_array().size());
  for (const base::json::Value& member : value.as_array()) {
    if (!member.is_string()) return std::nullopt;
    keys.push_back(member.as_string());
  }
  return keys;
}

IncidentListQuery render_incident_list(const IncidentFilter& filter,
                                       const std::optional<IncidentCursor>& cursor,
                                       std::int64_t limit, sql::Dialect dialect) {
  // Comes first because each listing is bound to one tenant; without this check an empty id would
  // simply become a condition on an empty tenant.
  if (filter.tenant_id.empty()) {
    throw kIncidentErrors.invalid_argument("tenant_id required (no cross-tenant reads)");
  }
  if (limit < 1 || limit > kMaxIncidentPage) {
    throw kIncidentErrors.invalid_argument("limit must be in [1, 10000], got " +
                                           std::to_string(limit));
  }
  const bool pg = dialect == sql::Dialect::kPostgres;
  IncidentListQuery q;
  std::string where;
  // The next placeholder: "$n" on PostgreSQL, "?" on SQLite.
  const auto placeholder = [&] {
    return pg ? "$" + std::to_string(q.params.size()) : std::string("?");
  };
  // Pushes the value before asking for the placeholder, because the placeholder is numbered by the
  // size of params: the first condition makes the size 1 and so reads $1 on PostgreSQL.
  const auto condition = [&](std::string_view column_op, sql::SqlParam value) {
    q.params.push_back(std::move(value));
    if (!where.empty()) where += " AND ";
    where += std::string(column_op) + placeholder();
  };
  // Being unconditional, this leaves where non-empty, and the key and cursor fragments below rely
  // on that when they start with " AND " without checking.
  condition("tenant_id = ", text_param(filter.tenant_id));
  if (filter.state)
    condition("state = ", text_param(std::string(incident_state_word(*filter.state))));
  if (filter.severity) {
    condition("severity = ", text_param(std::string(incident_severity_word(*filter.severity))));
  }
  if (filter.category) condition("category = ", text_param(*filter.category));
  if (!filter.has_correlation_keys.empty()) {
    if (pg) {
      // Taken before the push, so it is the zero-based index of the empty parameter added next.
      // With tenant and state already bound it is 2, while the placeholder reads $3. It marks
      // where the key list belongs, as the pushed text itself carries no keys.
      q.keys_param = q.params.size();
      condition("correlation_keys ?& ", text_param({}));
    } else {
      // One EXISTS for each key, joined with AND, so a row must hold them all, as ?& demands on
      // PostgreSQL. The explicit number is the size after the push; SQLite numbers a later bare ?
      // one above the highest so far, so the two styles stay in step.
      for (const std::string& key : filter.has_correlation_keys) {
        q.params.push_back(text_param(key));
        where += " AND EXISTS (SELECT 1 FROM json_each(correlation_keys) WHERE value = ?" +
                 std::to_string(q.params.size()) + ")";
      }
    }
  }
  if (filter.first_seen_after)
    condition("first_seen_at >= ", instant_param(*filter.first_seen_after));
  if (filter.first_seen_before) {
    condition("first_seen_at <= ", instant_param(*filter.first_seen_before));
  }
  if (cursor) {
    if (cursor->version != kIncidentCursorVersion) {
      throw kIncidentErrors.invalid_argument("IncidentCursor version " + cursor->version +
                                             " unsupported");
    }
    // Parsed for both dialects so that a malformed id is refused before any SQL runs, though only
    // PostgreSQL binds the parsed form. The row comparison below is strict: it continues with
    // earlier times, or with smaller ids at the same time, and does not repeat the last row.
    const std::string last_id = parse_incident_uuid(cursor->last_id);
    q.params.push_back(instant_param(cursor->last_ts));
    const std::string ts = placeholder();
    q.params.push_back(text_param(pg ? last_id : cursor->last_id));
    where += " AND (first_seen_at, incident_id) < (" + ts + ", " + placeholder() + ")";
  }
  sql::SqlParam limit_param;
  limit_param.kind = sql::SqlParam::Kind::kInt64;
  limit_param.number = limit;
  // Pushed last, as the closing placeholder() call takes its number from the size at that moment.
  q.params.push_back(limit_param);
  // PostgreSQL hands the UUID over as its text; the order stays on the UUID value.
  q.sql = std::string(pg ? "SELECT incident_id::text AS incident_id, " : "SELECT incident_id, ") +
          "tenant_id, severity, category, title, description, correlation_keys, state, "
          "first_seen_at, last_seen_at, resolved_at, resolution_notes, occurrences, "
          "incident_type, source_component, handler_name, exception_type, stack_trace, "
          "filename, line_number, function_name, impact, urgency, detection_method FROM " +
          (pg ? "fenralens.incident_records" : "fenralens_incident_records") + " WHERE " + where +
          " ORDER BY first_seen_at DESC, " + (pg ? "incident_records.incident_id" : "incident_id") +
          " DESC LIMIT " + placeholder();
  return q;
}

IncidentListPage incident_page(std::vector<Incident> rows, std::int64_t limit) {
  IncidentListPage page;
  page.items = std::move(rows);
  // A full page may have more behind it, a short one cannot. With a limit of 50, 50 rows yield a
  // cursor and 49 do not; if exactly 50 exist, the next page comes back empty and without a
  // cursor.
  if (!page.items.empty() && static_cast<std::int64_t>(page.items.size()) == limit) {
    const Incident& last = page.items.back();
    page.next_cursor =
        IncidentCursor{std::string(kIncidentCursorVersion), last.first_seen_at, last.incident_id};
  }
  return page;
}

}  // namespace fenra::store::incidents
