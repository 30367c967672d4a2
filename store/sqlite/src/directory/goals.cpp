// SqliteDirectory: goals in the goals table. A put is one unit on the writer: an insert that
// leaves a stored id alone, then, when it inserted nothing, the comparison with the stored row
// hash. Racing puts of one goal therefore all see a stored row or their own, never a key
// collision, and identical content succeeds every time. The declaring key is the foreign key's.

#include "fenra/federation/rules/goals.hpp"

#include <string>
#include <vector>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/goals_listing.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rules = federation::rules;
using records::FederationError;

// Stores, reads, lists and retires goals. An id given by a caller goes through the shared UUID
// rule before it is bound, so the put, the lookup and the retirement address a row by the same
// spelling. Rows leave the table through one column list and one row reader, whose positions must
// agree. Retiring writes only the retirement time and leaves the stored row hash alone, so a later
// put of that goal is still compared with the hash from its insert.
constexpr std::string_view kInsert =
    "INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
    "scope_kind, scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, "
    "persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(goal_id) DO NOTHING";
constexpr std::string_view kStoredHash = "SELECT persist_row_hash FROM goals WHERE goal_id = ?1";
// The order here is a contract with read_goal_row, which reads columns 0 to 9 by position. The
// trailing space lets a WHERE clause be appended directly.
constexpr std::string_view kColumns =
    "SELECT goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, "
    "meta_dimension, meta_rationale, meta_deliberation, retired_at FROM goals ";
constexpr std::string_view kExists = "SELECT 1 FROM goals WHERE goal_id = ?1";
// The NULL test makes the first retirement stick: a goal retired at 10:00 and again at 12:00 keeps
// 10:00, because the second update matches no row.
constexpr std::string_view kRetire =
    "UPDATE goals SET retired_at = ?2 WHERE goal_id = ?1 AND retired_at IS NULL";

// A stored instant that does not read is the time of reading, not a failed row.
base::Instant goal_instant(const std::string& text) {
  try {
    return base::parse_rfc3339(text);
  } catch (const base::Error&) {
    return base::Instant::now();
  }
}

// The id column read as the UUID it was put as, in its lower-case form. The column is text, so a
// row written past the store can hold anything: an id that is no UUID fails the row.
std::string stored_goal_id(const std::string& text, std::string_view label) {
  try {
    return rules::goal_id_text(text);
  } catch (const FederationError& error) {
    // The rule's refusal would blame the caller's argument, but this text came from the table, so
    // it is raised again as a backend error under the reading operation's label.
    throw FederationError::backend(std::string(label) + error.detail());
  }
}

// The statement must already stand on a row. A throw from a column that does not read leaves
// through the caller, so in list_goals one such row fails the whole listing.
records::Goal read_goal_row(const Statement& row, std::string_view label) {
  records::Goal out;
  out.goal_id = stored_goal_id(row.column_text(0), label);
  out.declared_by_key_id = row.column_text(1);
  out.declared_at = goal_instant(row.column_text(2));
  out.goal_text = row.column_text(3);
  out.scope = rules::stored_goal_scope(row.column_text(4), row.column_optional_text(5), label);
  out.meta_goal_alignment.dimension = rules::stored_goal_dimension(row.column_text(6), label);
  out.meta_goal_alignment.rationale = row.column_text(7);
  out.meta_goal_alignment.deliberation_ref =
      rules::stored_deliberation_ref(row.column_optional_text(8), label);
  // NULL leaves the goal unretired. A text that does not parse still counts as retired, with the
  // time of reading as its instant.
  if (const auto retired = row.column_optional_text(9)) out.retired_at = goal_instant(*retired);
  return out;
}

}  // namespace

