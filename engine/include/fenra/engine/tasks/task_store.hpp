#pragma once

// The task and thought stores of the backend the engine opened (fenra/store/tasks.hpp).

#include <memory>

#include "fenra/store/tasks.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::tasks {

std::unique_ptr<store::tasks::TaskStore> task_store_of(const EngineParts& parts);
std::unique_ptr<store::tasks::ThoughtStore> thought_store_of(const EngineParts& parts);

}  // namespace fenra::engine::tasks
