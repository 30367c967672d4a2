// The incident store on PostgreSQL: one pooled connection per call. Recording and transitions
// run in a transaction that locks the row they read (FOR UPDATE), so reports folded into one
// incident each count once and two transitions of one incident take turns; correlation and
// listing are one statement each in autocommit. Identifiers are UUID values: any text form the
// parser accepts names the row, and ids come back lower-case hyphenated.

#include "fenra/store/incidents.hpp"

#include <string>
#include <utility>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/incident_store.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/sql_params.hpp"
#include "fenra/store/postgres/visibility.hpp"
#include "lens_rows.hpp"

namespace fenra::store::postgres {

namespace {

using namespace incidents;  // NOLINT: the record, its words and the service's errors

// A check violation is an invalid argument "{context} CHECK: {server text}", anything else
// (a unique violation and client-side failures included) a backend failure "{context}: {}".
LensServiceError classify(const PgError& error, std::string_view context) {
  const std::string op(context);
  // 23514 is PostgreSQL's check_violation: the server refused the values, so the caller is told
  // that its argument is at fault. The context tells which statement it was, as in
  // "record_incident insert CHECK: " and the server's text.
  if (error.sqlstate() == "23514") {
    return kIncidentErrors.invalid_argument(op + " CHECK: " + error.what());
  }
  return kIncidentErrors.backend(op + ": " + error.what());
}

// Statements inside a transaction go through here, so a failure leaves as a service error and
// unwinds past commit(), which makes the Transaction roll back.
PgResult run(PgConnection& db, std::string_view context, const std::string& text,
             const std::vector<PgParam>& params) {
  try {
    return db.exec(text, params);
  } catch (const PgError& error) {
    throw classify(error, context);
  }
}

// BEGIN on construction ("begin tx: {}"), COMMIT by commit() ("commit: {}"), ROLLBACK when
// left uncommitted (its own failure ignored: the pool drops a connection that lost its link).
class Transaction {
 public:
  // If BEGIN fails the constructor throws, the object never exists and its destructor doesn't run,
  // so no ROLLBACK is sent for a transaction that wasn't started.
  explicit Transaction(PgConnection& db) : db_(db) {
    try {
      db_.exec("BEGIN");
    } catch (const PgError& error) {
      throw kIncidentErrors.backend(std::string("begin tx: ") + error.what());
    }
  }
  // A copy would send a second ROLLBACK or COMMIT on the same connection.
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // This often runs while another exception is unwinding, where a second one leaving the
  // destructor would end the program; that is why PgError stops here.
  ~Transaction() {
    if (!open_) return;
    try {
      db_.exec("ROLLBACK");
    } catch (const PgError&) {
    }
  }
  void commit() {
    try {
      db_.exec("COMMIT");
    } catch (const PgError& error) {
      throw kIncidentErrors.backend(std::string("commit: ") + error.what());
    }
    // The flag is cleared after COMMIT has succeeded, so a failed COMMIT is still followed by a
    // ROLLBACK attempt.
    open_ = false;
  }

