#pragma once

// The task and thought stores over the node's SQL backend: SQLite (fenralens_tasks,
// fenralens_thoughts) or PostgreSQL (fenralens.tasks, fenralens.thoughts). Both keep one
// contract with the same checks in the same order and the same texts; they differ where the
// Parts of the two dialects do (a unique violation is a conflict on PostgreSQL and an invalid
// argument on SQLite; when foreign keys are checked).
//
// Every failure is a LensServiceError of the store's service ("tasks", "thoughts"); argument
// refusals come before any statement. A missing row is no error for the point operations:
// none, or false.
//
// Threads: safe from any thread; every call blocks on its backend. SQLite runs each call on the
// writer connection under its mutex from its first statement to its last (the writes inside
// "BEGIN IMMEDIATE" ... "COMMIT"), so calls there take turns with every write of the engine;
// PostgreSQL takes one pooled connection per call and opens a transaction only for the claim.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/store/common/tasks/task.hpp"
#include "fenra/store/common/tasks/thought.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store::tasks {

using lens::LensServiceError;

class TaskStore {
 public:
  virtual ~TaskStore() = default;

  // Inserts or overwrites every column but task_id; a correlation id another task of the same
  // occurrence holds writes nothing and answers that task.
  virtual TaskUpsertOutcome upsert_task(const Task& task) = 0;
  virtual std::optional<Task> get_task(std::string_view task_id) = 0;
  // Newest update first (updated_at, then task_id, both descending), at most `limit` in
  // [1, 10000] after `cursor`; a full page carries the cursor of its last task.
  virtual TaskListPage list_tasks(const TaskFilter& filter, const std::optional<ListCursor>& cursor,
                                  std::int64_t limit) = 0;
  // Sets the status and updated_at (now), and the outcome when one is given; false when no
  // task has the id.
  virtual bool update_task_status(std::string_view task_id, TaskStatus status,
                                  const std::optional<base::json::Value>& outcome) = 0;
  // First writer wins: inserts unless the id exists, then reads the row back in the same
  // transaction.
  virtual ClaimResult try_claim_shared_task(const Task& task) = 0;
  // The task's thoughts go with it; a child task refuses the delete (a conflict).
  virtual bool delete_task(std::string_view task_id) = 0;
};

class ThoughtStore {
 public:
  virtual ~ThoughtStore() = default;

  virtual void upsert_thought(const Thought& thought) = 0;
  virtual std::optional<Thought> get_thought(std::string_view thought_id) = 0;
  virtual ThoughtListPage list_thoughts(const ThoughtFilter& filter,
                                        const std::optional<ListCursor>& cursor,
                                        std::int64_t limit) = 0;
  virtual bool update_thought_status(std::string_view thought_id, ThoughtStatus status,
                                     const std::optional<base::json::Value>& final_action) = 0;
  // A thought another row names (a child) refuses the delete (a conflict).
  virtual bool delete_thought(std::string_view thought_id) = 0;
  // The root and every thought below it through parent links, each once even when the stored
  // links form a cycle, ordered by stored thought_depth then thought_id; empty when no thought
  // has the id.
  virtual std::vector<Thought> get_descendants(std::string_view thought_id) = 0;
};

}  // namespace fenra::store::tasks
