#pragma once

// The task and thought stores (fenra/store/tasks.hpp) over a SQLite backend.

#include <memory>

namespace fenra::store::tasks {
class TaskStore;
class ThoughtStore;
}  // namespace fenra::store::tasks

namespace fenra::store::sqlite {

class SqliteBackend;

std::unique_ptr<tasks::TaskStore> make_task_store(std::shared_ptr<SqliteBackend> backend);
std::unique_ptr<tasks::ThoughtStore> make_thought_store(std::shared_ptr<SqliteBackend> backend);

}  // namespace fenra::store::sqlite
