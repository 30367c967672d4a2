#pragma once

// The incident store over the node's SQL backend: fenralens_incident_records (SQLite) or
// fenralens.incident_records (PostgreSQL). The record, its vocabularies and its JSON form are
// the records library's (fenra/records/incident.hpp, fenra/codecs/incident.hpp); this header adds
// the transition request, the short reference correlation answers, the listing's filter, cursor
// and page, and IncidentStore, the four operations each relational backend offers.
//
// Every failure is a LensServiceError of the service "incident" (code tokens
// "incident_invalid_argument", "incident_invalid_transition", "incident_not_found",
// "incident_backend", "incident_internal"); argument refusals come before any statement and
// leave the table as it was.
//
// The two backends differ where their identifiers do: PostgreSQL keeps a UUID value (any text
// form names the row, ids come back lower-case hyphenated), SQLite keeps the text the caller
// gave (only that text names the row). The order of the transition's two argument checks
// differs too (the notes first on PostgreSQL, the id first on SQLite).
//
// Threads: plain values; a store is safe from any thread and every call blocks on its backend
// (SQLite: the writer connection under its mutex, writes in BEGIN IMMEDIATE; PostgreSQL: one
// pooled connection per call, the writes in a transaction that locks the row it reads).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/incident.hpp"
#include "fenra/store/common/sql_params.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store {
class Backend;
}

namespace fenra::store::incidents {

using lens::LensServiceError;
using records::Incident;
using records::IncidentSeverity;
using records::IncidentState;

inline const lens::ServiceErrors kIncidentErrors{"incident"};

// Exact lower-case words; anything else (other capitals, blanks, empty) is none.
std::optional<IncidentState> parse_incident_state(std::string_view word) noexcept;
std::string_view incident_state_word(IncidentState state) noexcept;
std::optional<IncidentSeverity> parse_incident_severity(std::string_view word) noexcept;
std::string_view incident_severity_word(IncidentSeverity severity) noexcept;

// A stored word: backend "unknown state: {word}" / "unknown severity: {word}" when it is none.
IncidentState stored_incident_state(const std::string& word);
IncidentSeverity stored_incident_severity(const std::string& word);

// The ladder: open and recurring 0, investigating 1, resolved 2, closed 3. A move is legal only
// to a strictly higher rung.
bool is_forward_transition(IncidentState current, IncidentState target) noexcept;

// The checks a report passes before the store looks for an incident to fold it into
// (records::incident_record_refusal), thrown as an invalid argument.
void validate_incident_record(const Incident& incident);
// At most 32 keys, then in order: no empty key, none above 256 bytes. Invalid argument.
void validate_correlation_keys(const std::vector<std::string>& keys);

// Invalid argument "resolution_notes required for transition to {Name}" when a resolving or
// closing move carries no notes (an empty text is notes).
void check_transition_notes(IncidentState target, const std::optional<std::string>& notes);
// Invalid transition "{Current} → {Target} is not a legal forward transition" unless legal.
void check_forward(IncidentState current, IncidentState target);

// The 36-character lower-case hyphenated form of any UUID text form; invalid argument
// "incident_id parse: {reason}".
std::string parse_incident_uuid(std::string_view text);

// The keys as the compact JSON array text both backends store.
std::string correlation_keys_json(const std::vector<std::string>& keys);
// A stored array of strings; none for any other JSON value.
std::optional<std::vector<std::string>> correlation_keys_of(const base::json::Value& value);

struct IncidentTransition {
  std::string incident_id;
  IncidentState new_state = IncidentState::Open;
  std::optional<std::string> resolution_notes;
};

struct IncidentRef {
  std::string incident_id;
  IncidentSeverity severity = IncidentSeverity::Info;
  std::string category;
  IncidentState state = IncidentState::Open;
  base::Instant last_seen_at;
};

struct IncidentFilter {
  std::string tenant_id;
  std::optional<IncidentState> state;
  std::optional<IncidentSeverity> severity;
  std::optional<std::string> category;
  std::optional<base::Instant> first_seen_after;   // inclusive
  std::optional<base::Instant> first_seen_before;  // inclusive
  std::vector<std::string> has_correlation_keys;   // every one present; empty: no condition
};

inline constexpr std::string_view kIncidentCursorVersion = "v1";
inline constexpr std::int64_t kMaxIncidentPage = 10000;

// The position after a page's last incident in the order first_seen_at, incident_id, both
// descending.
struct IncidentCursor {
  std::string version;
  base::Instant last_ts;
  std::string last_id;
};

struct IncidentListPage {
  std::vector<Incident> items;
  std::optional<IncidentCursor> next_cursor;  // only when the page was full
};

// The listing statement of one dialect with its parameters in placeholder order, after the
// tenant, limit and cursor checks. On PostgreSQL the key list binds as one text[] at
// `keys_param` (its members are the filter's keys).
struct IncidentListQuery {
  std::string sql;
  std::vector<sql::SqlParam> params;
  std::optional<std::size_t> keys_param;
};
IncidentListQuery render_incident_list(const IncidentFilter& filter,
                                       const std::optional<IncidentCursor>& cursor,
                                       std::int64_t limit, sql::Dialect dialect);
// The page of rows a listing read: a cursor when it holds exactly `limit` (at least one).
IncidentListPage incident_page(std::vector<Incident> rows, std::int64_t limit);

class IncidentStore {
 public:
  virtual ~IncidentStore() = default;

  // Folds the report into the newest open or investigating incident of its tenant and category
  // that shares a correlation key (occurrences + 1, last_seen_at now), else inserts it; the id
  // of the row that took the write.
  virtual std::string record_incident(const Incident& incident) = 0;
  virtual void transition_state(const IncidentTransition& transition) = 0;
  // Every incident of the tenant naming the key, whatever its state, newest last_seen_at first.
  virtual std::vector<IncidentRef> correlate(std::string_view tenant_id, std::string_view key) = 0;
  virtual IncidentListPage list_incidents(const IncidentFilter& filter,
                                          const std::optional<IncidentCursor>& cursor,
                                          std::int64_t limit) = 0;
};

// The store of the backend: SQLite or PostgreSQL; the memory store keeps no incidents (backend
// "this store keeps no incidents").
std::unique_ptr<IncidentStore> incident_store(std::shared_ptr<Backend> backend);

}  // namespace fenra::store::incidents
