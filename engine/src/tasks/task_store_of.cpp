/*
 * Picks the backend for the task and thought stores from the engine's parts: a set postgres part
 * wins, otherwise the sqlite part is passed on without a test of its own.
 */
#include "fenra/engine/engine.hpp"
#include "fenra/engine/tasks/task_store.hpp"
#include "fenra/store/postgres/task_stores.hpp"
#include "fenra/store/sqlite/task_stores.hpp"

namespace fenra::engine::tasks {

std::unique_ptr<store::tasks::TaskStore> task_store_of(const EngineParts& parts) {
  if (parts.postgres) return store::postgres::make_task_store(parts.postgres);
  return store::sqlite::make_task_store(parts.sqlite);
}

std::unique_ptr<store::tasks::ThoughtStore> thought_store_of(const EngineParts& parts) {
  if (parts.postgres) return store::postgres::make_thought_store(parts.postgres);
  return store::sqlite::make_thought_store(parts.sqlite);
}

}  // namespace fenra::engine::tasks
