/*
 * Converts trace enums to and from their words and reads event timestamps. Both directions use the
 * same tables, with the enumerator's number as the index, so each table must list its words in
 * enumerator order.
 */
#include "fenra/records/trace_event.hpp"

#include "fenra/records/trace_component.hpp"

namespace fenra::records {
namespace {

// The match is exact, case included, and unknown text gives nullopt. The position found becomes
// the enumerator, the reverse of the indexing in word.
template <typename E, std::size_t N>
std::optional<E> find_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::string_view word(ReasoningEventType type) {
  return kReasoningEventTypeWords[static_cast<std::size_t>(type)];
}
std::string_view word(TraceLevel level) {
  return kTraceLevelWords[static_cast<std::size_t>(level)];
}
std::string_view word(VerificationSource source) {
  return kVerificationSourceWords[static_cast<std::size_t>(source)];
}

std::optional<ReasoningEventType> parse_reasoning_event_type(std::string_view text) {
  return find_word<ReasoningEventType>(kReasoningEventTypeWords, text);
}
std::optional<TraceLevel> parse_trace_level(std::string_view text) {
  return find_word<TraceLevel>(kTraceLevelWords, text);
}
std::optional<VerificationSource> parse_verification_source(std::string_view text) {
  return find_word<VerificationSource>(kVerificationSourceWords, text);
}

// Text that does not parse yields the current time instead of an error, so the result for such
// text differs from call to call.
base::Instant parse_timestamp_or_now(std::string_view text) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError&) {
    return base::Instant::now();
  }
}

}  // namespace fenra::records
