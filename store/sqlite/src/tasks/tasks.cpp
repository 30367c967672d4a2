// The task and thought stores on SQLite. Every call runs on the writer connection under its
// mutex from its first statement to its last (reads included: they never use the reader pool),
// and every write that must be atomic runs between "BEGIN IMMEDIATE" and "COMMIT", with a
// "ROLLBACK" (its own failure ignored) whenever a step fails inside the transaction.
// Timestamps are six-digit UTC text, so text order is time order; JSON columns are compact
// text with members by name.

#include "fenra/store/tasks.hpp"

#include <sqlite3.h>

#include <exception>
#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/tasks/task_rows.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql_params.hpp"
#include "fenra/store/sqlite/task_stores.hpp"
#include "tasks/record_rows.hpp"

namespace fenra::store::tasks {

namespace {

using detail::Kind;
using store::sqlite::Connection;
using store::sqlite::SqliteError;
using store::sqlite::Statement;
using store::sqlite::records::classify_sqlite_error;
using store::sqlite::records::rollback_quietly;
using store::sqlite::records::RowReader;
using store::sqlite::records::step;

// The upsert's clash with another task of the occurrence holding the same correlation id:
// SQLite names the expression index in its UNIQUE failure text.
bool is_correlation_unique_violation(const SqliteError& error) {
  // The full extended code is compared, not the low byte that classify_sqlite_error uses:
  // SQLITE_CONSTRAINT_UNIQUE is 2067, while a primary-key clash is 1555, and both reduce to 19.
  // The index name then sets this clash apart from other UNIQUE failures.
  return error.code() == SQLITE_CONSTRAINT_UNIQUE &&
         std::string_view(error.what()).find("tasks_correlation_id_unique") !=
             std::string_view::npos;
}

// The indices are positions in kTaskColumns, so a change to that list must be followed here and in
// TaskValues::bind. Most columns are read raw first and the timestamps and JSON converted at the
// end; for a row with several bad values this order decides which error is reported.
Task decode_task_row(const Statement& row) {
  const RowReader r(detail::kTasks, row);
  Task task;
  task.task_id = r.text(0, "task_id");
  task.channel_id = r.text(1, "channel_id");
  task.description = r.text(2, "description");
  const std::string status = r.text(3, "status");
  const auto parsed = parse_task_status(status);
  // A status word the parser does not know fails the row rather than falling back to a default.
  // The error is already the service's own, so an enclosing step passes it on without adding its
  // context.
  if (!parsed) throw detail::backend(detail::kTasks, "unknown status: " + status);
  task.status = *parsed;
  task.priority = r.int32(4, "priority");
  const std::string created_at = r.text(5, "created_at");
  const std::string updated_at = r.text(6, "updated_at");
  task.parent_task_id = r.opt_text(7, "parent_task_id");
  const auto context = r.opt_text(8, "context_json");
  const auto outcome = r.opt_text(9, "outcome_json");
  task.retry_count = r.int32(10, "retry_count");
  task.signed_by = r.opt_text(11, "signed_by");
  task.signature = r.opt_text(12, "signature");
  // This instant is converted at once, before created_at and updated_at; NULL leaves the field
  // empty.
  if (const auto signed_at = r.opt_text(13, "signed_at")) task.signed_at = r.instant(*signed_at);
  task.updated_info_available = r.boolean(14, "updated_info_available");
  task.updated_info_content = r.opt_text(15, "updated_info_content");
  task.agent_occurrence_id = r.text(16, "agent_occurrence_id");
  const auto images = r.opt_text(17, "images_json");
  task.created_at = r.instant(created_at);
  task.updated_at = r.instant(updated_at);
  task.context = r.json(context);
  task.outcome = r.json(outcome);
  task.images = r.json(images);
  return task;
}

// Works like decode_task_row over kThoughtColumns. Here channel_id may be NULL, whereas a task row
// with a NULL channel_id is refused.
Thought decode_thought_row(const Statement& row) {
  const RowReader r(detail::kThoughts, row);
  Thought thought;
  thought.thought_id = r.text(0, "thought_id");
  thought.source_task_id = r.text(1, "source_task_id");
  thought.channel_id = r.opt_text(2, "channel_id");
  thought.thought_type = r.text(3, "thought_type");
  const std::string status = r.text(4, "status");
  const auto parsed = parse_thought_status(status);
  if (!parsed) throw detail::backend(detail::kThoughts, "unknown status: " + status);
  thought.status = *parsed;
  const std::string created_at = r.text(5, "created_at");
  const std::string updated_at = r.text(6, "updated_at");
  thought.round_number = r.int32(7, "round_number");
  thought.content = r.text(8, "content");
  const auto context = r.opt_text(9, "context_json");
  thought.thought_depth = r.int32(10, "thought_depth");
  const auto ponder_notes = r.opt_text(11, "ponder_notes_json");
  thought.parent_thought_id = r.opt_text(12, "parent_thought_id");
  const auto final_action = r.opt_text(13, "final_action_json");
  thought.agent_occurrence_id = r.text(14, "agent_occurrence_id");
  thought.created_at = r.instant(created_at);
  thought.updated_at = r.instant(updated_at);
  thought.context = r.json(context);
  thought.ponder_notes = r.json(ponder_notes);
  thought.final_action = r.json(final_action);
  return thought;
}

// Both listings sort on updated_at as text, so every timestamp written must go through this
// fixed-width form. The optional overload turns an absent instant into SQL NULL.
std::string micros(const base::Instant& instant) { return store::micros_text(instant); }
std::optional<std::string> micros(const std::optional<base::Instant>& instant) {
  if (!instant) return std::nullopt;
  return store::micros_text(*instant);
}

void bind_params(Statement& statement, const detail::RenderedSql& sql) {
  sqlite::bind_sqlite_params(statement, sql.params);
}

// The eighteen task values as ?1..?18 in column order.
struct TaskValues {
  // The converted texts are members so that they stay alive while a statement is bound and run.
  // Both writers build the object before entering the writer task, so a JSON value that cannot be
  // encoded fails before any transaction is open.
  std::optional<std::string> context, outcome, images;
  std::string created_at, updated_at;
  std::optional<std::string> signed_at;

