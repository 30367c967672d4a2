// The creation ceremony and deferral report stores on SQLite: every call on the writer
// connection under its mutex; a record is "BEGIN IMMEDIATE", the insert unless the id exists,
// the read back and "COMMIT" (a failed step rolls back, its own failure ignored), so the answer
// always describes a committed row. Timestamps are six-digit UTC text.

#include <sqlite3.h>

#include <string>
#include <utility>

#include "fenra/store/agent_records.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/lens/agent_record_rows.hpp"
#include "fenra/store/sqlite/agent_record_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql_params.hpp"
#include "tasks/record_rows.hpp"

namespace fenra::store::agent_records {

namespace {

using sqlite::Connection;
using sqlite::SqliteError;
using sqlite::Statement;
using sqlite::records::rollback_quietly;
using sqlite::records::RowReader;
using sqlite::records::step;

// The ceremonies' own classification: any constraint failure is an invalid argument, anything
// else a backend failure; "{context}: {sqlite error}".
template <typename F>
decltype(auto) ceremony_step(std::string_view context, F&& fn) {
  try {
    // The result passes through as it is, and only SqliteError is translated. Anything else thrown
    // inside, such as the decoder's own refusal of a row, keeps its kind and text.
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    const std::string text = std::string(context) + ": " + error.what();
    // The low byte of an SQLite code is its primary code, so the mask treats plain and extended
    // codes alike: SQLITE_CONSTRAINT_CHECK is 275, and 275 & 0xff is 19, SQLITE_CONSTRAINT.
    throw tasks::detail::error(kCeremonies,
                               (error.code() & 0xff) == SQLITE_CONSTRAINT
                                   ? tasks::detail::Kind::InvalidArgument
                                   : tasks::detail::Kind::Backend,
                               text);
  }
}

// Turns a validator's answer into an exception: nullopt means the record is acceptable, a text is
// the reason it is not. Both record calls run it before they ask for the writer.
void refuse(std::string_view service, const std::optional<std::string>& refusal) {
  if (refusal) throw tasks::detail::invalid(service, *refusal);
}

// An absent time stays absent, so an unresolved report is bound without a resolved_at text.
std::optional<std::string> micros(const std::optional<base::Instant>& at) {
  if (!at) return std::nullopt;
  return store::micros_text(*at);
}

// The one row a read back must find.
void expect_row(Statement& statement) {
  // SQLITE_DONE is 101, not a constraint code, so in a ceremony read back a missing row is
  // reported as a backend failure rather than as an invalid argument.
  if (!statement.step()) throw SqliteError(SqliteError::Kind::kStep, SQLITE_DONE, "no row");
}

// Reads by position, so the indexes depend on the order of kCeremonyColumns, which also fixes the
// insert's placeholders one higher: ceremony_status is column 13 here and ?14 there. A column
// added to that list has to be added in all three places.
CreationCeremony decode_ceremony_row_sqlite(const Statement& row) {
  const RowReader r(kCeremonies, row);
  CreationCeremony c;
  c.ceremony_id = r.text(0, "ceremony_id");
  // Kept as text here and parsed last, so in a row with several bad columns a text column is
  // reported first, then the status, then the timestamp.
  const std::string timestamp = r.text(1, "timestamp");
  c.creator_agent_id = r.text(2, "creator_agent_id");
  c.creator_human_id = r.text(3, "creator_human_id");
  c.wise_authority_id = r.text(4, "wise_authority_id");
  c.new_agent_id = r.text(5, "new_agent_id");
  c.new_agent_name = r.text(6, "new_agent_name");
  c.new_agent_purpose = r.text(7, "new_agent_purpose");
  c.new_agent_description = r.opt_text(8, "new_agent_description");
  c.creation_justification = r.text(9, "creation_justification");
  c.expected_capabilities = r.opt_text(10, "expected_capabilities");
  c.ethical_considerations = r.text(11, "ethical_considerations");
  c.template_profile_hash = r.opt_text(12, "template_profile_hash");
  const std::string status = r.text(13, "ceremony_status");
  const auto parsed = parse_ceremony_status(status);
  // A stored status outside the known vocabulary fails the read instead of being mapped to a
  // default. It counts as a backend failure because the caller's input did not cause it.
  if (!parsed) {
    throw tasks::detail::backend(kCeremonies,
                                 "decode ceremony_status: unknown vocabulary `" + status + "`");
  }
  c.ceremony_status = *parsed;
  c.timestamp = r.instant(timestamp);
  return c;
}

// Follows the order of kDeferralColumns in the same way. All seven columns are fetched as text
// before the package and the times are parsed, so a bad column is reported ahead of unparsable
// content.
DeferralReport decode_deferral_row_sqlite(const Statement& row) {
  const RowReader r(kDeferrals, row);
  DeferralReport d;
  d.message_id = r.text(0, "message_id");
  d.task_id = r.text(1, "task_id");
  d.thought_id = r.text(2, "thought_id");
  const auto package = r.opt_text(3, "package");
  const std::string created_at = r.text(4, "created_at");
  const auto resolved_at = r.opt_text(5, "resolved_at");
  d.resolution_notes = r.opt_text(6, "resolution_notes");
  d.package = r.json(package);
  d.created_at = r.instant(created_at);
  // resolved_at stays unset for a report that has not been resolved; only a stored text is parsed.
  if (resolved_at) d.resolved_at = r.instant(*resolved_at);
  return d;
}

// Only an existing id leaves the row out: any other constraint the row breaks is the insert's
// failure (OR IGNORE would skip such a row without a word).
const std::string kCeremonyInsert =
    "INSERT INTO fenralens_creation_ceremonies (" + std::string(detail::kCeremonyColumns) +
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT (ceremony_id) DO NOTHING";
// Selects the same column list the insert writes. It serves both the read back and get_ceremony,
// so the two decode identical rows.
const std::string kCeremonyById = "SELECT " + std::string(detail::kCeremonyColumns) +
                                  " FROM fenralens_creation_ceremonies WHERE ceremony_id = ?1";
const std::string kDeferralInsert = "INSERT INTO fenralens_deferral_reports (" +
                                    std::string(detail::kDeferralColumns) +
                                    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                                    "ON CONFLICT (message_id) DO NOTHING";
const std::string kDeferralById = "SELECT " + std::string(detail::kDeferralColumns) +
                                  " FROM fenralens_deferral_reports WHERE message_id = ?1";

// Holds no state besides the backend. Each failing step is reported through ceremony_step under
// its own context, which tells which part of a call failed.
class SqliteCeremonyStore final : public CeremonyStore {
 public:
  explicit SqliteCeremonyStore(std::shared_ptr<sqlite::SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  CeremonyClaim record_ceremony(const CreationCeremony& c) override {
    // A refused record throws here, before the writer is taken or a transaction opened.
    refuse(kCeremonies, ceremony_refusal(c));
    const std::string timestamp = store::micros_text(c.timestamp);
    return backend_->run_writer_task([&](Connection& db) {
      // This stands outside the try block: if BEGIN fails there is no transaction of this call to
      // roll back. IMMEDIATE takes the write lock at once, so the insert does not have to acquire
      // it halfway through.
      ceremony_step("record_ceremony begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      try {
        CeremonyClaim claim;
        ceremony_step("record_ceremony insert", [&] {
          Statement insert = db.prepare(kCeremonyInsert);
          insert.bind(1, c.ceremony_id)
              .bind(2, timestamp)
              .bind(3, c.creator_agent_id)
              .bind(4, c.creator_human_id)
              .bind(5, c.wise_authority_id)
              .bind(6, c.new_agent_id)
              .bind(7, c.new_agent_name)
              .bind(8, c.new_agent_purpose)
              .bind(9, c.new_agent_description)
              .bind(10, c.creation_justification)
              .bind(11, c.expected_capabilities)
              .bind(12, c.ethical_considerations)
              .bind(13, c.template_profile_hash)
              .bind(14, as_sql_str(c.ceremony_status));
          insert.run();
          // The count is 1 for a new row and 0 when the id was already there. It must be read
          // before another write runs on this connection, since it describes the latest one.
          claim.stored = db.changes() > 0;
        });
        // Reads the stored row rather than echoing the argument. If an id is recorded twice with
        // different names, the second call gets stored = false and the ceremony with the first
        // name.
        claim.ceremony = ceremony_step("record_ceremony readback", [&] {
          Statement read = db.prepare(kCeremonyById);
          read.bind(1, c.ceremony_id);
          expect_row(read);
          return decode_ceremony_row_sqlite(read);
        });
        // Kept inside the try block because a COMMIT that fails as busy leaves the transaction
        // open, and it then still needs the rollback.
        ceremony_step("record_ceremony commit", [&] { db.execute_batch("COMMIT"); });
        return claim;
      } catch (...) {
        // The writer connection is shared by later calls. Left inside a transaction, it would
        // refuse their BEGIN, so each failure, a decoding error included, rolls back before it is
        // rethrown.
        rollback_quietly(db);
        throw;
      }
    });
  }

  std::optional<CreationCeremony> get_ceremony(std::string_view ceremony_id) override {
    tasks::detail::require_id(kCeremonies, "ceremony_id", ceremony_id);
    // The return type is spelled out because the lambda returns either nullopt or a ceremony,
    // which cannot be deduced to one type. An unknown id gives nullopt, not an error.
    return backend_->run_writer_task([&](Connection& db) -> std::optional<CreationCeremony> {
      return ceremony_step("get_ceremony query", [&]() -> std::optional<CreationCeremony> {
        Statement statement = db.prepare(kCeremonyById);
        statement.bind(1, ceremony_id);
        if (!statement.step()) return std::nullopt;
        return decode_ceremony_row_sqlite(statement);
      });
    });
  }

  std::vector<CreationCeremony> list_ceremonies(const CeremonyFilter& filter,
                                                std::int64_t limit) override {
    // The renderer writes the statement into this string and returns the parameters. Both stay
    // alive in this frame while the writer task, which captures them by reference, uses them.
    std::string text;
    const detail::RenderedSql sql =
        detail::render_ceremony_list(filter, limit, detail::Dialect::kSqlite, text);
    return backend_->run_writer_task([&](Connection& db) {
      // The text varies with the filter, so it is prepared without the statement cache that the
      // fixed statements go through.
      Statement statement =
          ceremony_step("list_ceremonies prepare", [&] { return db.prepare_uncached(text); });
      ceremony_step("list_ceremonies query",
                    [&] { sqlite::bind_sqlite_params(statement, sql.params); });
      std::vector<CreationCeremony> out;
      // One row that does not decode fails the whole call; no partial list is returned.
      ceremony_step("list_ceremonies row", [&] {
        while (statement.step()) out.push_back(decode_ceremony_row_sqlite(statement));
      });
      return out;
    });
  }

  // Returns whether the id exists. SQLite counts rows matched by the WHERE clause, so setting the
  // status a ceremony already has still returns true. The single UPDATE commits by itself and
  // needs no BEGIN.
  bool update_ceremony_status(std::string_view ceremony_id, CeremonyStatus status) override {
    tasks::detail::require_id(kCeremonies, "ceremony_id", ceremony_id);
    return backend_->run_writer_task([&](Connection& db) {
      return ceremony_step("update_ceremony_status exec", [&] {
        Statement statement = db.prepare(
            "UPDATE fenralens_creation_ceremonies SET ceremony_status = ?1 WHERE ceremony_id = "
            "?2");
        statement.bind(1, as_sql_str(status)).bind(2, ceremony_id);
        statement.run();
        return db.changes() > 0;
      });
    });
  }

 private:
  std::shared_ptr<sqlite::SqliteBackend> backend_;
};

// Follows the ceremony store's sequence, but reports failures through the shared step helper under
// the deferral service instead of ceremony_step.
class SqliteDeferralStore final : public DeferralStore {
 public:
  explicit SqliteDeferralStore(std::shared_ptr<sqlite::SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  DeferralClaim record_deferral(const DeferralReport& d) override {
    refuse(kDeferrals, deferral_refusal(d));
    // The package and both times become text before the writer is taken, so a conversion failure
    // leaves the database untouched.
    const auto package = tasks::detail::json_text(kDeferrals, d.package);
    const std::string created_at = store::micros_text(d.created_at);
    const auto resolved_at = micros(d.resolved_at);
    return backend_->run_writer_task([&](Connection& db) {
      step(kDeferrals, "record_deferral begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      try {
        DeferralClaim claim;
        step(kDeferrals, "record_deferral insert", [&] {
          Statement insert = db.prepare(kDeferralInsert);
          insert.bind(1, d.message_id)
              .bind(2, d.task_id)
              .bind(3, d.thought_id)
              .bind(4, package)
              .bind(5, created_at)
              .bind(6, resolved_at)
              .bind(7, d.resolution_notes);
          insert.run();
          // As with ceremonies, false means that message_id was already recorded and that the
          // report read back below is the earlier one, whatever this call passed.
          claim.stored = db.changes() > 0;
        });
        claim.report = step(kDeferrals, "record_deferral readback", [&] {
          Statement read = db.prepare(kDeferralById);
          read.bind(1, d.message_id);
          expect_row(read);
          return decode_deferral_row_sqlite(read);
        });
        step(kDeferrals, "record_deferral commit", [&] { db.execute_batch("COMMIT"); });
        return claim;
      } catch (...) {
        // Undoes the insert as well when the read back or its decoding fails, so a caller who gets
        // an exception from those steps has left no new row behind.
        rollback_quietly(db);
        throw;
      }
    });
  }

  std::optional<DeferralReport> get_deferral(std::string_view message_id) override {
    tasks::detail::require_id(kDeferrals, "message_id", message_id);
    return backend_->run_writer_task([&](Connection& db) -> std::optional<DeferralReport> {
      return step(kDeferrals, "get_deferral query", [&]() -> std::optional<DeferralReport> {
        Statement statement = db.prepare(kDeferralById);
        statement.bind(1, message_id);
        if (!statement.step()) return std::nullopt;
        return decode_deferral_row_sqlite(statement);
      });
    });
  }

  std::vector<DeferralReport> list_active_deferrals(const DeferralFilter& filter,
                                                    std::int64_t limit) override {
    // Must outlive the writer task below, which prepares its statement from this string.
    std::string text;
    const detail::RenderedSql sql =
        detail::render_active_deferrals(filter, limit, detail::Dialect::kSqlite, text);
    return backend_->run_writer_task([&](Connection& db) {
      Statement statement = step(kDeferrals, "list_active_deferrals prepare",
                                 [&] { return db.prepare_uncached(text); });
      step(kDeferrals, "list_active_deferrals query",
           [&] { sqlite::bind_sqlite_params(statement, sql.params); });
      std::vector<DeferralReport> out;
      step(kDeferrals, "list_active_deferrals row", [&] {
        while (statement.step()) out.push_back(decode_deferral_row_sqlite(statement));
      });
      return out;
    });
  }

  // Returns false when no report has the id. The WHERE clause tests the id alone, so resolving a
  // report again replaces both its time and its notes and returns true.
  bool resolve_deferral(std::string_view message_id, const base::Instant& resolved_at,
                        const std::optional<std::string>& resolution_notes) override {
    tasks::detail::require_id(kDeferrals, "message_id", message_id);
    const std::string at = store::micros_text(resolved_at);
    return backend_->run_writer_task([&](Connection& db) {
      return step(kDeferrals, "resolve_deferral exec", [&] {
        Statement statement = db.prepare(
            "UPDATE fenralens_deferral_reports SET resolved_at = ?1, resolution_notes = ?2 WHERE "
            "message_id = ?3");
        // The notes are bound even when absent, so the column always takes this call's value and
        // does not keep an earlier note.
        statement.bind(1, at).bind(2, resolution_notes).bind(3, message_id);
        statement.run();
        return db.changes() > 0;
      });
    });
  }

 private:
  std::shared_ptr<sqlite::SqliteBackend> backend_;
};

}  // namespace

}  // namespace fenra::store::agent_records

namespace fenra::store::sqlite {

// The store shares ownership of the backend, which keeps the writer alive as long as the store
// exists and lets several stores run on one backend.
std::unique_ptr<agent_records::CeremonyStore> make_ceremony_store(
    std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<agent_records::SqliteCeremonyStore>(std::move(backend));
}

std::unique_ptr<agent_records::DeferralStore> make_deferral_store(
    std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<agent_records::SqliteDeferralStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
