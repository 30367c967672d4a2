// The ticket store on SQLite. Every operation runs on the writer connection under its mutex, on
// the calling thread, from its first statement to its last row; statements are prepared at each
// call. Instants are stored as six-digit UTC text with "Z", so text order is time order for the
// listing's bounds, order and cursor.

#include <sqlite3.h>

#include <string>
#include <utility>

#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/lens/lens_columns.hpp"
#include "fenra/store/common/lens/ticket_sql.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/sql_params.hpp"
#include "fenra/store/tickets.hpp"
#include "lens_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using namespace lens;  // the record, its status words and the service error
using lens::detail::kTicketErrors;
namespace ld = lens::detail;

// A constraint violation naming a foreign key is a conflict, any other constraint violation an
// invalid argument, everything else a backend failure; "{context}: {sqlite error}".
LensServiceError classify_sqlite_error(const SqliteError& error, std::string_view context) {
  const std::string text = std::string(context) + ": " + error.what();
  // The mask reduces an extended code to its primary one. That no longer tells the kinds of
  // constraint apart, so the foreign-key case is found by SQLite's message text, "FOREIGN KEY
  // constraint failed".
  if ((error.code() & 0xff) == SQLITE_CONSTRAINT) {
    if (std::string_view(error.what()).find("FOREIGN KEY") != std::string_view::npos) {
      return kTicketErrors.conflict(text);
    }
    return kTicketErrors.invalid_argument(text);
  }
  return kTicketErrors.backend(text);
}

// Service errors thrown inside fn, such as those from decoding a row, are not SqliteError and pass
// through with their own "decode ..." text instead of gaining this context.
template <typename F>
decltype(auto) step(std::string_view context, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw classify_sqlite_error(error, context);
  }
}

using detail::RollbackGuard;

// Looks the column up by name, so the order of ld::kTicketColumns does not matter to decoding, but
// each name read below must appear in the result.
template <typename F>
auto column(const Statement& row, std::string_view name, F&& read) {
  return detail::sqlite_column(row, name, kTicketErrors, std::forward<F>(read));
}

std::string text_column(const Statement& row, std::string_view name) {
  return column(row, name, [&](int i) { return row.column_text(i); });
}
std::optional<std::string> optional_text_column(const Statement& row, std::string_view name) {
  return column(row, name, [&](int i) { return row.column_optional_text(i); });
}
std::optional<base::Instant> optional_instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ld::parse_datetime_text(*text, kTicketErrors);
}

// Reads the columns into locals first and parses the instants and the metadata afterwards, so a
// column that cannot be read is reported ahead of text that cannot be parsed. The status is the
// exception, parsed as soon as it is read.
Ticket decode_ticket_row(const Statement& row) {
  Ticket t;
  t.ticket_id = text_column(row, "ticket_id");
  t.sop = text_column(row, "sop");
  t.ticket_type = text_column(row, "ticket_type");
  const std::string status = text_column(row, "status");
  const auto parsed = lens::parse_ticket_status(status);
  // A status word the parser does not know fails the whole read; in a listing, one such row means
  // no tickets are returned.
  if (!parsed) throw kTicketErrors.backend("unknown status: " + status);
  t.status = *parsed;
  t.priority = column(row, "priority", [&](int i) {
    const std::int64_t value = row.column_int64(i);
    if (value < INT32_MIN || value > INT32_MAX) {
      // Thrown as a SqliteError so that column() catches it and adds "decode priority: ". A stored
      // 3000000000 ends here, where a bare cast would wrap it to -1294967296.
      throw SqliteError(SqliteError::Kind::kStep, SQLITE_RANGE,
                        "integer " + std::to_string(value) + " out of the 32-bit range");
    }
    return static_cast<std::int32_t>(value);
  });
  t.email = text_column(row, "email");
  t.user_identifier = optional_text_column(row, "user_identifier");
  const std::string submitted_at = text_column(row, "submitted_at");
  const auto deadline = optional_text_column(row, "deadline");
  const std::string last_updated = text_column(row, "last_updated");
  const auto completed_at = optional_text_column(row, "completed_at");
  const std::string metadata = text_column(row, "metadata");
  t.notes = optional_text_column(row, "notes");
  t.automated = column(row, "automated", [&](int i) { return row.column_int64(i) != 0; });
  t.correlation_id = optional_text_column(row, "correlation_id");
  t.agent_occurrence_id = text_column(row, "agent_occurrence_id");
  const std::string created_at = text_column(row, "created_at");
  t.submitted_at = ld::parse_datetime_text(submitted_at, kTicketErrors);
  t.deadline = optional_instant(deadline);
  t.last_updated = ld::parse_datetime_text(last_updated, kTicketErrors);
  t.completed_at = optional_instant(completed_at);
  t.metadata = ld::parse_json_text(metadata, kTicketErrors);
  t.created_at = ld::parse_datetime_text(created_at, kTicketErrors);
  return t;
}

