/*
 * Keeps a timestamp's original text beside its parsed instant, and maps component types to words
 * by enumerator position.
 */
#include "fenra/records/trace_component.hpp"

namespace fenra::records {

TraceTimestamp TraceTimestamp::parse(std::string_view text) {
  return TraceTimestamp{std::string(text), base::parse_rfc3339_strict(text)};
}

std::string_view word(ComponentType type) {
  return kComponentTypeWords[static_cast<std::size_t>(type)];
}

}  // namespace fenra::records
