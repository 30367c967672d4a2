/*
 * Converts tasks, their filters, cursors and results between JSON text and records, and task
 * states between enum values and words. One word table serves both directions of the state
 * conversion, and a field table per record type drives the reading and writing, so a change to a
 * table alters the stored or exchanged form. The last two functions inspect a task without
 * changing it.
 */
#include "fenra/store/common/tasks/task.hpp"

#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store::tasks {

std::string_view as_sql_str(TaskStatus status) noexcept {
  for (const auto& entry : codecs::enum_words<TaskStatus>.words) {
    if (entry.value == status) return entry.word;
  }
  // Reached only for a value missing from the word table; as the function is noexcept, it answers
  // with a word instead of throwing.
  return "pending";
}

std::optional<TaskStatus> parse_task_status(std::string_view word) noexcept {
  for (const auto& entry : codecs::enum_words<TaskStatus>.words) {
    if (entry.word == word) return entry.value;
  }
  return std::nullopt;
}

Task read_task(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<Task>, false);
}

TaskFilter read_task_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<TaskFilter>, false);
}

ListCursor read_task_cursor(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<ListCursor>, false);
}

std::string write_task(const Task& task) {
  std::string out;
  codecs::detail::write_record(codecs::fields<Task>, task, out);
  return out;
}

std::string write_task_list_page(const TaskListPage& page) {
  std::string out;
  codecs::detail::write_record(codecs::fields<TaskListPage>, page, out);
  return out;
}

std::string write_task_upsert_outcome(const TaskUpsertOutcome& outcome) {
  // The opening text stops exactly where the task's value belongs. The record writer appends to
  // the same string, and the brace pushed afterwards closes the outer object, so these three steps
  // must stay in this order.
  std::string out =
      outcome.stored ? R"({"outcome":"stored","task":)" : R"({"outcome":"already_exists","task":)";
  codecs::detail::write_record(codecs::fields<Task>, outcome.task, out);
  out.push_back('}');
  return out;
}

std::string write_claim_result(const ClaimResult& result) {
  base::json::Object object;
  object.push_back("outcome", base::json::Value(result.inserted ? "stored" : "already_claimed"));
  object.push_back("task", codecs::detail::record_value(codecs::fields<Task>, result.task));
  return base::json::write_compact(base::json::Value(std::move(object)));
}

// Returns the first reason to refuse the task, or nullopt when it may be written. The order of the
// tests decides the message: an empty task_id together with retry_count -1 reports only "task_id
// required".
std::optional<std::string> task_write_refusal(const Task& task) {
  if (task.task_id.empty()) return "task_id required";
  if (task.channel_id.empty()) return "channel_id required";
  if (task.description.empty()) return "description required";
  if (task.agent_occurrence_id.empty()) return "agent_occurrence_id required";
  if (task.retry_count < 0) {
    return "retry_count must be >= 0, got " + std::to_string(task.retry_count);
  }
  return std::nullopt;
}

std::optional<std::string> task_correlation_id(const Task& task) {
  if (!task.context || !task.context->is_object()) return std::nullopt;
  const base::json::Value* id = task.context->as_object().find("correlation_id");
  // An empty string or a non-string id counts as no id, so a caller never receives an empty one.
  if (id == nullptr || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return id->as_string();
}

}  // namespace fenra::store::tasks
