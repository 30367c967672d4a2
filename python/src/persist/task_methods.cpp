// The agent's tasks and thoughts as Engine methods. Each decodes its arguments after the usable
// check, in the order the checks are fixed (the status word before any JSON, the filter before
// the cursor), then runs one operation of the engine's backend (SQLite or PostgreSQL) and
// writes its result.

#include "persist/task_methods.hpp"

#include <exception>
#include <string>
#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/tasks.hpp"
#include "persist/document_args.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace tasks = store::tasks;

// Callers count on this never returning: task_update_status and thought_update_status dereference
// their parsed status right after the check, and reading an empty optional there would be
// undefined.
[[noreturn]] void refuse(const std::string& text) {
  throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, text);
}

// One JSON document of any kind, only white space after it; objects ordered by key.
base::json::Value json_argument(std::string_view name, const std::string& text) {
  // Parsing and key ordering both run inside the reader handed to decode, so a failure in either
  // is reported under the argument's name. An input of {"b":1,"a":2} reaches the store as
  // {"a":2,"b":1}.
  return decode(name, text, [](const std::string& t) {
    base::json::Value value = base::json::parse(t);
    codecs::detail::order_keys(value);
    return value;
  });
}

// Keeps two cases apart: an absent argument gives nullopt, while the text null is parsed and gives
// a present value holding JSON null. The store methods receive that difference unchanged.
std::optional<base::json::Value> optional_json_argument(std::string_view name,
                                                        const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return json_argument(name, *text);
}