// An instant that is not set stays empty; one that is set gets the same text form as the required
// instants, which the text comparisons of the listing depend on.
std::optional<std::string> optional_micros(const std::optional<base::Instant>& instant) {
  if (!instant) return std::nullopt;
  return store::micros_text(*instant);
}

void bind_params(Statement& statement, const std::vector<ld::SqlParam>& params) {
  bind_sqlite_params(statement, params);
}

// The update list leaves out submitted_at and created_at: writing an existing ticket again keeps
// the stored values of both, even though new ones are bound. The other columns are overwritten,
// and an empty optional does not preserve an old value. Placeholders ?1 to ?17 follow the column
// list, and the bind chain in write_ticket must keep that order.
constexpr std::string_view kUpsert =
    "INSERT INTO fenralens_tickets (ticket_id, sop, ticket_type, status, priority, email, "
    "user_identifier, submitted_at, deadline, last_updated, completed_at, metadata, notes, "
    "automated, correlation_id, agent_occurrence_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) ON CONFLICT(ticket_id) DO UPDATE SET "
    "sop = excluded.sop, ticket_type = excluded.ticket_type, status = excluded.status, "
    "priority = excluded.priority, email = excluded.email, user_identifier = "
    "excluded.user_identifier, deadline = excluded.deadline, last_updated = "
    "excluded.last_updated, completed_at = excluded.completed_at, metadata = excluded.metadata, "
    "notes = excluded.notes, automated = excluded.automated, correlation_id = "
    "excluded.correlation_id, agent_occurrence_id = excluded.agent_occurrence_id";

