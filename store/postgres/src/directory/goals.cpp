// PostgresDirectory: goals in fenralens.goals. A put is one insert that leaves a stored id
// alone; when it inserted nothing, the stored row hash decides between a repeat (success) and a
// conflict. Racing puts of one goal thus all succeed when their content is the same. The
// declaring key is the foreign key's; none of these operations opens a transaction.

#include "fenra/federation/rules/goals.hpp"

#include <string>
#include <vector>

#include "directory/operation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/goals_listing.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

namespace rules = federation::rules;
using records::FederationError;

// Stores goals, reads them back and retires them, each statement run on a pooled client. The
// methods that take or store a single goal pass its id through goal_id_text first, so writes and
// lookups compare ids in one form. put_goal binds words and a row hash computed by the shared
// rules and codecs; get_goal and list_goals turn rows back into goals through decode_goal_row,
// which checks the stored words again. Retiring only sets a column, so a retired goal can still be
// read by its id.
constexpr std::string_view kInsert =
    "INSERT INTO fenralens.goals (goal_id, declared_by_key_id, declared_at, goal_text, "
    "goal_text_canonical, scope_kind, scope_cohort_id, meta_dimension, meta_rationale, "
    "meta_deliberation, retired_at, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10, $11, $12) ON CONFLICT (goal_id) DO NOTHING";
// Read only after an insert that added nothing, to compare contents without loading the whole
// goal.
constexpr std::string_view kStoredHash =
    "SELECT persist_row_hash FROM fenralens.goals WHERE goal_id = $1";
// Ends in a space because the callers append their own clauses. The casts to text let goal_id and
// meta_deliberation be read as plain text by decode_goal_row.
constexpr std::string_view kColumns =
    "SELECT goal_id::text AS goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, "
    "scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation::text AS "
    "meta_deliberation, retired_at FROM fenralens.goals ";
constexpr std::string_view kExists = "SELECT 1 FROM fenralens.goals WHERE goal_id = $1";
// The NULL test makes the first retirement final: a later call with another instant matches no row
// and leaves the first one standing.
constexpr std::string_view kRetire =
    "UPDATE fenralens.goals SET retired_at = $2 WHERE goal_id = $1 AND retired_at IS NULL";

// The constraint a CHECK failure names in its text (`violates check constraint "name"`).
std::string check_constraint_name(const std::string& message) {
  // From `violates check constraint "scope_ok"` this takes scope_ok. A message without the marker,
  // such as one in another server language, or without the closing quote gives "?", so the error
  // can still be reported.
  const std::string marker = "check constraint \"";
  const std::size_t start = message.find(marker);
  if (start == std::string::npos) return "?";
  const std::size_t end = message.find('"', start + marker.size());
  if (end == std::string::npos) return "?";
  return message.substr(start + marker.size(), end - start - marker.size());
}

// `decode_goal_row`: a stored word outside the vocabularies or a column that does not read is a
// backend error under `label`.
records::Goal decode_goal_row(const PgResult& result, int row, std::string_view label) {
  try {
    records::Goal out;
    out.goal_id = result.text(row, "goal_id");
    out.declared_by_key_id = result.text(row, "declared_by_key_id");
    out.declared_at = result.instant(row, "declared_at");
    out.goal_text = result.text(row, "goal_text");
    // Kind and cohort id are read together because the shared rule judges them as a pair; the
    // cohort column may be NULL.
    out.scope = rules::stored_goal_scope(result.text(row, "scope_kind"),
                                         result.opt_text(row, "scope_cohort_id"), label,
                                         rules::kPostgresGoalRowTexts);
    out.meta_goal_alignment.dimension =
        rules::stored_goal_dimension(result.text(row, "meta_dimension"), label);
    out.meta_goal_alignment.rationale = result.text(row, "meta_rationale");
    out.meta_goal_alignment.deliberation_ref =
        rules::stored_deliberation_ref(result.opt_text(row, "meta_deliberation"), label,
                                       rules::kPostgresGoalRowTexts);
    out.retired_at = result.opt_instant(row, "retired_at");
    return out;
  } catch (const FederationError&) {
    // The stored_ helpers were given the label and word their own failures, so those pass through
    // unchanged. The handler below puts the label on failures of the plain column reads.
    throw;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(label) + error.what());
  }
}

}  // namespace

