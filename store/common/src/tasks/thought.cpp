/*
 * Converts thoughts, their filters, cursors and lists between JSON text and records, and thought
 * states between enum values and words. Field tables drive the reading and writing; the cursor
 * shares its record type with the task listing but is read through a table of its own. A separate
 * check gives the reason why a thought may not be written, and the writers here do not run it
 * themselves.
 */
#include "fenra/store/common/tasks/thought.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::store::tasks {

namespace {

// The cursor read under the thought listing's own type name.
inline constexpr auto kThoughtCursorFields =
    codecs::table<ListCursor>("ThoughtCursor", codecs::required("version", &ListCursor::version),
                              codecs::required("last_ts", &ListCursor::last_ts),
                              codecs::required("last_id", &ListCursor::last_id));

}  // namespace

std::string_view thought_status_word(ThoughtStatus status) noexcept {
  for (const auto& entry : codecs::enum_words<ThoughtStatus>.words) {
    if (entry.value == status) return entry.word;
  }
  // Only a value missing from the word table gets here; the noexcept function still has to return
  // a word.
  return "pending";
}

std::optional<ThoughtStatus> parse_thought_status(std::string_view word) noexcept {
  for (const auto& entry : codecs::enum_words<ThoughtStatus>.words) {
    if (entry.word == word) return entry.value;
  }
  // An unknown word is reported as nullopt, unlike the opposite direction, which falls back to
  // "pending".
  return std::nullopt;
}

Thought read_thought(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<Thought>, false);
}

ThoughtFilter read_thought_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<ThoughtFilter>, false);
}

ListCursor read_thought_cursor(std::string_view text) {
  return codecs::detail::read_document(text, kThoughtCursorFields, false);
}

std::string write_thought(const Thought& thought) {
  std::string out;
  // Merely a starting capacity that saves early reallocations; longer records still grow the
  // string.
  out.reserve(128);
  codecs::detail::write_record(codecs::fields<Thought>, thought, out);
  return out;
}

std::string write_thought_list(const std::vector<Thought>& thoughts) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < thoughts.size(); ++i) {
    // The comma goes before each element except the first, so an empty list comes out as "[]" and
    // no comma trails.
    if (i != 0) out.push_back(',');
    codecs::detail::write_record(codecs::fields<Thought>, thoughts[i], out);
  }
  out.push_back(']');
  return out;
}

std::string write_thought_list_page(const ThoughtListPage& page) {
  std::string out;
  codecs::detail::write_record(codecs::fields<ThoughtListPage>, page, out);
  return out;
}

// Returns the first failed requirement, or nullopt when the thought may be written. Empty text
// fields are tested before the numbers, so a thought with no content and round_number -1 is
// refused with "content required".
std::optional<std::string> thought_write_refusal(const Thought& thought) {
  if (thought.thought_id.empty()) return "thought_id required";
  if (thought.source_task_id.empty()) return "source_task_id required";
  if (thought.content.empty()) return "content required";
  if (thought.agent_occurrence_id.empty()) return "agent_occurrence_id required";
  if (thought.thought_type.empty()) return "thought_type required";
  if (thought.round_number < 0) {
    return "round_number must be >= 0, got " + std::to_string(thought.round_number);
  }
  // Zero is accepted; only negative depths are refused, and the message repeats the value
  // received.
  if (thought.thought_depth < 0) {
    return "thought_depth must be >= 0, got " + std::to_string(thought.thought_depth);
  }
  return std::nullopt;
}

}  // namespace fenra::store::tasks