// Reads decode whole rows by column name. write_ticket and write_assignment each run in an
// explicit transaction closed by a RollbackGuard on early exit, while write_status is a single
// UPDATE that SQLite commits on its own.
class SqliteTicketStore final : public lens::TicketStore {
 public:
  explicit SqliteTicketStore(std::shared_ptr<SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  // Decoding happens inside the lambda because the row lasts only as long as the statement. An
  // unknown id gives an empty result, not an error.
  std::optional<Ticket> find_ticket(std::string_view ticket_id) override {
    return backend_->run_writer_task([&](Connection& db) -> std::optional<Ticket> {
      return step("get_ticket query", [&]() -> std::optional<Ticket> {
        Statement statement = db.prepare_uncached("SELECT " + std::string(ld::kTicketColumns) +
                                                  " FROM fenralens_tickets WHERE ticket_id = ?1");
        statement.bind(1, ticket_id);
        if (!statement.step()) return std::nullopt;
        return decode_ticket_row(statement);
      });
    });
  }

  // The texts are built before the writer task, so a failure to encode leaves no transaction
  // behind and the connection is not held meanwhile.
  void write_ticket(const Ticket& t) override {
    const std::string status(lens::ticket_status_word(t.status));
    const std::string submitted_at = store::micros_text(t.submitted_at);
    const auto deadline = optional_micros(t.deadline);
    const std::string last_updated = store::micros_text(t.last_updated);
    const auto completed_at = optional_micros(t.completed_at);
    const std::string metadata = ld::json_encode(t.metadata);
    const std::string created_at = store::micros_text(t.created_at);
    backend_->run_writer_task([&](Connection& db) {
      step("upsert_ticket begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      // Created once BEGIN has succeeded. After a COMMIT that worked, the guard finds no open
      // transaction and does nothing; if the insert or the COMMIT throws, it rolls back, so the
      // next operation on this connection can begin its own.
      RollbackGuard guard(db);
      // The statement lives inside this lambda, so it is gone before COMMIT runs.
      step("upsert_ticket insert", [&] {
        Statement statement = db.prepare_uncached(kUpsert);
        statement.bind(1, t.ticket_id)
            .bind(2, t.sop)
            .bind(3, t.ticket_type)
            .bind(4, status)
            .bind(5, std::int64_t{t.priority})
            .bind(6, t.email)
            .bind(7, t.user_identifier)
            .bind(8, submitted_at)
            .bind(9, deadline)
            .bind(10, last_updated)
            .bind(11, completed_at)
            .bind(12, metadata)
            .bind(13, t.notes)
            .bind(14, std::int64_t{t.automated ? 1 : 0})
            .bind(15, t.correlation_id)
            .bind(16, t.agent_occurrence_id)
            .bind(17, created_at);
        statement.run();
      });
      step("upsert_ticket commit", [&] { db.execute_batch("COMMIT"); });
    });
  }

  // Tells the code that builds the text for select_tickets which SQL dialect to write.
  sql::Dialect dialect() const override { return sql::Dialect::kSqlite; }

  // Runs SQL composed by the caller; params must match its placeholders, and its columns must
  // carry the names decode_ticket_row looks up. Preparing, binding and stepping have contexts of
  // their own, so an error shows which of them failed. The statement is declared outside the later
  // steps because all of them use it.
  std::vector<Ticket> select_tickets(const std::string& sql,
                                     const std::vector<sql::SqlParam>& params) override {
    return backend_->run_writer_task([&](Connection& db) {
      Statement statement = step("list_tickets prepare", [&] { return db.prepare_uncached(sql); });
      step("list_tickets query", [&] { bind_params(statement, params); });
      std::vector<Ticket> out;
      step("list_tickets row", [&] {
        while (statement.step()) out.push_back(decode_ticket_row(statement));
      });
      return out;
    });
  }

  bool write_assignment(std::string_view ticket_id, std::string_view user_identifier,
                        TicketStatus new_status) override {
    const std::string status(lens::ticket_status_word(new_status));
    // Taken before the task waits for the writer connection, so last_updated is the time of the
    // call and may lie slightly before the commit.
    const std::string now = store::micros_text(base::Instant::now());
    return backend_->run_writer_task([&](Connection& db) {
      // IMMEDIATE takes the write lock before the lookup, so another process cannot reassign the
      // ticket between the SELECT and the UPDATE that depends on it.
      step("assign_ticket begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      RollbackGuard guard(db);
      const auto current = step("assign_ticket lookup", [&] {
        Statement statement = db.prepare_uncached(
            "SELECT user_identifier FROM fenralens_tickets WHERE ticket_id = ?1");
        statement.bind(1, ticket_id);
        // Two levels keep two cases apart: an empty outer optional means there is no such ticket,
        // an empty inner one means the ticket exists but has no user.
        std::optional<std::optional<std::string>> found;
        if (statement.step()) found.emplace(statement.column_optional_text(0));
        return found;
      });
      bool changed = false;
      // For a call with "u1", a ticket with no user or with "u2" is updated. One that already has
      // "u1" skips the UPDATE and still reports true, so its status and last_updated stay as they
      // were even if new_status differs. A missing ticket skips both branches and reports false.
      if (current && *current != std::optional<std::string>(std::string(user_identifier))) {
        changed = step("assign_ticket update", [&] {
          Statement statement = db.prepare_uncached(
              "UPDATE fenralens_tickets SET user_identifier = ?1, status = ?2, last_updated = ?3 "
              "WHERE ticket_id = ?4");
          statement.bind(1, user_identifier).bind(2, status).bind(3, now).bind(4, ticket_id);
          statement.run();
          return db.changes() > 0;
        });
      } else if (current) {
        changed = true;  // already that user's: nothing to write
      }
      // Reached on all three outcomes; without it the guard would end the transaction with a
      // ROLLBACK and undo the update.
      step("assign_ticket commit", [&] { db.execute_batch("COMMIT"); });
      return changed;
    });
  }

  bool write_status(std::string_view ticket_id, TicketStatus new_status,
                    const std::optional<base::Instant>& completed_at,
                    const std::optional<std::string>& notes) override {
    // The text depends on which optional values are present, so it has to be rendered from the
    // same two flags that steer the binding below.
    const std::string sql = ld::render_update_status(
        completed_at.has_value(), notes.has_value(), ld::Dialect::kSqlite);
    const std::string now = store::micros_text(base::Instant::now());
    return backend_->run_writer_task([&](Connection& db) {
      return step("update_ticket_status exec", [&] {
        Statement statement = db.prepare_uncached(sql);
        statement.bind(1, ticket_id).bind(2, lens::ticket_status_word(new_status)).bind(3, now);
        // The optional values take the next free placeholders, completed_at before notes: with
        // both they are ?4 and ?5, with notes alone notes is ?4. The rendered SQL must number them
        // the same way.
        int next = 4;
        if (completed_at) statement.bind(next++, store::micros_text(*completed_at));
        if (notes) statement.bind(next++, *notes);
        statement.run();
        // SQLite counts the rows an UPDATE matched, even when the values are the same, so
        // repeating a status still gives true; false means no ticket has this id.
        return db.changes() > 0;
      });
    });
  }

 private:
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace

// The caller owns the store, and the store shares the backend, which therefore outlives it.
std::unique_ptr<lens::TicketStore> make_ticket_store(std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<SqliteTicketStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
