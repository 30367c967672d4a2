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
#include "fenra/store/common/tasks/task.hpp"

namespace fenra::store::tasks {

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

}  // namespace fenra::store::tasks

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<store::tasks::ThoughtStatus> =
    word_table<store::tasks::ThoughtStatus>("ThoughtStatus", EnumForm::external,
                                            {{store::tasks::ThoughtStatus::pending, "pending"},
                                             {store::tasks::ThoughtStatus::processing,
                                              "processing"},
                                             {store::tasks::ThoughtStatus::completed, "completed"},
                                             {store::tasks::ThoughtStatus::failed, "failed"},
                                             {store::tasks::ThoughtStatus::deferred, "deferred"}});

template <>
inline constexpr auto fields<store::tasks::Thought> = table<store::tasks::Thought>(
    "Thought", required("thought_id", &store::tasks::Thought::thought_id),
    required("source_task_id", &store::tasks::Thought::source_task_id),
    in_array_required(optional_omitted("channel_id", &store::tasks::Thought::channel_id)),
    in_array_required(defaulted("thought_type", &store::tasks::Thought::thought_type)),
    required("status", &store::tasks::Thought::status),
    required("created_at", &store::tasks::Thought::created_at),
    required("updated_at", &store::tasks::Thought::updated_at),
    in_array_required(defaulted("round_number", &store::tasks::Thought::round_number)),
    required("content", &store::tasks::Thought::content),
    in_array_required(optional_omitted("context", &store::tasks::Thought::context)),
    in_array_required(defaulted("thought_depth", &store::tasks::Thought::thought_depth)),
    in_array_required(optional_omitted("ponder_notes", &store::tasks::Thought::ponder_notes)),
    in_array_required(optional_omitted("parent_thought_id",
                                       &store::tasks::Thought::parent_thought_id)),
    in_array_required(optional_omitted("final_action", &store::tasks::Thought::final_action)),
    required("agent_occurrence_id", &store::tasks::Thought::agent_occurrence_id));

template <>
inline constexpr auto fields<store::tasks::ThoughtFilter> = table<store::tasks::ThoughtFilter>(
    "ThoughtFilter",
    in_array_required(optional_omitted("source_task_id",
                                       &store::tasks::ThoughtFilter::source_task_id)),
    in_array_required(optional_omitted("status", &store::tasks::ThoughtFilter::status)),
    in_array_required(optional_omitted("agent_occurrence_id",
                                       &store::tasks::ThoughtFilter::agent_occurrence_id)),
    in_array_required(optional_omitted("parent_thought_id",
                                       &store::tasks::ThoughtFilter::parent_thought_id)),
    in_array_required(optional_omitted("updated_after",
                                       &store::tasks::ThoughtFilter::updated_after)),
    in_array_required(optional_omitted("updated_before",
                                       &store::tasks::ThoughtFilter::updated_before)),
    in_array_required(optional_omitted("created_before",
                                       &store::tasks::ThoughtFilter::created_before)),
    in_array_required(optional_omitted("created_after",
                                       &store::tasks::ThoughtFilter::created_after)));

template <>
inline constexpr auto fields<store::tasks::ThoughtListPage> = table<store::tasks::ThoughtListPage>(
    "ThoughtListPage", defaulted("items", &store::tasks::ThoughtListPage::items),
    optional_omitted("next_cursor", &store::tasks::ThoughtListPage::next_cursor));

}  // namespace fenra::codecs
