#pragma once

// The agent's tasks: the Task record and its JSON forms, the closed status vocabulary, the
// listing filter, cursor and page, the two upsert and claim results, the write check and the
// correlation id the upsert de-duplicates on.
//
// context, outcome and images are held as parsed values whose objects are ordered by key, so
// every text written from them lists members by name. Instants are UTC.
//
// Threads: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::store::tasks {

// Declaration order is the order the unknown-variant text lists the words in. The set only
// grows: it must stay a superset of what the agent writes.
enum class TaskStatus : std::uint8_t {
  pending,
  active,
  completed,
  failed,
  cancelled,
  deferred,
  rejected
};

std::string_view as_sql_str(TaskStatus status) noexcept;
// Exact and case-sensitive; anything else is none.
std::optional<TaskStatus> parse_task_status(std::string_view word) noexcept;

struct Task {
  std::string task_id;
  std::string channel_id;
  std::string description;
  TaskStatus status = TaskStatus::pending;
  std::int32_t priority = 0;
  base::Instant created_at;
  base::Instant updated_at;
  std::optional<std::string> parent_task_id;
  std::optional<base::json::Value> context;
  std::optional<base::json::Value> outcome;
  std::int32_t retry_count = 0;
  std::optional<std::string> signed_by;
  std::optional<std::string> signature;
  std::optional<base::Instant> signed_at;
  bool updated_info_available = false;
  std::optional<std::string> updated_info_content;
  std::string agent_occurrence_id;
  std::optional<base::json::Value> images;
};

// Every member optional; absent or null filters nothing.
struct TaskFilter {
  std::optional<std::string> agent_occurrence_id;
  std::optional<TaskStatus> status;
  std::optional<std::string> channel_id;
  std::optional<std::string> parent_task_id;
  std::optional<base::Instant> updated_after;   // inclusive
  std::optional<base::Instant> updated_before;  // inclusive
  std::optional<base::Instant> created_before;  // exclusive
  std::optional<base::Instant> created_after;   // inclusive
};

inline constexpr std::string_view kCursorVersion = "v1";
inline constexpr std::int64_t kMaxPageLimit = 10000;

// The position after the last row of a page in the order (updated_at, id) descending. The
// version is checked by the store, not by the reader.
struct ListCursor {
  std::string version;
  base::Instant last_ts;
  std::string last_id;
};

struct TaskListPage {
  std::vector<Task> items;
  std::optional<ListCursor> next_cursor;
};

struct TaskUpsertOutcome {
  // False: another task of the same occurrence already holds the correlation id; `task` is
  // that task and nothing was written.
  bool stored = true;
  Task task;
};

struct ClaimResult {
  bool inserted = false;
  Task task;  // as read back in the claiming transaction, in both outcomes
};

// ---- JSON (readers throw base::json::ParseError; one value, only white space after it) ----

Task read_task(std::string_view text);
TaskFilter read_task_filter(std::string_view text);
ListCursor read_task_cursor(std::string_view text);

// Compact, members in record order, absent optional members left out.
std::string write_task(const Task& task);
// {"items":[...]} with "next_cursor" after it only when the page has one.
std::string write_task_list_page(const TaskListPage& page);
// {"outcome":"stored"|"already_exists","task":{...}}.
std::string write_task_upsert_outcome(const TaskUpsertOutcome& outcome);
// {"outcome":"stored"|"already_claimed","task":{...}}, written as a generic value: the members
// of every object, the task's included, in ascending name order.
std::string write_claim_result(const ClaimResult& result);

// ---- checks ----

// The first failed rule's text ("task_id required", ...), or none. Only emptiness and the
// retry count's sign are tested.
std::optional<std::string> task_write_refusal(const Task& task);
// The context's `correlation_id` when the context is an object whose member is a non-empty
// string.
std::optional<std::string> task_correlation_id(const Task& task);

}  // namespace fenra::store::tasks

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<store::tasks::TaskStatus> =
    word_table<store::tasks::TaskStatus>("TaskStatus", EnumForm::external,
                                         {{store::tasks::TaskStatus::pending, "pending"},
                                          {store::tasks::TaskStatus::active, "active"},
                                          {store::tasks::TaskStatus::completed, "completed"},
                                          {store::tasks::TaskStatus::failed, "failed"},
                                          {store::tasks::TaskStatus::cancelled, "cancelled"},
                                          {store::tasks::TaskStatus::deferred, "deferred"},
                                          {store::tasks::TaskStatus::rejected, "rejected"}});

template <>
inline constexpr auto fields<store::tasks::Task> = table<store::tasks::Task>(
    "Task", required("task_id", &store::tasks::Task::task_id),
    required("channel_id", &store::tasks::Task::channel_id),
    required("description", &store::tasks::Task::description),
    required("status", &store::tasks::Task::status),
    defaulted("priority", &store::tasks::Task::priority),
    required("created_at", &store::tasks::Task::created_at),
    required("updated_at", &store::tasks::Task::updated_at),
    optional_omitted("parent_task_id", &store::tasks::Task::parent_task_id),
    optional_omitted("context", &store::tasks::Task::context),
    optional_omitted("outcome", &store::tasks::Task::outcome),
    defaulted("retry_count", &store::tasks::Task::retry_count),
    optional_omitted("signed_by", &store::tasks::Task::signed_by),
    optional_omitted("signature", &store::tasks::Task::signature),
    optional_omitted("signed_at", &store::tasks::Task::signed_at),
    defaulted("updated_info_available", &store::tasks::Task::updated_info_available),
    optional_omitted("updated_info_content", &store::tasks::Task::updated_info_content),
    required("agent_occurrence_id", &store::tasks::Task::agent_occurrence_id),
    optional_omitted("images", &store::tasks::Task::images));

template <>
inline constexpr auto fields<store::tasks::TaskFilter> = table<store::tasks::TaskFilter>(
    "TaskFilter",
    optional_omitted("agent_occurrence_id", &store::tasks::TaskFilter::agent_occurrence_id),
    optional_omitted("status", &store::tasks::TaskFilter::status),
    optional_omitted("channel_id", &store::tasks::TaskFilter::channel_id),
    optional_omitted("parent_task_id", &store::tasks::TaskFilter::parent_task_id),
    optional_omitted("updated_after", &store::tasks::TaskFilter::updated_after),
    optional_omitted("updated_before", &store::tasks::TaskFilter::updated_before),
    optional_omitted("created_before", &store::tasks::TaskFilter::created_before),
    optional_omitted("created_after", &store::tasks::TaskFilter::created_after));

template <>
inline constexpr auto fields<store::tasks::ListCursor> = table<store::tasks::ListCursor>(
    "TaskCursor", required("version", &store::tasks::ListCursor::version),
    required("last_ts", &store::tasks::ListCursor::last_ts),
    required("last_id", &store::tasks::ListCursor::last_id));

template <>
inline constexpr auto fields<store::tasks::TaskListPage> = table<store::tasks::TaskListPage>(
    "TaskListPage", defaulted("items", &store::tasks::TaskListPage::items),
    optional_omitted("next_cursor", &store::tasks::TaskListPage::next_cursor));

}  // namespace fenra::codecs
