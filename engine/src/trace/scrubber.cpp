#include "fenra/engine/trace/scrubber.hpp"

#include <string_view>

#include "fenra/base/log.hpp"

namespace fenra::engine::trace {

namespace {

// The level as log events print it: the variant name, not the wire word.
std::string_view variant_name(records::TraceLevel level) {
  switch (level) {
    case records::TraceLevel::Generic:
      return "Generic";
    case records::TraceLevel::Detailed:
      return "Detailed";
    case records::TraceLevel::FullTraces:
      return "FullTraces";
  }
  return "Generic";
}

}  // namespace

ScrubResult NullScrubber::scrub(records::BatchEnvelope& envelope) const {
  // Only the batch's own level counts; the levels of the events play no part.
  if (envelope.trace_level != records::TraceLevel::Generic) {
    base::log::warn(kScrubLogTarget,
                    "NullScrubber used at non-GENERIC trace level \u2014 content not scrubbed; "
                    "wire a real Scrubber impl in production",
                    {{"trace_level", variant_name(envelope.trace_level)}});
  }
  return ScrubOutcome{.applied_trace_level = std::string(records::word(envelope.trace_level)),
                      .model_digest = std::nullopt,
                      .fields_modified = 0,
                      .ner_ran = false};
}

}  // namespace fenra::engine::trace
