// The task and thought stores on PostgreSQL: one pooled connection per call, taken in a single
// attempt ("pool: {}" when none can be had) and returned on every path; statements run in
// autocommit, except the claim, which is one transaction. The foreign keys are deferred, so a
// violation is reported when the statement's implicit transaction commits.

#include "fenra/store/tasks.hpp"

#include <exception>
#include <string>
#include <utility>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/tasks/task_rows.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/sql_params.hpp"
#include "fenra/store/postgres/task_stores.hpp"
#include "tasks/record_rows.hpp"

namespace fenra::store::tasks {

namespace {

using detail::Kind;
using store::postgres::PgConnection;
using store::postgres::PgError;
using store::postgres::PgParam;
using store::postgres::PgResult;
using store::postgres::records::at;
using store::postgres::records::classify_pg_error;
using store::postgres::records::decoded;
using store::postgres::records::ordered;
using store::postgres::records::PooledCall;

// Stores agent tasks and their thoughts, translating between table rows and the Task and Thought
// structs. Writes check their input and build an ordered parameter list before a connection is
// taken; reads pass each row through one decoder per type, which names the column that failed.
// Task writes read the row back, so the caller gets what the database holds and not an echo of its
// input. Two factories at the end hand the stores out behind their interfaces.
bool names_correlation_index(const PgError& error) {
  // Both tests are needed: 23505 covers a breach of any unique index, and the index name appears
  // only in the message text. A client-side failure has no SQLSTATE, so the comparison is false
  // for it. Renaming the index in the schema without changing this text would turn a correlation
  // clash back into a plain conflict error.
  return error.sqlstate() == "23505" &&
         std::string_view(error.what()).find("tasks_correlation_id_unique") !=
             std::string_view::npos;
}

// The status first, then the other columns by name.
Task decode_task_row(const PgResult& r, int row) {
  const auto s = detail::kTasks;
  Task task;
  const std::string status = decoded(s, "status", [&] { return r.text(row, "status"); });
  const auto parsed = parse_task_status(status);
  // There is no fallback status. One row with an unknown word therefore fails the whole call,
  // including a list_tasks page that holds other, readable rows.
  if (!parsed) throw detail::backend(s, "unknown status: " + status);
  task.status = *parsed;
  task.task_id = decoded(s, "task_id", [&] { return r.text(row, "task_id"); });
  task.channel_id = decoded(s, "channel_id", [&] { return r.text(row, "channel_id"); });
  task.description = decoded(s, "description", [&] { return r.text(row, "description"); });
  task.priority = decoded(s, "priority", [&] { return r.int32(row, "priority"); });
  task.created_at = decoded(s, "created_at", [&] { return r.instant(row, "created_at"); });
  task.updated_at = decoded(s, "updated_at", [&] { return r.instant(row, "updated_at"); });
  task.parent_task_id =
      decoded(s, "parent_task_id", [&] { return r.opt_text(row, "parent_task_id"); });
  // A jsonb column does not keep the key order it was given, so the keys are put in order again
  // after reading; a NULL column stays empty.
  task.context =
      decoded(s, "context_json", [&] { return ordered(r.opt_json(row, "context_json")); });
  task.outcome =
      decoded(s, "outcome_json", [&] { return ordered(r.opt_json(row, "outcome_json")); });
  task.retry_count = decoded(s, "retry_count", [&] { return r.int32(row, "retry_count"); });
  task.signed_by = decoded(s, "signed_by", [&] { return r.opt_text(row, "signed_by"); });
  task.signature = decoded(s, "signature", [&] { return r.opt_text(row, "signature"); });
  task.signed_at = decoded(s, "signed_at", [&] { return r.opt_instant(row, "signed_at"); });
  task.updated_info_available = decoded(s, "updated_info_available",
                                        [&] { return r.boolean(row, "updated_info_available"); });
  task.updated_info_content =
      decoded(s, "updated_info_content", [&] { return r.opt_text(row, "updated_info_content"); });
  task.agent_occurrence_id =
      decoded(s, "agent_occurrence_id", [&] { return r.text(row, "agent_occurrence_id"); });
  task.images = decoded(s, "images_json", [&] { return ordered(r.opt_json(row, "images_json")); });
  return task;
}

Thought decode_thought_row(const PgResult& r, int row) {
  // Works as decode_task_row does, with the status checked before the other columns: a row with
  // both an unknown status and an unreadable round_number is reported for its status.
  const auto s = detail::kThoughts;
  Thought thought;
  const std::string status = decoded(s, "status", [&] { return r.text(row, "status"); });
  const auto parsed = parse_thought_status(status);
  if (!parsed) throw detail::backend(s, "unknown status: " + status);
  thought.status = *parsed;
  thought.thought_type = decoded(s, "thought_type", [&] { return r.text(row, "thought_type"); });
  thought.thought_id = decoded(s, "thought_id", [&] { return r.text(row, "thought_id"); });
  thought.source_task_id =
      decoded(s, "source_task_id", [&] { return r.text(row, "source_task_id"); });
  // May be NULL here, whereas a task's channel_id is read as required text.
  thought.channel_id = decoded(s, "channel_id", [&] { return r.opt_text(row, "channel_id"); });
  thought.created_at = decoded(s, "created_at", [&] { return r.instant(row, "created_at"); });
  thought.updated_at = decoded(s, "updated_at", [&] { return r.instant(row, "updated_at"); });
  thought.round_number = decoded(s, "round_number", [&] { return r.int32(row, "round_number"); });
  thought.content = decoded(s, "content", [&] { return r.text(row, "content"); });
  thought.context =
      decoded(s, "context_json", [&] { return ordered(r.opt_json(row, "context_json")); });
  thought.thought_depth =
      decoded(s, "thought_depth", [&] { return r.int32(row, "thought_depth"); });
  thought.ponder_notes = decoded(s, "ponder_notes_json",
                                 [&] { return ordered(r.opt_json(row, "ponder_notes_json")); });
  thought.parent_thought_id =
      decoded(s, "parent_thought_id", [&] { return r.opt_text(row, "parent_thought_id"); });
  thought.final_action = decoded(s, "final_action_json",
                                 [&] { return ordered(r.opt_json(row, "final_action_json")); });
  thought.agent_occurrence_id =
      decoded(s, "agent_occurrence_id", [&] { return r.text(row, "agent_occurrence_id"); });
  return thought;
}

// Takes the values as they stand now, so call it after the last placeholder, the limit included,
// has been added to the statement.
std::vector<PgParam> params_of(const detail::RenderedSql& sql) {
  return postgres::pg_params(sql.params);
}

std::optional<std::string> json_param(std::string_view service,
                                      const std::optional<base::json::Value>& value) {
  // JSON travels as text; the ::jsonb cast beside each placeholder turns it into the column's type
  // on the server.
  return detail::json_text(service, value);
}

// Builds the 18 values for kTaskInsertHead. They are bound by position alone, so this order, the
// order of kTaskColumns and the casts in the VALUES list must change together: the sixth value,
// created_at, has to meet $6::timestamptz, and the eighteenth, images, $18::jsonb.
std::vector<PgParam> task_params(const Task& task) {
  const auto s = detail::kTasks;
  return {PgParam(task.task_id),
          PgParam(task.channel_id),
          PgParam(task.description),
          PgParam(as_sql_str(task.status)),
          PgParam(static_cast<std::int64_t>(task.priority)),
          at(task.created_at),
          at(task.updated_at),
          PgParam(task.parent_task_id),
          PgParam(json_param(s, task.context)),
          PgParam(json_param(s, task.outcome)),
          PgParam(static_cast<std::int64_t>(task.retry_count)),
          PgParam(task.signed_by),
          PgParam(task.signature),
          at(task.signed_at),
          PgParam(task.updated_info_available),
          PgParam(task.updated_info_content),
          PgParam(task.agent_occurrence_id),
          PgParam(json_param(s, task.images))};
}

// Ends right after the VALUES list so that each writer can add its own conflict rule: upsert_task
// overwrites the row, try_claim_shared_task leaves it alone.
const std::string kTaskInsertHead =
    "INSERT INTO fenralens.tasks (" + std::string(detail::kTaskColumns) +
    ") VALUES ($1, $2, $3, $4, $5, $6::timestamptz, $7::timestamptz, $8, $9::jsonb, $10::jsonb, "
    "$11, $12, $13, $14::timestamptz, $15, $16, $17, $18::jsonb)";
const std::string kTaskById =
    "SELECT " + std::string(detail::kTaskColumns) + " FROM fenralens.tasks WHERE task_id = $1";

// For readbacks, where the row has to exist. No row is possible after an autocommit upsert if
// another process deletes the task before the readback, and that is reported as a backend error.
// get_task does not use it, because an absent task is a normal answer there.
Task one_task(const PgResult& result, std::string_view context) {
  if (result.rows() != 1) {
    throw detail::backend(detail::kTasks, std::string(context) + ": expected one row, got " +
                                              std::to_string(result.rows()));
  }
  return decode_task_row(result, 0);
}

// Holds nothing but the shared backend, which it keeps alive. Each method takes its own connection
// after its input checks and gives it back on return or throw, so no session state carries over
// from one call to the next.
class PostgresTaskStore final : public TaskStore {
 public:
  explicit PostgresTaskStore(std::shared_ptr<store::postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  // Inserts the task or overwrites the one with the same id, and returns the row as stored. If a
  // different row already holds the correlation id, nothing is written: the outcome has stored set
  // to false and carries that existing task. A caller must therefore look at stored before
  // assuming that the returned task_id is its own.
  TaskUpsertOutcome upsert_task(const Task& task) override {
    refuse_invalid(task);
    const std::optional<std::string> correlation = task_correlation_id(task);
    const std::vector<PgParam> params = task_params(task);
    PooledCall call(*backend_, detail::kTasks);
    TaskUpsertOutcome outcome;
    try {
      // Goes to the raw connection because call.exec would already have turned the PgError into a
      // service error, and the check for the correlation index needs the original. The update
      // replaces every column except the key, created_at included.
      call.connection().exec(
          kTaskInsertHead +
              " ON CONFLICT (task_id) DO UPDATE SET channel_id = EXCLUDED.channel_id, created_at "
              "= EXCLUDED.created_at, description = EXCLUDED.description, status = "
              "EXCLUDED.status, priority = EXCLUDED.priority, updated_at = EXCLUDED.updated_at, "
              "parent_task_id = EXCLUDED.parent_task_id, context_json = EXCLUDED.context_json, "
              "outcome_json = EXCLUDED.outcome_json, retry_count = EXCLUDED.retry_count, "
              "signed_by = EXCLUDED.signed_by, signature = EXCLUDED.signature, signed_at = "
              "EXCLUDED.signed_at, updated_info_available = EXCLUDED.updated_info_available, "
              "updated_info_content = EXCLUDED.updated_info_content, agent_occurrence_id = "
              "EXCLUDED.agent_occurrence_id, images_json = EXCLUDED.images_json",
          params);
    } catch (const PgError& error) {
      // ON CONFLICT names task_id alone, so a clash on the correlation index still raises. Other
      // failures leave here with the usual classification.
      if (!names_correlation_index(error))
        throw classify_pg_error(detail::kTasks, error, "upsert_task");
      // Without a correlation id there is nothing to look the existing row up by, so this cannot
      // be answered as a duplicate.
      if (!correlation) {
        throw detail::backend(
            detail::kTasks,
            std::string("upsert_task: tasks_correlation_id_unique fired with no correlation_id: ") +
                error.what());
      }
      outcome.stored = false;
      // The connection can still be used after the failed insert because that ran in autocommit;
      // inside an open transaction PostgreSQL would refuse further statements. Say task A holds
      // correlation id c in one occurrence and B arrives with the same pair: B's insert fails,
      // this query finds A, and A is returned with stored false.
      outcome.task =
          one_task(call.exec("upsert_task correlation readback",
                             "SELECT " + std::string(detail::kTaskColumns) +
                                 " FROM fenralens.tasks WHERE agent_occurrence_id = $1 AND "
                                 "context_json->>'correlation_id' = $2",
                             {PgParam(task.agent_occurrence_id), PgParam(*correlation)}),
                   "upsert_task correlation readback");
      return outcome;
    }
    // A separate statement, so it can already show a later write by another process. It also shows
    // what storage changed, such as instants cut to microseconds.
    outcome.task = one_task(call.exec("upsert_task readback", kTaskById, {PgParam(task.task_id)}),
                            "upsert_task readback");
    return outcome;
  }

  std::optional<Task> get_task(std::string_view task_id) override {
    detail::require_id(detail::kTasks, "task_id", task_id);
    PooledCall call(*backend_, detail::kTasks);
    const PgResult result = call.exec("get_task", kTaskById, {PgParam(task_id)});
    // An unknown id is an empty result and not an error. More than one row cannot occur, since ON
    // CONFLICT (task_id) requires a unique index on that column.
    if (result.rows() == 0) return std::nullopt;
    return decode_task_row(result, 0);
  }

  TaskListPage list_tasks(const TaskFilter& filter, const std::optional<ListCursor>& cursor,
                          std::int64_t limit) override {
    detail::check_limit(detail::kTasks, limit);
    detail::RenderedSql sql =
        detail::render_task_listing(filter, cursor, detail::Dialect::kPostgres);
    // Added after the filter and cursor values, and before params_of collects them, so that the
    // LIMIT text and the parameter list agree.
    const std::string limit_at = sql.add_int64(limit);
    PooledCall call(*backend_, detail::kTasks);
    // The task_id in the ordering breaks ties between equal updated_at values. Without it such
    // rows could change places between two calls, and a cursor could skip or repeat them.
    const PgResult result = call.exec(
        "list_tasks",
        "SELECT " + std::string(detail::kTaskColumns) + " FROM fenralens.tasks WHERE " +
            detail::where_text(sql) + " ORDER BY updated_at DESC, task_id DESC LIMIT " + limit_at,
        params_of(sql));
    TaskListPage page;
    for (int row = 0; row < result.rows(); ++row)
      page.items.push_back(decode_task_row(result, row));
    // The lambda supplies the id, the tie-breaking part of the sort order; the thought listing
    // passes its own id in the same way.
    detail::set_next_cursor(page, limit, [](const Task& t) { return t.task_id; });
    return page;
  }

  // Sets the status whatever the previous one was and returns false when no task has the id.
  // Writing the status a task already has still returns true, because PostgreSQL counts matched
  // rows and not changed values.
  bool update_task_status(std::string_view task_id, TaskStatus status,
                          const std::optional<base::json::Value>& outcome) override {
    detail::require_id(detail::kTasks, "task_id", task_id);
    const auto outcome_text = json_param(detail::kTasks, outcome);
    PooledCall call(*backend_, detail::kTasks);
    // COALESCE keeps the stored outcome when $3 is NULL, so this call can replace an outcome but
    // not reset the column to NULL. The new updated_at comes from this process's clock and moves
    // the task within list_tasks, which sorts by it.
    const PgResult result = call.exec(
        "update_task_status",
        "UPDATE fenralens.tasks SET status = $1, updated_at = $2::timestamptz, outcome_json = "
        "COALESCE($3::jsonb, outcome_json) WHERE task_id = $4",
        {PgParam(as_sql_str(status)), at(base::Instant::now()), PgParam(outcome_text),
         PgParam(task_id)});
    return result.affected() > 0;
  }

  // Lets several processes offer the same task_id while just one creates it. Each caller gets the
  // row that is in the table, and inserted tells the creator from the rest. Unlike upsert_task, it
  // does not resolve a correlation clash: that comes back as a conflict error.
  ClaimResult try_claim_shared_task(const Task& task) override {
    refuse_invalid(task);
    const std::vector<PgParam> params = task_params(task);
    PooledCall call(*backend_, detail::kTasks);
    call.begin();
    ClaimResult result;
    try {
      // DO NOTHING makes RETURNING yield a row only for a real insert, so one row means this call
      // created the task and none means it was already there. A rival that inserts the same id
      // meanwhile waits for the first transaction to end before it gets its answer.
      result.inserted =
          call.exec("try_claim_shared_task insert",
                    kTaskInsertHead + " ON CONFLICT (task_id) DO NOTHING RETURNING task_id", params)
              .rows() == 1;
      // At PostgreSQL's default isolation level each statement takes a new snapshot, so the loser
      // of a race sees the row the winner has just committed.
      result.task =
          one_task(call.exec("try_claim_shared_task readback", kTaskById, {PgParam(task.task_id)}),
                   "try_claim_shared_task readback");
    } catch (...) {
      // Catches everything, decode failures included, because the connection must not return to
      // the pool with the transaction open; the next user's statements would run inside it.
      call.rollback_quietly();
      throw;
    }
    // The result is returned only once the commit has succeeded, so no caller is told it holds a
    // claim that was not kept.
    try {
      call.connection().exec("COMMIT");
    } catch (const PgError& error) {
      // After a refused COMMIT the transaction is normally over already, and PostgreSQL answers
      // the extra ROLLBACK with a mere warning.
      call.rollback_quietly();
      // The parent reference is checked at commit, so a parent that names no task is refused
      // here: a conflict, as on SQLite, not a backend fault.
      throw classify_pg_error(detail::kTasks, error, "commit");
    }
    return result;
  }

  bool delete_task(std::string_view task_id) override {
    detail::require_id(detail::kTasks, "task_id", task_id);
    PooledCall call(*backend_, detail::kTasks);
    // Returns false when no task had the id. If a foreign key refuses the deletion, the error
    // surfaces from this same call, as autocommit ends the transaction with the statement, and it
    // is classified as an FK conflict.
    return call.exec("delete_task", "DELETE FROM fenralens.tasks WHERE task_id = $1",
                     {PgParam(task_id)})
               .affected() > 0;
  }

 private:
  // Shared by both task writes and called first in each, so a refused task reaches neither the
  // parameter builder nor the pool.
  static void refuse_invalid(const Task& task) {
    if (const auto refusal = task_write_refusal(task)) {
      throw detail::invalid(detail::kTasks, *refusal);
    }
  }
  std::shared_ptr<store::postgres::PostgresBackend> backend_;
};

const std::string kThoughtById = "SELECT " + std::string(detail::kThoughtColumns) +
                                 " FROM fenralens.thoughts WHERE thought_id = $1";

// Follows the task store's pattern with less machinery: each method is a single autocommit
// statement, so there is no readback and no transaction to undo.
class PostgresThoughtStore final : public ThoughtStore {
 public:
  explicit PostgresThoughtStore(std::shared_ptr<store::postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  // Inserts the thought or overwrites the one with the same id. Nothing is returned, so a caller
  // that needs the stored form has to call get_thought.
  void upsert_thought(const Thought& thought) override {
    if (const auto refusal = thought_write_refusal(thought)) {
      throw detail::invalid(detail::kThoughts, *refusal);
    }
    const auto s = detail::kThoughts;
    // Fifteen values bound by position: they must stay in step with kThoughtColumns and the VALUES
    // list below, where for example the twelfth, ponder_notes, meets $12::jsonb.
    const std::vector<PgParam> params = {PgParam(thought.thought_id),
                                         PgParam(thought.source_task_id),
                                         PgParam(thought.channel_id),
                                         PgParam(thought.thought_type),
                                         PgParam(thought_status_word(thought.status)),
                                         at(thought.created_at),
                                         at(thought.updated_at),
                                         PgParam(static_cast<std::int64_t>(thought.round_number)),
                                         PgParam(thought.content),
                                         PgParam(json_param(s, thought.context)),
                                         PgParam(static_cast<std::int64_t>(thought.thought_depth)),
                                         PgParam(json_param(s, thought.ponder_notes)),
                                         PgParam(thought.parent_thought_id),
                                         PgParam(json_param(s, thought.final_action)),
                                         PgParam(thought.agent_occurrence_id)};
    PooledCall call(*backend_, s);
    // No constraint gets special treatment here, so the wrapper's classification is enough and the
    // raw connection is not needed.
    call.exec("upsert_thought",
              "INSERT INTO fenralens.thoughts (" + std::string(detail::kThoughtColumns) +
                  ") VALUES ($1, $2, $3, $4, $5, $6::timestamptz, $7::timestamptz, $8, $9, "
                  "$10::jsonb, $11, $12::jsonb, $13, $14::jsonb, $15) ON CONFLICT (thought_id) DO "
                  "UPDATE SET created_at = EXCLUDED.created_at, source_task_id = "
                  "EXCLUDED.source_task_id, channel_id = EXCLUDED.channel_id, thought_type = "
                  "EXCLUDED.thought_type, status = EXCLUDED.status, updated_at = "
                  "EXCLUDED.updated_at, round_number = EXCLUDED.round_number, content = "
                  "EXCLUDED.content, context_json = EXCLUDED.context_json, thought_depth = "
                  "EXCLUDED.thought_depth, ponder_notes_json = EXCLUDED.ponder_notes_json, "
                  "parent_thought_id = EXCLUDED.parent_thought_id, final_action_json = "
                  "EXCLUDED.final_action_json, agent_occurrence_id = EXCLUDED.agent_occurrence_id",
              params);
  }

  std::optional<Thought> get_thought(std::string_view thought_id) override {
    detail::require_id(detail::kThoughts, "thought_id", thought_id);
    PooledCall call(*backend_, detail::kThoughts);
    const PgResult result = call.exec("get_thought", kThoughtById, {PgParam(thought_id)});
    if (result.rows() == 0) return std::nullopt;
    return decode_thought_row(result, 0);
  }

  ThoughtListPage list_thoughts(const ThoughtFilter& filter,
                                const std::optional<ListCursor>& cursor,
                                std::int64_t limit) override {
    detail::check_limit(detail::kThoughts, limit);
    // Built like the task listing: filter and cursor first, then the limit, and only then the
    // parameter list. The thought_id in the ordering settles equal updated_at values.
    detail::RenderedSql sql =
        detail::render_thought_listing(filter, cursor, detail::Dialect::kPostgres);
    const std::string limit_at = sql.add_int64(limit);
    PooledCall call(*backend_, detail::kThoughts);
    const PgResult result =
        call.exec("list_thoughts",
                  "SELECT " + std::string(detail::kThoughtColumns) +
                      " FROM fenralens.thoughts WHERE " + detail::where_text(sql) +
                      " ORDER BY updated_at DESC, thought_id DESC LIMIT " + limit_at,
                  params_of(sql));
    ThoughtListPage page;
    for (int row = 0; row < result.rows(); ++row) {
      page.items.push_back(decode_thought_row(result, row));
    }
    detail::set_next_cursor(page, limit, [](const Thought& t) { return t.thought_id; });
    return page;
  }

  // Mirrors update_task_status: an absent final action leaves the stored one in place, and the
  // result says whether a thought with this id exists.
  bool update_thought_status(std::string_view thought_id, ThoughtStatus status,
                             const std::optional<base::json::Value>& final_action) override {
    detail::require_id(detail::kThoughts, "thought_id", thought_id);
    const auto final_text = json_param(detail::kThoughts, final_action);
    PooledCall call(*backend_, detail::kThoughts);
    const PgResult result = call.exec(
        "update_thought_status",
        "UPDATE fenralens.thoughts SET status = $1, updated_at = $2::timestamptz, "
        "final_action_json = COALESCE($3::jsonb, final_action_json) WHERE thought_id = $4",
        {PgParam(thought_status_word(status)), at(base::Instant::now()), PgParam(final_text),
         PgParam(thought_id)});
    return result.affected() > 0;
  }

  bool delete_thought(std::string_view thought_id) override {
    detail::require_id(detail::kThoughts, "thought_id", thought_id);
    PooledCall call(*backend_, detail::kThoughts);
    return call.exec("delete_thought", "DELETE FROM fenralens.thoughts WHERE thought_id = $1",
                     {PgParam(thought_id)})
               .affected() > 0;
  }

  // Fetches the descendants with one statement instead of one query per level, and keeps the rows
  // in the order the server returns them. A walk that finds no rows gives an empty vector and not
  // an error.
  std::vector<Thought> get_descendants(std::string_view thought_id) override {
    detail::require_id(detail::kThoughts, "thought_id", thought_id);
    // Built on the first call and then reused; C++ guarantees that concurrent first calls
    // initialise it once.
    static const std::string kWalk = detail::descendants_statement(detail::Dialect::kPostgres);
    PooledCall call(*backend_, detail::kThoughts);
    const PgResult result = call.exec("get_descendants", kWalk, {PgParam(thought_id)});
    std::vector<Thought> out;
    out.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) out.push_back(decode_thought_row(result, row));
    return out;
  }

 private:
  std::shared_ptr<store::postgres::PostgresBackend> backend_;
};

}  // namespace

}  // namespace fenra::store::tasks

namespace fenra::store::postgres {

// The concrete class sits in an unnamed namespace, so other translation units can create it only
// through this function. The store shares ownership of the backend, and the caller alone owns the
// store.
std::unique_ptr<tasks::TaskStore> make_task_store(std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<tasks::PostgresTaskStore>(std::move(backend));
}

std::unique_ptr<tasks::ThoughtStore> make_thought_store(std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<tasks::PostgresThoughtStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