// The store's failure as the exception its code token names, with its display text.
template <typename F>
decltype(auto) on_tasks(engine::EngineHandle& h, F&& fn) {
  // The backend's tasks() call is inside the try as well, so a LensServiceError from getting the
  // store is converted just like one from using it. Other exception types pass through untouched.
  try {
    // The pointer returned by tasks() is a temporary that lives until this return statement ends,
    // so fn may use the store reference during its call but must not hand it out.
    return std::forward<F>(fn)(*h.parts().backend->tasks());
  } catch (const tasks::LensServiceError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

// The thought-side twin of on_tasks: same conversion and same lifetime rule, over the backend's
// thoughts() store. A change to the error handling in one belongs in the other too.
template <typename F>
decltype(auto) on_thoughts(engine::EngineHandle& h, F&& fn) {
  try {
    return std::forward<F>(fn)(*h.parts().backend->thoughts());
  } catch (const tasks::LensServiceError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

}  // namespace

std::string task_upsert(engine::EngineHandle& h, const std::string& task_json) {
  const tasks::Task task = decode("Task", task_json, tasks::read_task);
  const tasks::TaskUpsertOutcome outcome =
      on_tasks(h, [&](tasks::TaskStore& store) { return store.upsert_task(task); });
  // The outcome is written after on_tasks has returned, so an error from the writer does not go
  // through the store error conversion.
  return encode("TaskUpsertOutcome", [&] { return tasks::write_task_upsert_outcome(outcome); });
}

std::optional<std::string> task_get(engine::EngineHandle& h, const std::string& task_id) {
  const auto task = on_tasks(h, [&](tasks::TaskStore& store) { return store.get_task(task_id); });
  // A missing task is an ordinary answer, not an error: nullopt leaves here before anything is
  // encoded, whereas a store failure has already thrown.
  if (!task) return std::nullopt;
  return encode("Task", [&] { return tasks::write_task(*task); });
}

std::string task_list(engine::EngineHandle& h, const std::string& filter_json,
                      const std::optional<std::string>& cursor_json, std::int64_t limit) {
  const tasks::TaskFilter filter = decode("TaskFilter", filter_json, tasks::read_task_filter);
  // An absent cursor stays nullopt for the store. Tasks and thoughts share the ListCursor type,
  // but each has its own reader and its own name in the refusal text, so the readers must not be
  // swapped.
  std::optional<tasks::ListCursor> cursor;
  if (cursor_json) cursor = decode("TaskCursor", *cursor_json, tasks::read_task_cursor);
  const tasks::TaskListPage page =
      on_tasks(h, [&](tasks::TaskStore& store) { return store.list_tasks(filter, cursor, limit); });
  return encode("TaskListPage", [&] { return tasks::write_task_list_page(page); });
}

bool task_update_status(engine::EngineHandle& h, const std::string& task_id,
                        const std::string& new_status,
                        const std::optional<std::string>& outcome_json) {
  // The status word is checked first, so a call with both a bad word and malformed outcome JSON
  // reports "unknown TaskStatus: ..." and never parses the outcome.
  const auto status = tasks::parse_task_status(new_status);
  if (!status) refuse("unknown TaskStatus: " + new_status);
  const auto outcome = optional_json_argument("outcome_json", outcome_json);
  return on_tasks(h, [&](tasks::TaskStore& store) {
    return store.update_task_status(task_id, *status, outcome);
  });
}

std::string task_try_claim_shared(engine::EngineHandle& h, const std::string& task_json) {
  // The claim takes a whole Task document, read by the same reader as task_upsert, and not just an
  // id. The store's verdict comes back as a ClaimResult document.
  const tasks::Task task = decode("Task", task_json, tasks::read_task);
  const tasks::ClaimResult result =
      on_tasks(h, [&](tasks::TaskStore& store) { return store.try_claim_shared_task(task); });
  return encode("ClaimResult", [&] { return tasks::write_claim_result(result); });
}

bool task_delete(engine::EngineHandle& h, const std::string& task_id) {
  return on_tasks(h, [&](tasks::TaskStore& store) { return store.delete_task(task_id); });
}

void thought_upsert(engine::EngineHandle& h, const std::string& thought_json) {
  const tasks::Thought thought = decode("Thought", thought_json, tasks::read_thought);
  // Nothing is returned on success, unlike task_upsert with its outcome document; a failure shows
  // only as an exception.
  on_thoughts(h, [&](tasks::ThoughtStore& store) { store.upsert_thought(thought); });
}

std::optional<std::string> thought_get(engine::EngineHandle& h, const std::string& thought_id) {
  const auto thought =
      on_thoughts(h, [&](tasks::ThoughtStore& store) { return store.get_thought(thought_id); });
  if (!thought) return std::nullopt;
  return encode("Thought", [&] { return tasks::write_thought(*thought); });
}

std::string thought_list(engine::EngineHandle& h, const std::string& filter_json,
                         const std::optional<std::string>& cursor_json, std::int64_t limit) {
  const tasks::ThoughtFilter filter =
      decode("ThoughtFilter", filter_json, tasks::read_thought_filter);
  std::optional<tasks::ListCursor> cursor;
  // Decoded after the filter, so when both documents are malformed the refusal names
  // ThoughtFilter.
  if (cursor_json) cursor = decode("ThoughtCursor", *cursor_json, tasks::read_thought_cursor);
  const tasks::ThoughtListPage page = on_thoughts(
      h, [&](tasks::ThoughtStore& store) { return store.list_thoughts(filter, cursor, limit); });
  return encode("ThoughtListPage", [&] { return tasks::write_thought_list_page(page); });
}

bool thought_update_status(engine::EngineHandle& h, const std::string& thought_id,
                           const std::string& new_status,
                           const std::optional<std::string>& final_action_json) {
  const auto status = tasks::parse_thought_status(new_status);
  if (!status) refuse("unknown ThoughtStatus: " + new_status);
  // Parsed before the store is opened, so malformed JSON leaves the thought's status as it was.
  const auto final_action = optional_json_argument("final_action_json", final_action_json);
  return on_thoughts(h, [&](tasks::ThoughtStore& store) {
    return store.update_thought_status(thought_id, *status, final_action);
  });
}

bool thought_delete(engine::EngineHandle& h, const std::string& thought_id) {
  return on_thoughts(h,
                     [&](tasks::ThoughtStore& store) { return store.delete_thought(thought_id); });
}

std::string thought_get_descendants(engine::EngineHandle& h, const std::string& thought_id) {
  // The id is passed on as plain text with no decoding step, and the store's order of thoughts is
  // the order handed to the writer.
  const std::vector<tasks::Thought> thoughts =
      on_thoughts(h, [&](tasks::ThoughtStore& store) { return store.get_descendants(thought_id); });
  return encode("Vec<Thought>", [&] { return tasks::write_thought_list(thoughts); });
}

}  // namespace fenra::py::persist_engine
