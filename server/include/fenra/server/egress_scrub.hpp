#pragma once

// The egress scrub: the personal-data scrubber a host hands to the engine. It decodes one batch
// envelope, runs the trace scrubber over every trace at the batch's level, and reports the level
// it really applied; a full_traces batch on a node without a named-entity model is scrubbed at
// detailed and says so, while the envelope keeps the label it came with (the engine relabels).
// All or nothing: the first failing trace fails the whole batch and nothing is returned.
//
// Threads: any; the scrubber's process-wide objects are shared read-only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenra::records {
struct BatchEnvelope;
}

namespace fenra::server::scrub {

struct ScrubOutcome {
  std::string applied_trace_level;
  std::optional<std::string> model_digest;  // always none here
  std::uint64_t fields_modified = 0;
  bool ner_ran = false;
};

struct ScrubbedEnvelope {
  std::string envelope_json;
  ScrubOutcome outcome;
};

// Scrubs `envelope` in place; may set its trace_level to the applied level. Throws base::Error
// with the failing step's message.
ScrubOutcome scrub_envelope(records::BatchEnvelope& envelope);

// Decode, scrub, restore the label, encode. Throws base::Error with the message.
ScrubbedEnvelope scrub_envelope_json(std::string_view text);

}  // namespace fenra::server::scrub