  explicit TaskValues(const Task& task)
      : context(detail::json_text(detail::kTasks, task.context)),
        outcome(detail::json_text(detail::kTasks, task.outcome)),
        images(detail::json_text(detail::kTasks, task.images)),
        created_at(micros(task.created_at)),
        updated_at(micros(task.updated_at)),
        signed_at(micros(task.signed_at)) {}

  // Parameter numbers start at 1 and the decoder's column indices at 0, so each value is written
  // one above the index it is read from: status is ?4 and index 3, retry_count ?11 and index 10. A
  // mismatch would put values in the wrong columns.
  void bind(Statement& s, const Task& task) const {
    s.bind(1, task.task_id)
        .bind(2, task.channel_id)
        .bind(3, task.description)
        .bind(4, as_sql_str(task.status))
        .bind(5, static_cast<std::int64_t>(task.priority))
        .bind(6, created_at)
        .bind(7, updated_at)
        .bind(8, task.parent_task_id)
        .bind(9, context)
        .bind(10, outcome)
        .bind(11, static_cast<std::int64_t>(task.retry_count))
        .bind(12, task.signed_by)
        .bind(13, task.signature)
        .bind(14, signed_at)
        .bind(15, static_cast<std::int64_t>(task.updated_info_available ? 1 : 0))
        .bind(16, task.updated_info_content)
        .bind(17, task.agent_occurrence_id)
        .bind(18, images);
  }
};

// The claim and the upsert share this text so their column lists cannot drift apart. It must be
// defined before kTaskUpsert, since globals in one source file are initialised in order of
// definition.
const std::string kTaskInsertHead =
    "INSERT INTO fenralens_tasks (" + std::string(detail::kTaskColumns) +
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
// Only a clash on task_id turns into an update; one on the correlation index still fails the
// statement, which upsert_task relies on. The update replaces every column but the key, created_at
// included, and an absent optional overwrites a stored value with NULL.
const std::string kTaskUpsert =
    kTaskInsertHead +
    " ON CONFLICT(task_id) DO UPDATE SET channel_id = excluded.channel_id, description = "
    "excluded.description, status = excluded.status, priority = excluded.priority, created_at = "
    "excluded.created_at, updated_at = excluded.updated_at, parent_task_id = "
    "excluded.parent_task_id, context_json = excluded.context_json, outcome_json = "
    "excluded.outcome_json, retry_count = excluded.retry_count, signed_by = excluded.signed_by, "
    "signature = excluded.signature, signed_at = excluded.signed_at, updated_info_available = "
    "excluded.updated_info_available, updated_info_content = excluded.updated_info_content, "
    "agent_occurrence_id = excluded.agent_occurrence_id, images_json = excluded.images_json";
const std::string kTaskById =
    "SELECT " + std::string(detail::kTaskColumns) + " FROM fenralens_tasks WHERE task_id = ?1";
// Finds the holder of a correlation id within one occurrence. The same id under another occurrence
// is a different task and does not match.
const std::string kTaskByCorrelation =
    "SELECT " + std::string(detail::kTaskColumns) +
    " FROM fenralens_tasks WHERE agent_occurrence_id = ?1 AND json_extract(context_json, "
    "'$.correlation_id') = ?2";

// The one row a read back must find.
Task read_one_task(Connection& db, const std::string& text, std::string_view context,
                   const std::string& a, const std::optional<std::string>& b = std::nullopt) {
  // A missing row is raised as a SqliteError inside the step, so it takes the normal path:
  // SQLITE_DONE is 101, not a constraint code, and the caller gets a backend failure with its own
  // context and "no row".
  return step(detail::kTasks, context, [&] {
    Statement statement = db.prepare(text);
    statement.bind(1, a);
    // Only the correlation lookup has a second parameter; the lookup by task id leaves it unbound.
    if (b) statement.bind(2, *b);
    if (!statement.step()) {
      throw SqliteError(SqliteError::Kind::kStep, SQLITE_DONE, "no row");
    }
    return decode_task_row(statement);
  });
}

class SqliteTaskStore final : public TaskStore {
 public:
  explicit SqliteTaskStore(std::shared_ptr<store::sqlite::SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  // Stores the task and returns the row as the database now holds it. If another task of the same
  // occurrence already has the correlation id, nothing is written: with t1 holding "c1", an upsert
  // of a new t2 with "c1" returns t1 and stored = false. Any other failure rolls back and throws.
  TaskUpsertOutcome upsert_task(const Task& task) override {
    refuse_invalid(task);
    const TaskValues values(task);
    const std::optional<std::string> correlation = task_correlation_id(task);
    return backend_->run_writer_task([&](Connection& db) {
      // IMMEDIATE takes the write lock at the start, so no other connection can change the row
      // between the write and the read back. BEGIN stands outside the try because there is nothing
      // to roll back when it fails.
      step(detail::kTasks, "upsert_task begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      try {
        TaskUpsertOutcome outcome;
        // The clash is kept and dealt with after the handler, when the insert statement is already
        // destroyed. A constraint failure undoes only its own statement by default in SQLite; the
        // transaction stays open and the lookup can run in it.
        std::optional<SqliteError> clash;
        try {
          Statement insert = db.prepare(kTaskUpsert);
          values.bind(insert, task);
          insert.run();
        } catch (const SqliteError& error) {
          if (!is_correlation_unique_violation(error)) {
            throw classify_sqlite_error(detail::kTasks, error, "upsert_task insert");
          }
          clash = error;
        }
        if (!clash) {
          outcome.task = read_one_task(db, kTaskById, "upsert_task readback", task.task_id);
        } else if (!correlation) {
          // The index fired although task_correlation_id found no id in the task, so there is no
          // key to look the holder up by. This is reported as a backend failure instead of a guess
          // at the row.
          throw detail::backend(
              detail::kTasks, std::string("upsert_task: tasks_correlation_id_unique fired with no "
                                          "correlation_id: ") +
                                  clash->what());
        } else {
          // The stored task is found by occurrence and correlation id, because its task_id differs
          // from the one offered.
          outcome.stored = false;
          outcome.task = read_one_task(db, kTaskByCorrelation, "upsert_task correlation readback",
                                       task.agent_occurrence_id, correlation);
        }
        // The clash path commits too; it has written nothing, but the transaction must end. A
        // failed COMMIT can leave the transaction open, which is why it stands inside the try.
        step(detail::kTasks, "upsert_task commit", [&] { db.execute_batch("COMMIT"); });
        return outcome;
      } catch (...) {
        // The writer connection is shared by later calls. A transaction left open here would make
        // their BEGIN fail, so it is closed before the error travels on.
        rollback_quietly(db);
        throw;
      }
    });
  }

  // An unknown id gives an empty optional; a row that exists but does not decode is an error, so
  // the two cannot be confused.
  std::optional<Task> get_task(std::string_view task_id) override {
    detail::require_id(detail::kTasks, "task_id", task_id);
    return backend_->run_writer_task([&](Connection& db) -> std::optional<Task> {
      return step(detail::kTasks, "get_task query", [&]() -> std::optional<Task> {
        Statement statement = db.prepare(kTaskById);
        statement.bind(1, task_id);
        if (!statement.step()) return std::nullopt;
        return decode_task_row(statement);
      });
    });
  }

  // Pages run from the newest updated_at down, with task_id breaking ties so that rows with equal
  // timestamps have a fixed order for the cursor to continue from.
  TaskListPage list_tasks(const TaskFilter& filter, const std::optional<ListCursor>& cursor,
                          std::int64_t limit) override {
    detail::check_limit(detail::kTasks, limit);
    detail::RenderedSql sql = detail::render_task_listing(filter, cursor, detail::Dialect::kSqlite);
    // The limit is added after the filter and cursor values, and the returned placeholder is
    // placed in the text. Both must happen before the parameters are bound, or the text would name
    // a parameter without a value.
    const std::string limit_at = sql.add_int64(limit);
    const std::string text = "SELECT " + std::string(detail::kTaskColumns) +
                             " FROM fenralens_tasks WHERE " + detail::where_text(sql) +
                             " ORDER BY updated_at DESC, task_id DESC LIMIT " + limit_at;
    TaskListPage page = backend_->run_writer_task([&](Connection& db) {
      // The text changes with the filter and cursor, so it is prepared uncached. Preparing,
      // binding and stepping each run in their own step to give the failure its stage.
      Statement statement =
          step(detail::kTasks, "list_tasks prepare", [&] { return db.prepare_uncached(text); });
      step(detail::kTasks, "list_tasks query", [&] { bind_params(statement, sql); });
      TaskListPage out;
      step(detail::kTasks, "list_tasks row", [&] {
        while (statement.step()) out.items.push_back(decode_task_row(statement));
      });
      return out;
    });
    // The cursor is worked out after the writer task has returned, from the rows in memory. The
    // callback supplies the id, the second key of the ORDER BY.
    detail::set_next_cursor(page, limit, [](const Task& t) { return t.task_id; });
    return page;
  }

  // Returns whether the task exists: SQLite counts a matched row as changed even when the new
  // values equal the old. An absent outcome binds NULL and COALESCE keeps the stored one, so this
  // call can replace an outcome but not clear it. One statement is atomic by itself, so no BEGIN
  // is needed.
  bool update_task_status(std::string_view task_id, TaskStatus status,
                          const std::optional<base::json::Value>& outcome) override {
    detail::require_id(detail::kTasks, "task_id", task_id);
    const std::optional<std::string> outcome_text = detail::json_text(detail::kTasks, outcome);
    // Taken before the writer task starts, so updated_at is the time of the call and not that of
    // the write.
    const std::string now = micros(base::Instant::now());
    return backend_->run_writer_task([&](Connection& db) {
      return step(detail::kTasks, "update_task_status exec", [&] {
        Statement statement = db.prepare(
            "UPDATE fenralens_tasks SET status = ?1, updated_at = ?2, outcome_json = "
            "COALESCE(?3, outcome_json) WHERE task_id = ?4");
        statement.bind(1, as_sql_str(status)).bind(2, now).bind(3, outcome_text).bind(4, task_id);
        statement.run();
        return db.changes() > 0;
      });
    });
  }

  // Lets several callers race for one task id: the first insert wins and gets inserted = true,
  // later ones get false and the winner's row, their own values being dropped. Unlike upsert_task,
  // it never changes a stored row.
  ClaimResult try_claim_shared_task(const Task& task) override {
    refuse_invalid(task);
    const TaskValues values(task);
    return backend_->run_writer_task([&](Connection& db) {
      step(detail::kTasks, "try_claim_shared_task begin",
           [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      try {
        ClaimResult result;
        step(detail::kTasks, "try_claim_shared_task insert", [&] {
          // Cutting the six letters of "INSERT" off the shared head leaves " INTO fenralens_tasks
          // (...", which completes "INSERT OR IGNORE".
          Statement insert =
              db.prepare("INSERT OR IGNORE" + kTaskInsertHead.substr(std::string("INSERT").size()));
          values.bind(insert, task);
          insert.run();
          result.inserted = db.changes() > 0;
        });
        // OR IGNORE also skips a row for other UNIQUE, NOT NULL or CHECK violations. In that case
        // no row need exist under this task_id, and the read back then fails with "no row".
        result.task = read_one_task(db, kTaskById, "try_claim_shared_task readback", task.task_id);
        step(detail::kTasks, "try_claim_shared_task commit", [&] { db.execute_batch("COMMIT"); });
        return result;
      } catch (...) {
        rollback_quietly(db);
        throw;
      }
    });
  }

  // False means there was no such task. A delete that a foreign key forbids is thrown as a
  // conflict, through the classification in step.
  bool delete_task(std::string_view task_id) override {
    detail::require_id(detail::kTasks, "task_id", task_id);
    return backend_->run_writer_task([&](Connection& db) {
      return step(detail::kTasks, "delete_task exec", [&] {
        Statement statement = db.prepare("DELETE FROM fenralens_tasks WHERE task_id = ?1");
        statement.bind(1, task_id);
        statement.run();
        return db.changes() > 0;
      });
    });
  }

 private:
  // Both writers call this first, so a refused task reaches neither the JSON encoding nor the
  // database.
  static void refuse_invalid(const Task& task) {
    if (const auto refusal = task_write_refusal(task)) {
      throw detail::invalid(detail::kTasks, *refusal);
    }
  }

  // Ownership is shared, so the backend lives at least as long as the store; the store keeps no
  // other state.
  std::shared_ptr<store::sqlite::SqliteBackend> backend_;
};

const std::string kThoughtById = "SELECT " + std::string(detail::kThoughtColumns) +
                                 " FROM fenralens_thoughts WHERE thought_id = ?1";

class SqliteThoughtStore final : public ThoughtStore {
 public:
  explicit SqliteThoughtStore(std::shared_ptr<store::sqlite::SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  // Replaces all columns of a stored thought with the same id, so absent optionals clear what was
  // there. Refusal and encoding come before the transaction. Nothing is read back, and a UNIQUE
  // clash has no special path here: it is thrown as an invalid argument.
  void upsert_thought(const Thought& thought) override {
    if (const auto refusal = thought_write_refusal(thought)) {
      throw detail::invalid(detail::kThoughts, *refusal);
    }
    const auto context = detail::json_text(detail::kThoughts, thought.context);
    const auto ponder_notes = detail::json_text(detail::kThoughts, thought.ponder_notes);
    const auto final_action = detail::json_text(detail::kThoughts, thought.final_action);
    const std::string created_at = micros(thought.created_at);
    const std::string updated_at = micros(thought.updated_at);
    backend_->run_writer_task([&](Connection& db) {
      step(detail::kThoughts, "upsert_thought begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      try {
        step(detail::kThoughts, "upsert_thought insert", [&] {
          Statement insert = db.prepare(
              "INSERT INTO fenralens_thoughts (" + std::string(detail::kThoughtColumns) +
              ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON "
              "CONFLICT(thought_id) DO UPDATE SET created_at = excluded.created_at, "
              "source_task_id = excluded.source_task_id, channel_id = excluded.channel_id, "
              "thought_type = excluded.thought_type, status = excluded.status, updated_at = "
              "excluded.updated_at, round_number = excluded.round_number, content = "
              "excluded.content, context_json = excluded.context_json, thought_depth = "
              "excluded.thought_depth, ponder_notes_json = excluded.ponder_notes_json, "
              "parent_thought_id = excluded.parent_thought_id, final_action_json = "
              "excluded.final_action_json, agent_occurrence_id = excluded.agent_occurrence_id");
          // As with tasks, each number is one above the index decode_thought_row reads:
          // round_number is ?8 and index 7, agent_occurrence_id ?15 and index 14.
          insert.bind(1, thought.thought_id)
              .bind(2, thought.source_task_id)
              .bind(3, thought.channel_id)
              .bind(4, thought.thought_type)
              .bind(5, thought_status_word(thought.status))
              .bind(6, created_at)
              .bind(7, updated_at)
              .bind(8, static_cast<std::int64_t>(thought.round_number))
              .bind(9, thought.content)
              .bind(10, context)
              .bind(11, static_cast<std::int64_t>(thought.thought_depth))
              .bind(12, ponder_notes)
              .bind(13, thought.parent_thought_id)
              .bind(14, final_action)
              .bind(15, thought.agent_occurrence_id);
          insert.run();
        });
        step(detail::kThoughts, "upsert_thought commit", [&] { db.execute_batch("COMMIT"); });
      } catch (...) {
        // Covers a failed insert and a failed COMMIT alike, leaving the shared connection ready
        // for the next BEGIN.
        rollback_quietly(db);
        throw;
      }
    });
  }

  std::optional<Thought> get_thought(std::string_view thought_id) override {
    detail::require_id(detail::kThoughts, "thought_id", thought_id);
    return backend_->run_writer_task([&](Connection& db) -> std::optional<Thought> {
      return step(detail::kThoughts, "get_thought query", [&]() -> std::optional<Thought> {
        Statement statement = db.prepare(kThoughtById);
        statement.bind(1, thought_id);
        if (!statement.step()) return std::nullopt;
        return decode_thought_row(statement);
      });
    });
  }

  // Follows the same scheme as list_tasks, with thought_id as the tie-breaker. One row that does
  // not decode fails the whole page.
  ThoughtListPage list_thoughts(const ThoughtFilter& filter,
                                const std::optional<ListCursor>& cursor,
                                std::int64_t limit) override {
    detail::check_limit(detail::kThoughts, limit);
    detail::RenderedSql sql =
        detail::render_thought_listing(filter, cursor, detail::Dialect::kSqlite);
    const std::string limit_at = sql.add_int64(limit);
    const std::string text = "SELECT " + std::string(detail::kThoughtColumns) +
                             " FROM fenralens_thoughts WHERE " + detail::where_text(sql) +
                             " ORDER BY updated_at DESC, thought_id DESC LIMIT " + limit_at;
    ThoughtListPage page = backend_->run_writer_task([&](Connection& db) {
      Statement statement = step(detail::kThoughts, "list_thoughts prepare",
                                 [&] { return db.prepare_uncached(text); });
      step(detail::kThoughts, "list_thoughts query", [&] { bind_params(statement, sql); });
      ThoughtListPage out;
      step(detail::kThoughts, "list_thoughts row", [&] {
        while (statement.step()) out.items.push_back(decode_thought_row(statement));
      });
      return out;
    });
    detail::set_next_cursor(page, limit, [](const Thought& t) { return t.thought_id; });
    return page;
  }

  // The final action follows the COALESCE rule of update_task_status: absent keeps the stored
  // value, present replaces it. False means no thought has this id.
  bool update_thought_status(std::string_view thought_id, ThoughtStatus status,
                             const std::optional<base::json::Value>& final_action) override {
    detail::require_id(detail::kThoughts, "thought_id", thought_id);
    const auto final_text = detail::json_text(detail::kThoughts, final_action);
    const std::string now = micros(base::Instant::now());
    return backend_->run_writer_task([&](Connection& db) {
      return step(detail::kThoughts, "update_thought_status exec", [&] {
        Statement statement = db.prepare(
            "UPDATE fenralens_thoughts SET status = ?1, updated_at = ?2, final_action_json = "
            "COALESCE(?3, final_action_json) WHERE thought_id = ?4");
        statement.bind(1, thought_status_word(status))
            .bind(2, now)
            .bind(3, final_text)
            .bind(4, thought_id);
        statement.run();
        return db.changes() > 0;
      });
    });
  }

  bool delete_thought(std::string_view thought_id) override {
    detail::require_id(detail::kThoughts, "thought_id", thought_id);
    return backend_->run_writer_task([&](Connection& db) {
      return step(detail::kThoughts, "delete_thought exec", [&] {
        Statement statement = db.prepare("DELETE FROM fenralens_thoughts WHERE thought_id = ?1");
        statement.bind(1, thought_id);
        statement.run();
        return db.changes() > 0;
      });
    });
  }

  // Returns the rows in the order the walk statement yields them, without paging; a single
  // undecodable row discards the result collected so far.
  std::vector<Thought> get_descendants(std::string_view thought_id) override {
    detail::require_id(detail::kThoughts, "thought_id", thought_id);
    // Built on the first call and reused; C++ guarantees that concurrent first calls initialise it
    // once. The text is constant, so it can go through the caching prepare, unlike the listings.
    static const std::string kWalk = detail::descendants_statement(detail::Dialect::kSqlite);
    return backend_->run_writer_task([&](Connection& db) {
      Statement statement =
          step(detail::kThoughts, "get_descendants prepare", [&] { return db.prepare(kWalk); });
      step(detail::kThoughts, "get_descendants query", [&] { statement.bind(1, thought_id); });
      std::vector<Thought> out;
      step(detail::kThoughts, "get_descendants row", [&] {
        while (statement.step()) out.push_back(decode_thought_row(statement));
      });
      return out;
    });
  }

 private:
  std::shared_ptr<store::sqlite::SqliteBackend> backend_;
};

}  // namespace

}  // namespace fenra::store::tasks

namespace fenra::store::sqlite {

// The store classes have internal linkage, so other source files obtain them through these two
// factories. Passing the same backend to both puts tasks and thoughts on one writer connection.
std::unique_ptr<tasks::TaskStore> make_task_store(std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<tasks::SqliteTaskStore>(std::move(backend));
}

std::unique_ptr<tasks::ThoughtStore> make_thought_store(std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<tasks::SqliteThoughtStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