void SqliteDirectory::put_goal(const records::Goal& goal) const {
  const std::string goal_id = rules::goal_id_text(goal.goal_id);
  records::Goal stored = goal;
  // The normalized id has to be in place before the hash is taken. Otherwise the same UUID put
  // once in upper case and once in lower case could hash differently and look like a conflict.
  stored.goal_id = goal_id;
  const std::string hash = codecs::goal_row_hash(stored);
  const std::optional<std::string> deliberation = rules::deliberation_column(stored);
  std::optional<std::string> retired;
  if (stored.retired_at) retired = stored_instant_text(*stored.retired_at);
  std::optional<std::string> cohort;
  // For any other scope kind the column is bound as NULL, even if the caller filled in a cohort
  // id.
  if (stored.scope.kind == records::GoalScope::Kind::cohort) cohort = stored.scope.cohort_id;
  const std::string declared_at = stored_instant_text(stored.declared_at);
  const std::string canonical = rules::canonicalize_goal_text(stored.goal_text);
  backend_->write_operation("put_goal conflict check: ", [&](Connection& connection) {
    try {
      Statement insert = connection.prepare(kInsert);
      insert.bind(1, goal_id)
          .bind(2, stored.declared_by_key_id)
          .bind(3, declared_at)
          .bind(4, stored.goal_text)
          .bind(5, canonical)
          .bind(6, rules::goal_scope_word(stored.scope.kind))
          .bind(7, cohort)
          .bind(8, rules::goal_dimension_word(stored.meta_goal_alignment.dimension))
          .bind(9, stored.meta_goal_alignment.rationale)
          .bind(10, deliberation)
          .bind(11, retired)
          .bind(12, hash);
      insert.run();
    } catch (const SqliteError& error) {
      const std::string text = error.what();
      // ON CONFLICT covers only the goal_id collision, so an unknown declaring key still raises an
      // error. The message text is what tells that caller mistake from a storage failure.
      if (text.find("FOREIGN KEY") != std::string::npos ||
          text.find("foreign key") != std::string::npos) {
        throw FederationError::invalid_argument("FK constraint violated on put_goal: " + text);
      }
      throw FederationError::backend("insert goal: " + text);
    }
    // One changed row means this put inserted the goal; DO NOTHING leaves the count at zero. The
    // count must be read before another write on this connection replaces it.
    if (connection.changes() == 1) return;
    Statement select = connection.prepare(kStoredHash);
    select.bind(1, goal_id);
    // Putting a goal twice with hash h1 finds h1 the second time and returns quietly. Altered
    // content hashing to h2 differs from the stored h1 and is refused.
    if (select.step() && select.column_text(0) != hash) throw rules::goal_conflict(goal_id);
  });
}

std::optional<records::Goal> SqliteDirectory::get_goal(std::string_view goal_id) const {
  // A malformed id throws here, before any read, while a well-formed id without a row gives an
  // empty result.
  const std::string id = rules::goal_id_text(goal_id);
  return backend_->read_operation(
      "get_goal: ", [&](Connection& connection) -> std::optional<records::Goal> {
        Statement select = connection.prepare(std::string(kColumns) + "WHERE goal_id = ?1");
        select.bind(1, id);
        if (!select.step()) return std::nullopt;
        return read_goal_row(select, "get_goal: ");
      });
}

std::vector<records::Goal> SqliteDirectory::list_goals(const records::GoalsFilter& filter) const {
  const GoalsListing listing = goals_listing(filter, kColumns, '?');
  std::vector<records::Goal> goals =
      backend_->read_operation("list_goals: ", [&](Connection& connection) {
        Statement select = connection.prepare(listing.sql);
        for (std::size_t i = 0; i < listing.values.size(); ++i) {
          // SQLite numbers parameters from 1 and the vector from 0, so values[0] fills the first
          // placeholder.
          select.bind(static_cast<int>(i + 1), listing.values[i]);
        }
        std::vector<records::Goal> rows;
        while (select.step()) rows.push_back(read_goal_row(select, "list_goals: "));
        return rows;
      });
  rules::sort_goals(goals);
  return goals;
}

void SqliteDirectory::retire_goal(std::string_view goal_id, const base::Instant& retired_at) const {
  const std::string id = rules::goal_id_text(goal_id);
  const std::string retired = stored_instant_text(retired_at);
  backend_->write_operation("retire_goal: ", [&](Connection& connection) {
    Statement exists = connection.prepare(kExists);
    exists.bind(1, id);
    // The update alone changes nothing both for a missing goal and for one already retired. This
    // check separates them: the first throws, the second succeeds without effect.
    if (!exists.step()) throw rules::goal_missing(id);
    // The step left the select standing on a row; the reset ends that read before the update runs
    // on the same connection.
    exists.reset();
    Statement update = connection.prepare(kRetire);
    update.bind(1, id).bind(2, retired);
    update.run();
  });
}

}  // namespace fenra::store::sqlite
