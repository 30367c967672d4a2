// The ticket store on PostgreSQL: one pooled connection per call, every statement in autocommit,
// every caller value a bound parameter. The assignment's lookup and update are two statements
// on one connection with no transaction around them.

#include <string>
#include <utility>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/lens/lens_columns.hpp"
#include "fenra/store/common/lens/ticket_sql.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/sql_params.hpp"
#include "fenra/store/tickets.hpp"
#include "lens_rows.hpp"

namespace fenra::store::postgres {

namespace {

using namespace lens;  // the record, its status words and the service error
using lens::detail::kTicketErrors;
namespace ld = lens::detail;

// foreign_key_violation and unique_violation are conflicts, check_violation an invalid
// argument, anything else (client-side failures included) a backend failure.
LensServiceError classify_pg_error(const PgError& error, std::string_view context) {
  // A client-side failure matches none of the three SQLSTATE codes and so reaches the last return.
  // The context leads the message, so a foreign key failure in upsert_ticket reads "upsert_ticket
  // FK: " and then the server's text.
  const std::string op(context);
  const auto& state = error.sqlstate();
  if (state == "23503") return kTicketErrors.conflict(op + " FK: " + error.what());
  if (state == "23505") return kTicketErrors.conflict(op + " UNIQUE: " + error.what());
  if (state == "23514") return kTicketErrors.invalid_argument(op + " CHECK: " + error.what());
  return kTicketErrors.backend(op + ": " + error.what());
}

// Hands one column read to pg_column together with the column's name and the ticket error family,
// so every field of decode_ticket_row goes through the same failure handling. decltype(auto) keeps
// whatever type pg_column returns.
template <typename F>
decltype(auto) decoded(std::string_view column, F&& read) {
  return detail::pg_column(column, kTicketErrors, std::forward<F>(read));
}

// Columns are fetched by name, so their order in the SELECT does not matter, but every name read
// here must be in the result. Columns read with opt_text or opt_instant may be NULL and leave the
// field empty.
Ticket decode_ticket_row(const PgResult& r, int row) {
  Ticket t;
  const std::string status = decoded("status", [&] { return r.text(row, "status"); });
  // A status word the parser does not know fails the whole row as a backend error; no default
  // status is substituted.
  const auto parsed = lens::parse_ticket_status(status);
  if (!parsed) throw kTicketErrors.backend("unknown status: " + status);
  t.status = *parsed;
  t.ticket_id = decoded("ticket_id", [&] { return r.text(row, "ticket_id"); });
  t.sop = decoded("sop", [&] { return r.text(row, "sop"); });
  t.ticket_type = decoded("ticket_type", [&] { return r.text(row, "ticket_type"); });
  t.priority = decoded("priority", [&] { return r.int32(row, "priority"); });
  t.email = decoded("email", [&] { return r.text(row, "email"); });
  t.user_identifier =
      decoded("user_identifier", [&] { return r.opt_text(row, "user_identifier"); });
  t.submitted_at = decoded("submitted_at", [&] { return r.instant(row, "submitted_at"); });
  t.deadline = decoded("deadline", [&] { return r.opt_instant(row, "deadline"); });
  t.last_updated = decoded("last_updated", [&] { return r.instant(row, "last_updated"); });
  t.completed_at = decoded("completed_at", [&] { return r.opt_instant(row, "completed_at"); });
  // order_keys changes the parsed value in place before it is returned. It runs inside the
  // callback, so a failure in it takes the same path as a failure to read the column.
  t.metadata = decoded("metadata", [&] {
    base::json::Value value = r.json(row, "metadata");
    codecs::detail::order_keys(value);
    return value;
  });
  t.notes = decoded("notes", [&] { return r.opt_text(row, "notes"); });
  t.automated = decoded("automated", [&] { return r.boolean(row, "automated"); });
  t.correlation_id = decoded("correlation_id", [&] { return r.opt_text(row, "correlation_id"); });
  t.agent_occurrence_id =
      decoded("agent_occurrence_id", [&] { return r.text(row, "agent_occurrence_id"); });
  t.created_at = decoded("created_at", [&] { return r.instant(row, "created_at"); });
  return t;
}

std::vector<PgParam> params_of(const std::vector<ld::SqlParam>& params) {
  return pg_params(params);
}

// The positions $1 to $17 must match the parameter list in write_ticket one for one. The SET list
// leaves out submitted_at and created_at, so on a conflict the stored row keeps its own two
// instants while the other non-key columns are replaced. EXCLUDED carries NULLs as well: writing a
// ticket without notes clears the notes stored earlier.
constexpr std::string_view kUpsert =
    "INSERT INTO fenralens.tickets (ticket_id, sop, ticket_type, status, priority, email, "
    "user_identifier, submitted_at, deadline, last_updated, completed_at, metadata, notes, "
    "automated, correlation_id, agent_occurrence_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17) ON CONFLICT (ticket_id) DO UPDATE SET "
    "sop = EXCLUDED.sop, ticket_type = EXCLUDED.ticket_type, status = EXCLUDED.status, "
    "priority = EXCLUDED.priority, email = EXCLUDED.email, user_identifier = "
    "EXCLUDED.user_identifier, deadline = EXCLUDED.deadline, last_updated = "
    "EXCLUDED.last_updated, completed_at = EXCLUDED.completed_at, metadata = EXCLUDED.metadata, "
    "notes = EXCLUDED.notes, automated = EXCLUDED.automated, correlation_id = "
    "EXCLUDED.correlation_id, agent_occurrence_id = EXCLUDED.agent_occurrence_id";

// The backend pointer is the only state. Each operation takes its own client into a local
// variable, and its statements go through run, so callers see ticket errors in place of PgError.
class PostgresTicketStore final : public lens::TicketStore {
 public:
  explicit PostgresTicketStore(std::shared_ptr<PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  std::optional<Ticket> find_ticket(std::string_view ticket_id) override {
    auto client = connection();
    const PgResult result = run(client, "get_ticket",
                                "SELECT " + std::string(ld::kTicketColumns) +
                                    " FROM fenralens.tickets WHERE ticket_id = $1",
                                {PgParam(ticket_id)});
    // An unknown id is an ordinary empty answer, not an error. ticket_id is the upsert's conflict
    // target and therefore unique, so row 0 is the only row there can be.
    if (result.rows() == 0) return std::nullopt;
    return decode_ticket_row(result, 0);
  }

  void write_ticket(const Ticket& t) override {
    // Position in this list decides the column: the fourth entry is $4, the status word. Adding a
    // column means changing kUpsert's column list, its placeholders and this list together, and
    // the decoder as well.
    const std::vector<PgParam> params = {
        PgParam(t.ticket_id),       PgParam(t.sop),
        PgParam(t.ticket_type),     PgParam(lens::ticket_status_word(t.status)),
        PgParam(int{t.priority}),   PgParam(t.email),
        PgParam(t.user_identifier), PgParam(t.submitted_at),
        PgParam(t.deadline),        PgParam(t.last_updated),
        PgParam(t.completed_at),    PgParam(ld::json_encode(t.metadata)),
        PgParam(t.notes),           PgParam(t.automated),
        PgParam(t.correlation_id),  PgParam(t.agent_occurrence_id),
        PgParam(t.created_at)};
    auto client = connection();
    // The result is dropped, so the caller does not learn whether the row was inserted or updated.
    run(client, "upsert_ticket", std::string(kUpsert), params);
  }

  sql::Dialect dialect() const override { return sql::Dialect::kPostgres; }

  // Runs the caller's SQL text as it stands, with the parameters converted to PgParam. The
  // statement must select every column that decode_ticket_row reads. One row that cannot be
  // decoded fails the whole call, and no partial list is returned.
  std::vector<Ticket> select_tickets(const std::string& sql,
                                     const std::vector<sql::SqlParam>& params) override {
    auto client = connection();
    const PgResult result = run(client, "list_tickets", sql, params_of(params));
    std::vector<Ticket> out;
    for (int row = 0; row < result.rows(); ++row) out.push_back(decode_ticket_row(result, row));
    return out;
  }

  bool write_assignment(std::string_view ticket_id, std::string_view user_identifier,
                        TicketStatus status) override {
    // Taken before the connection is requested, so last_updated shows when the call began, not
    // when a pooled connection became free.
    const base::Instant now = base::Instant::now();
    auto client = connection();
    const PgResult current = run(
        client, "assign_ticket lookup",
        "SELECT user_identifier FROM fenralens.tickets WHERE ticket_id = $1", {PgParam(ticket_id)});
    // False means there is no such ticket, which the lookup can tell apart from a ticket that has
    // no holder yet.
    if (current.rows() == 0) return false;
    const auto holder =
        decoded("user_identifier", [&] { return current.opt_text(0, "user_identifier"); });
    // Assigning a ticket to its present holder succeeds without a write, so status and
    // last_updated stay as stored even when the status passed in differs. A ticket with no holder
    // or another holder goes on to the update, which replaces the holder.
    if (holder && *holder == user_identifier) return true;
    const PgResult updated = run(client, "assign_ticket update",
                                 "UPDATE fenralens.tickets SET user_identifier = $1, status = $2, "
                                 "last_updated = $3 WHERE ticket_id = $4",
                                 {PgParam(user_identifier), PgParam(lens::ticket_status_word(status)),
                                  PgParam(now), PgParam(ticket_id)});
    // Zero rows here means the ticket vanished between the lookup and the update; the caller gets
    // the same false as for an unknown id.
    return updated.affected() > 0;
  }

  bool write_status(std::string_view ticket_id, TicketStatus new_status,
                    const std::optional<base::Instant>& completed_at,
                    const std::optional<std::string>& notes) override {
    // The first three positions are fixed: id, status word, current instant. The optional values
    // follow with completed_at before notes, so notes is $5 when both are given and $4 when it
    // comes alone.
    std::vector<PgParam> params = {PgParam(ticket_id), PgParam(lens::ticket_status_word(new_status)),
                                   PgParam(base::Instant::now())};
    if (completed_at) params.emplace_back(*completed_at);
    if (notes) params.emplace_back(*notes);
    auto client = connection();
    // The two flags tell the renderer which optional values were appended above. They must agree
    // with the parameter list, or the placeholders and values no longer line up.
    const PgResult result =
        run(client, "update_ticket_status",
            ld::render_update_status(completed_at.has_value(), notes.has_value(),
                                         ld::Dialect::kPostgres),
            params);
    return result.affected() > 0;
  }

 private:
  // Turns a pool failure into a ticket backend error, so callers handle one error type whether the
  // connection or the statement failed.
  PgPool::Client connection() {
    try {
      return backend_->client();
    } catch (const store::StoreError& error) {
      throw kTicketErrors.backend(std::string("pool: ") + error.what());
    }
  }

  // The context only labels the error text, which is how the lookup and the update of an
  // assignment can be told apart. Exceptions other than PgError pass through unchanged.
  static PgResult run(PgPool::Client& client, std::string_view context,
                      const std::string& text, const std::vector<PgParam>& params) {
    try {
      return client->exec(text, params);
    } catch (const PgError& error) {
      throw classify_pg_error(error, context);
    }
  }

  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

std::unique_ptr<lens::TicketStore> make_ticket_store(std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<PostgresTicketStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