 private:
  // The connection must outlive the transaction. Callers declare the client before the
  // Transaction, so destruction in reverse order sends the ROLLBACK before the client is released.
  PgConnection& db_;
  bool open_ = true;
};

// Binds the incident service's error set to the shared column reader; decltype(auto) passes its
// return type on unchanged.
template <typename F>
decltype(auto) decoded(std::string_view column, F&& read) {
  return detail::pg_column(column, kIncidentErrors, std::forward<F>(read));
}

Incident decode_incident_row(const PgResult& r, int row) {
  Incident i;
  i.incident_id = decoded("incident_id", [&] { return r.text(row, "incident_id"); });
  // State and severity are stored as words, so each takes two steps: the column is read as text
  // and the word is then turned into its enumeration value.
  i.state = stored_incident_state(decoded("state", [&] { return r.text(row, "state"); }));
  i.severity =
      stored_incident_severity(decoded("severity", [&] { return r.text(row, "severity"); }));
  const base::json::Value keys =
      decoded("correlation_keys", [&] { return r.json(row, "correlation_keys"); });
  // Valid JSON isn't enough: a value that is an object or an array holding a number doesn't form a
  // key list, and the row is refused as a backend failure rather than shown without keys.
  auto parsed_keys = correlation_keys_of(keys);
  if (!parsed_keys) {
    throw kIncidentErrors.backend("correlation_keys JSONB decode: not an array of strings");
  }
  i.correlation_keys = std::move(*parsed_keys);
  i.tenant_id = decoded("tenant_id", [&] { return r.text(row, "tenant_id"); });
  i.category = decoded("category", [&] { return r.text(row, "category"); });
  i.title = decoded("title", [&] { return r.text(row, "title"); });
  i.description = decoded("description", [&] { return r.opt_text(row, "description"); });
  i.first_seen_at = decoded("first_seen_at", [&] { return r.instant(row, "first_seen_at"); });
  i.last_seen_at = decoded("last_seen_at", [&] { return r.instant(row, "last_seen_at"); });
  i.resolved_at = decoded("resolved_at", [&] { return r.opt_instant(row, "resolved_at"); });
  i.resolution_notes =
      decoded("resolution_notes", [&] { return r.opt_text(row, "resolution_notes"); });
  i.occurrences = decoded("occurrences", [&] { return r.int32(row, "occurrences"); });
  // The name is given once and used for both the read and the error. The line number is an
  // integer, so it can't use this helper.
  const auto opt_text = [&](std::string_view column) {
    return decoded(column, [&] { return r.opt_text(row, column); });
  };
  i.incident_type = opt_text("incident_type");
  i.source_component = opt_text("source_component");
  i.handler_name = opt_text("handler_name");
  i.exception_type = opt_text("exception_type");
  i.stack_trace = opt_text("stack_trace");
  i.filename = opt_text("filename");
  i.line_number = decoded("line_number", [&] { return r.opt_int32(row, "line_number"); });
  i.function_name = opt_text("function_name");
  i.impact = opt_text("impact");
  i.urgency = opt_text("urgency");
  i.detection_method = opt_text("detection_method");
  return i;
}

// The 23 columns match the parameter list in record_incident by position. resolved_at and
// resolution_notes aren't listed, so an insert doesn't write them even if the record carries them;
// transition_state sets them later.
constexpr std::string_view kInsert =
    "INSERT INTO fenralens.incident_records (incident_id, tenant_id, severity, category, title, "
    "description, correlation_keys, state, first_seen_at, last_seen_at, occurrences, "
    "persist_row_hash, incident_type, source_component, handler_name, exception_type, "
    "stack_trace, filename, line_number, function_name, impact, urgency, detection_method) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, "
    "$19, $20, $21, $22, $23)";

class PostgresIncidentStore final : public IncidentStore {
 public:
  explicit PostgresIncidentStore(std::shared_ptr<PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  // Either folds the report into an active incident that shares a key or inserts a new row. The
  // returned id is that of the row affected, so after a fold it can differ from the id the caller
  // passed in.
  std::string record_incident(const Incident& incident) override {
    validate_incident_record(incident);
    auto client = connection();
    Transaction tx(*client);
    std::optional<std::string> found;
    // Without keys there is nothing to match on, so such a report goes straight to the insert.
    if (!incident.correlation_keys.empty()) {
      // The ?| operator matches when at least one key is shared: stored keys a and b match an
      // incoming b and c. Resolved and closed incidents are left out, so a recurrence starts a new
      // record. Of several matches the one seen last is taken. If another transaction holds that
      // row, the lock waits and PostgreSQL checks the condition again, so an incident resolved
      // meanwhile isn't bumped.
      const PgResult probe =
          run(*client, "record_incident dedup probe",
              "SELECT incident_id::text AS incident_id FROM fenralens.incident_records WHERE "
              "tenant_id = $1 AND category = $2 AND state IN ('open', 'investigating') AND "
              "correlation_keys ?| $3 ORDER BY last_seen_at DESC LIMIT 1 FOR UPDATE",
              {PgParam(incident.tenant_id), PgParam(incident.category),
               text_array_param(incident.correlation_keys)});
      if (probe.rows() > 0) {
        try {
          found = probe.text(0, "incident_id");
        } catch (const base::Error& error) {
          throw kIncidentErrors.backend(std::string("decode dup id: ") + error.what());
        }
      }
    }
    std::string id;
    if (found) {
      // A fold adds exactly one, whatever count the report carries, and leaves the title, keys and
      // other columns as they were. NOW() is the server's time at the start of the transaction, so
      // the report's own last_seen_at isn't used.
      run(*client, "record_incident dedup bump",
          "UPDATE fenralens.incident_records SET occurrences = occurrences + 1, last_seen_at = "
          "NOW() WHERE incident_id = $1",
          {PgParam(*found)});
      id = std::move(*found);
    } else {
      // The parsed form is used for the key, for persist_row_hash and for the return value, so the
      // caller gets the id as written to the row.
      id = parse_incident_uuid(incident.incident_id);
      // The count is raised to at least one, since the report itself is an occurrence: 0 becomes 1
      // and 5 stays 5. A missing line number is bound as null.
      run(*client, "record_incident insert", std::string(kInsert),
          {PgParam(id),
           PgParam(incident.tenant_id),
           PgParam(incident_severity_word(incident.severity)),
           PgParam(incident.category),
           PgParam(incident.title),
           PgParam(incident.description),
           PgParam(correlation_keys_json(incident.correlation_keys)),
           PgParam(incident_state_word(incident.state)),
           PgParam(incident.first_seen_at),
           PgParam(incident.last_seen_at),
           PgParam(int{std::max(incident.occurrences, 1)}),
           PgParam(id),
           PgParam(incident.incident_type),
           PgParam(incident.source_component),
           PgParam(incident.handler_name),
           PgParam(incident.exception_type),
           PgParam(incident.stack_trace),
           PgParam(incident.filename),
           incident.line_number ? PgParam(int{*incident.line_number}) : PgParam(std::nullopt),
           PgParam(incident.function_name),
           PgParam(incident.impact),
           PgParam(incident.urgency),
           PgParam(incident.detection_method)});
    }
    // Committing before the return means a caller holding an id knows its row is stored; a failed
    // commit throws instead.
    tx.commit();
    return id;
  }

  void transition_state(const IncidentTransition& t) override {
    // Notes and id are checked before a connection is taken, so a malformed request costs no
    // database work.
    check_transition_notes(t.new_state, t.resolution_notes);
    const std::string id = parse_incident_uuid(t.incident_id);
    auto client = connection();
    Transaction tx(*client);
    // The lock is held until commit or rollback. A second transition of the same incident waits
    // here and then reads the state the first one committed, so check_forward never judges a state
    // that is already out of date.
    const PgResult read =
        run(*client, "transition_state read",
            "SELECT state FROM fenralens.incident_records WHERE incident_id = $1 FOR UPDATE",
            {PgParam(id)});
    // The exceptions from here on leave through the Transaction, which rolls back and so releases
    // the row lock.
    if (read.rows() == 0) throw kIncidentErrors.not_found("incident_id " + id);
    std::string stored;
    try {
      stored = read.text(0, "state");
    } catch (const base::Error& error) {
      throw kIncidentErrors.backend(std::string("decode current state: ") + error.what());
    }
    const auto current = parse_incident_state(stored);
    if (!current) throw kIncidentErrors.backend("unknown current state: " + stored);
    // This has to stand between the locked read and the update, because the UPDATE statements
    // below match on the id alone and don't test the old state.
    check_forward(*current, t.new_state);
    // The clock is read after the lock is held, so time spent waiting for another transition isn't
    // hidden in an earlier timestamp.
    const base::Instant now = base::Instant::now();
    const std::string word(incident_state_word(t.new_state));
    switch (t.new_state) {
      case IncidentState::Investigating:
        run(*client, "transition_state to investigating",
            "UPDATE fenralens.incident_records SET state = $1, last_seen_at = $2 WHERE "
            "incident_id = $3",
            {PgParam(word), PgParam(now), PgParam(id)});
        break;
      case IncidentState::Resolved:
        // $2 is used twice, so resolved_at and last_seen_at are the same instant. Both resolution
        // columns are overwritten here, unlike in the closing step.
        run(*client, "transition_state to resolved",
            "UPDATE fenralens.incident_records SET state = $1, resolved_at = $2, "
            "resolution_notes = $3, last_seen_at = $2 WHERE incident_id = $4",
            {PgParam(word), PgParam(now), PgParam(t.resolution_notes), PgParam(id)});
        break;
      default:  // closed: the only other rung above every state a row can hold
        // The two COALESCE calls favour opposite sides. The stored resolved_at wins, so an
        // incident resolved at 10:00 and closed at 12:00 keeps 10:00, while one closed directly
        // gets the closing time. For notes the new text wins, and the stored one stays when none
        // is given.
        run(*client, "transition_state to closed",
            "UPDATE fenralens.incident_records SET state = $1, resolved_at = "
            "COALESCE(resolved_at, $2), resolution_notes = COALESCE($3, resolution_notes), "
            "last_seen_at = $2 WHERE incident_id = $4",
            {PgParam(word), PgParam(now), PgParam(t.resolution_notes), PgParam(id)});
        break;
    }
    tx.commit();
  }

  std::vector<IncidentRef> correlate(std::string_view tenant_id, std::string_view key) override {
    if (tenant_id.empty()) throw kIncidentErrors.invalid_argument("tenant_id required");
    if (key.empty()) throw kIncidentErrors.invalid_argument("key must be non-empty");
    auto client = connection();
    // The ? operator tests whether the key is an element of the stored array, as a whole string
    // and not as a part of one. There is no filter on state and no limit, so resolved and closed
    // incidents are returned too, newest first.
    const PgResult r =
        run(*client, "correlate",
            "SELECT incident_id::text AS incident_id, severity, category, state, last_seen_at "
            "FROM fenralens.incident_records WHERE tenant_id = $1 AND correlation_keys ? $2 "
            "ORDER BY last_seen_at DESC",
            {PgParam(tenant_id), PgParam(key)});
    std::vector<IncidentRef> refs;
    refs.reserve(static_cast<std::size_t>(r.rows()));
    for (int row = 0; row < r.rows(); ++row) {
      IncidentRef ref;
      ref.incident_id = decoded("incident_id", [&] { return r.text(row, "incident_id"); });
      ref.severity =
          stored_incident_severity(decoded("severity", [&] { return r.text(row, "severity"); }));
      ref.state = stored_incident_state(decoded("state", [&] { return r.text(row, "state"); }));
      ref.category = decoded("category", [&] { return r.text(row, "category"); });
      ref.last_seen_at = decoded("last_seen_at", [&] { return r.instant(row, "last_seen_at"); });
      refs.push_back(std::move(ref));
    }
    return refs;
  }

  IncidentListPage list_incidents(const IncidentFilter& filter,
                                  const std::optional<IncidentCursor>& cursor,
                                  std::int64_t limit) override {
    const IncidentListQuery q =
        render_incident_list(filter, cursor, limit, sql::Dialect::kPostgres);
    std::vector<PgParam> params = pg_params(q.params);
    // keys_param is the zero-based index of the slot that needs a text array, which the generic
    // conversion doesn't build. It must be replaced before the statement runs; without a key
    // filter the parameters stay as converted.
    if (q.keys_param) params[*q.keys_param] = text_array_param(filter.has_correlation_keys);
    auto client = connection();
    const PgResult r = run(*client, "list_incidents", q.sql, params);
    std::vector<Incident> rows;
    rows.reserve(static_cast<std::size_t>(r.rows()));
    for (int row = 0; row < r.rows(); ++row) rows.push_back(decode_incident_row(r, row));
    // Every fetched row is decoded and handed over together with the limit, and incident_page
    // makes the page from them.
    return incident_page(std::move(rows), limit);
  }

 private:
  // Gives a pool failure the service's own error type with the prefix "pool: ", so callers of the
  // store needn't know StoreError.
  PgPool::Client connection() {
    try {
      return backend_->client();
    } catch (const store::StoreError& error) {
      throw kIncidentErrors.backend(std::string("pool: ") + error.what());
    }
  }

  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

// The store shares ownership of the backend, so the pool stays usable for as long as the returned
// object lives.
std::unique_ptr<IncidentStore> make_incident_store(std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<PostgresIncidentStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
