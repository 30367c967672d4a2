#pragma once

// The agent's thoughts: steps of reasoning that belong to one task and may hang under a parent
// thought. The Thought record and its JSON forms, the closed status vocabulary, the listing
// filter and page, and the write check.
//
// context, ponder_notes and final_action are held as parsed values whose objects are ordered
// by key. Instants are UTC. Nothing relates a thought's depth to its parent's, and nothing
// stops parent links from forming a cycle: the descendant walk copes with one.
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
#include "fenra/engine/tasks/task.hpp"

namespace fenra::engine::tasks {

enum class ThoughtStatus : std::uint8_t { pending, processing, completed, failed, deferred };

std::string_view thought_status_word(ThoughtStatus status) noexcept;
// Exact and case-sensitive; anything else is none.
std::optional<ThoughtStatus> parse_thought_status(std::string_view word) noexcept;

struct Thought {
  std::string thought_id;
  std::string source_task_id;
  std::optional<std::string> channel_id;
  std::string thought_type = "standard";
  ThoughtStatus status = ThoughtStatus::pending;
  base::Instant created_at;
  base::Instant updated_at;
  std::int32_t round_number = 0;
  std::string content;
  std::optional<base::json::Value> context;
  std::int32_t thought_depth = 0;
  std::optional<base::json::Value> ponder_notes;
  std::optional<std::string> parent_thought_id;
  std::optional<base::json::Value> final_action;
  std::string agent_occurrence_id;
};

// Every member optional; absent or null filters nothing. The member order is the order of the
// array form and of the listing's conditions.
struct ThoughtFilter {
  std::optional<std::string> source_task_id;
  std::optional<ThoughtStatus> status;
  std::optional<std::string> agent_occurrence_id;
  std::optional<std::string> parent_thought_id;
  std::optional<base::Instant> updated_after;   // inclusive
  std::optional<base::Instant> updated_before;  // inclusive
  std::optional<base::Instant> created_before;  // exclusive
  std::optional<base::Instant> created_after;   // inclusive
};

struct ThoughtListPage {
  std::vector<Thought> items;
  std::optional<ListCursor> next_cursor;
};

// ---- JSON (readers throw base::json::ParseError; an object or an array of the fields in
// declaration order, only white space after it) ----

Thought read_thought(std::string_view text);
ThoughtFilter read_thought_filter(std::string_view text);
ListCursor read_thought_cursor(std::string_view text);

std::string write_thought(const Thought& thought);
// A JSON array of thoughts in the given order; "[]" for none.
std::string write_thought_list(const std::vector<Thought>& thoughts);
std::string write_thought_list_page(const ThoughtListPage& page);

// The first failed rule's text ("thought_id required", ...), or none.
std::optional<std::string> thought_write_refusal(const Thought& thought);

}  // namespace fenra::engine::tasks

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<engine::tasks::ThoughtStatus> =
    word_table<engine::tasks::ThoughtStatus>(
        "ThoughtStatus", EnumForm::external,
        {{engine::tasks::ThoughtStatus::pending, "pending"},
         {engine::tasks::ThoughtStatus::processing, "processing"},
         {engine::tasks::ThoughtStatus::completed, "completed"},
         {engine::tasks::ThoughtStatus::failed, "failed"},
         {engine::tasks::ThoughtStatus::deferred, "deferred"}});

template <>
inline constexpr auto fields<engine::tasks::Thought> = table<engine::tasks::Thought>(
    "Thought", required("thought_id", &engine::tasks::Thought::thought_id),
    required("source_task_id", &engine::tasks::Thought::source_task_id),
    in_array_required(optional_omitted("channel_id", &engine::tasks::Thought::channel_id)),
    in_array_required(defaulted("thought_type", &engine::tasks::Thought::thought_type)),
    required("status", &engine::tasks::Thought::status),
    required("created_at", &engine::tasks::Thought::created_at),
    required("updated_at", &engine::tasks::Thought::updated_at),
    in_array_required(defaulted("round_number", &engine::tasks::Thought::round_number)),
    required("content", &engine::tasks::Thought::content),
    in_array_required(optional_omitted("context", &engine::tasks::Thought::context)),
    in_array_required(defaulted("thought_depth", &engine::tasks::Thought::thought_depth)),
    in_array_required(optional_omitted("ponder_notes", &engine::tasks::Thought::ponder_notes)),
    in_array_required(optional_omitted("parent_thought_id",
                                       &engine::tasks::Thought::parent_thought_id)),
    in_array_required(optional_omitted("final_action", &engine::tasks::Thought::final_action)),
    required("agent_occurrence_id", &engine::tasks::Thought::agent_occurrence_id));

template <>
inline constexpr auto fields<engine::tasks::ThoughtFilter> = table<engine::tasks::ThoughtFilter>(
    "ThoughtFilter",
    in_array_required(optional_omitted("source_task_id",
                                       &engine::tasks::ThoughtFilter::source_task_id)),
    in_array_required(optional_omitted("status", &engine::tasks::ThoughtFilter::status)),
    in_array_required(optional_omitted("agent_occurrence_id",
                                       &engine::tasks::ThoughtFilter::agent_occurrence_id)),
    in_array_required(optional_omitted("parent_thought_id",
                                       &engine::tasks::ThoughtFilter::parent_thought_id)),
    in_array_required(optional_omitted("updated_after",
                                       &engine::tasks::ThoughtFilter::updated_after)),
    in_array_required(optional_omitted("updated_before",
                                       &engine::tasks::ThoughtFilter::updated_before)),
    in_array_required(optional_omitted("created_before",
                                       &engine::tasks::ThoughtFilter::created_before)),
    in_array_required(optional_omitted("created_after",
                                       &engine::tasks::ThoughtFilter::created_after)));

template <>
inline constexpr auto fields<engine::tasks::ThoughtListPage> =
    table<engine::tasks::ThoughtListPage>(
        "ThoughtListPage", defaulted("items", &engine::tasks::ThoughtListPage::items),
        optional_omitted("next_cursor", &engine::tasks::ThoughtListPage::next_cursor));

}  // namespace fenra::codecs
