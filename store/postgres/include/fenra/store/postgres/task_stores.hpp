#pragma once

// The task and thought stores (fenra/store/tasks.hpp) over a PostgreSQL backend.

#include <memory>

namespace fenra::store::tasks {
class TaskStore;
class ThoughtStore;
}  // namespace fenra::store::tasks

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<tasks::TaskStore> make_task_store(std::shared_ptr<PostgresBackend> backend);
std::unique_ptr<tasks::ThoughtStore> make_thought_store(std::shared_ptr<PostgresBackend> backend);

}  // namespace fenra::store::postgres
