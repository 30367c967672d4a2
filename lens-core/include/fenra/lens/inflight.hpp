#pragma once

// The traces of thoughts whose closing event has not arrived yet, and the per-(thought, event
// type) attempt counters. The store takes no lock: its owner holds the client's mutex for one
// accumulate or one purge, and never across a call into the engine.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/lens/trace.hpp"

namespace fenra::lens {

struct Opened {};
struct Appended {};
struct Rejected {
  std::string raw;  // the event type exactly as received
};
struct Completed {
  SealedTrace trace;  // already removed from the store
};
using AccumulateResult = std::variant<Opened, Appended, Rejected, Completed>;

// The component type of a recognized event-type word ("ReasoningEvent." already dropped), or
// none for a word outside the fifteen.
const char* component_type_of(std::string_view event_type);

class InflightStore {
 public:
  // Folds one event into its thought's trace; "ACTION_RESULT" completes the trace. Never fails.
  AccumulateResult accumulate(ComponentEvent event, const std::string& trace_id);
  // Drops every trace whose started_at does not read as RFC 3339, or whose age in whole seconds
  // exceeds max_age_secs, with its counters; answers how many. A trace exactly that old stays.
  std::uint64_t purge_older_than(std::uint64_t max_age_secs, base::Instant now);
  std::size_t size() const { return traces_.size(); }

 private:
  std::unordered_map<std::string, SealedTrace> traces_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> attempts_;
};

}  // namespace fenra::lens