// Settles a put by the insert's row count first and the stored hash second. Nothing is read
// beforehand, so there is no gap between a check and the insert in which another put could slip
// in.
void PostgresDirectory::put_goal(const records::Goal& goal) const {
  const std::string goal_id = rules::goal_id_text(goal.goal_id);
  records::Goal stored = goal;
  // Replaced before hashing, so the hash covers the id as it is stored and not as the caller
  // spelled it.
  stored.goal_id = goal_id;
  const std::string hash = codecs::goal_row_hash(stored);
  std::optional<std::string> cohort;
  // Any other scope kind binds NULL here, even if the goal carries a cohort id.
  if (stored.scope.kind == records::GoalScope::Kind::cohort) cohort = stored.scope.cohort_id;
  PgPool::Client client = take_client(*backend_);
  std::int64_t inserted = 0;
  // Caught here and not through run_labelled, because the SQLSTATE decides whether the caller or
  // the backend is at fault.
  try {
    inserted =
        client
            ->exec(kInsert,
                   {goal_id, stored.declared_by_key_id, stored.declared_at, stored.goal_text,
                    rules::canonicalize_goal_text(stored.goal_text),
                    rules::goal_scope_word(stored.scope.kind), cohort,
                    rules::goal_dimension_word(stored.meta_goal_alignment.dimension),
                    stored.meta_goal_alignment.rationale, rules::deliberation_column(stored),
                    stored.retired_at, hash})
            .affected();
  } catch (const PgError& error) {
    const std::string message = error.what();
    // Foreign key violation: the declaring key is not stored, so the goal is refused as a bad
    // argument.
    if (error.sqlstate() == "23503") {
      throw FederationError::invalid_argument("FK constraint violated on put_goal: " + message);
    }
    // Check violation: the values broke a table rule. The constraint is named in the text so that
    // the caller can tell which one.
    if (error.sqlstate() == "23514") {
      throw FederationError::invalid_argument("CHECK constraint violated on put_goal (constraint=\"" +
                                              check_constraint_name(message) + "\"): " + message);
    }
    throw FederationError::backend("insert goal: " + message);
  }
  // One row means the goal is new; zero means the id was already taken and the hashes must decide.
  if (inserted == 1) return;
  const PgResult held = run_labelled("put_goal conflict check",
                                     [&] { return client->exec(kStoredHash, {goal_id}); });
  if (held.rows() == 0) return;
  std::string stored_hash;
  try {
    stored_hash = held.text(0, "persist_row_hash");
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("put_goal conflict check: ") + error.what());
  }
  // Equal hashes make this a repeat, which returns like a first put. A different hash throws, and
  // the stored goal stays as it was.
  if (stored_hash != hash) throw rules::goal_conflict(goal_id);
}

std::optional<records::Goal> PostgresDirectory::get_goal(std::string_view goal_id) const {
  const std::string id = rules::goal_id_text(goal_id);
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("get_goal", [&] {
    return client->exec(std::string(kColumns) + "WHERE goal_id = $1", {id});
  });
  // An unknown id is an empty answer, not an error, unlike in retire_goal.
  if (result.rows() == 0) return std::nullopt;
  return decode_goal_row(result, 0, "get_goal: ");
}

std::vector<records::Goal> PostgresDirectory::list_goals(const records::GoalsFilter& filter) const {
  // The shared builder returns the SQL and its values together; '$' asks for PostgreSQL's
  // placeholder style, and the values must be bound in the order they come.
  const GoalsListing listing = goals_listing(filter, kColumns, '$');
  const std::vector<PgParam> params(listing.values.begin(), listing.values.end());
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_goals", [&] {
    return client->exec(listing.sql, std::span<const PgParam>(params.data(), params.size()));
  });
  std::vector<records::Goal> goals;
  goals.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    goals.push_back(decode_goal_row(result, row, "list_goals: "));
  }
  // Sorted again in memory, so the final order is that of the shared rule and does not rest on the
  // statement.
  rules::sort_goals(goals);
  return goals;
}

// Two statements, because the update alone cannot tell a missing goal from one already retired:
// both change zero rows.
void PostgresDirectory::retire_goal(std::string_view goal_id, const base::Instant& retired_at) const {
  const std::string id = rules::goal_id_text(goal_id);
  PgPool::Client client = take_client(*backend_);
  const PgResult exists =
      run_labelled("retire_goal existence", [&] { return client->exec(kExists, {id}); });
  if (exists.rows() == 0) throw rules::goal_missing(id);
  // The row count is ignored on purpose of the rule above: retiring a second time succeeds and
  // keeps the first instant.
  run_labelled("retire_goal update", [&] { return client->exec(kRetire, {id, retired_at}); });
}

}  // namespace fenra::store::postgres
