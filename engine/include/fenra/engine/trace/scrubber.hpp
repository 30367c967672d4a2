#pragma once

// The engine's scrubber: before anything of a batch is stored, ingest hands the scrubber a copy
// of the batch, which it strips of personal data in place, and records the outcome it reports.
// The stored rows keep the content as received; the scrubbed copy is what the node attests and
// what each row's scrub record describes.
//
// The engine holds exactly one scrubber for its lifetime, shared (reference counted) by every
// ingest call of the process, so implementations accept concurrent calls from several worker
// threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/records/trace_batch.hpp"

namespace fenra::engine::trace {

// The report of one successful scrub call.
struct ScrubOutcome {
  // One of the trace-level words: the level at which the content was actually treated.
  std::string applied_trace_level;
  // Identifies the named-entity model when the scrubber reports one; it travels with the scrub
  // record of every component.
  std::optional<std::string> model_digest;
  // Number of text fields the scrubber modified.
  std::uint64_t fields_modified = 0;
  // Whether the named-entity pass ran.
  bool ner_ran = false;

  bool operator==(const ScrubOutcome&) const = default;
};

// Why a scrub call failed; ingest then rejects the batch with a reason of the failure's kind.
struct ScrubFailure {
  enum class Kind : std::uint8_t {
    External,  // the host-supplied scrubber failed or broke its guarantees
    Internal,  // a scrubber of the engine's own failed
  };
  Kind kind = Kind::Internal;
  std::string message;

  bool operator==(const ScrubFailure&) const = default;
};

using ScrubResult = std::variant<ScrubOutcome, ScrubFailure>;

class Scrubber {
 public:
  virtual ~Scrubber() = default;

  // Scrubs `envelope` in place; the caller owns it (a copy: it keeps the batch as received).
  // Synchronous; called once per batch after parsing and signature checks, before any write.
  //
  // On success every implementation guarantees:
  //  1. `applied_trace_level` is a trace-level word not above the envelope's `trace_level` on
  //     entry (a scrubber may have treated the content at a lower level, never at a higher one);
  //  2. on return the envelope's `trace_level` is `applied_trace_level` (lowering relabels);
  //  3. the envelope keeps its `trace_schema_version` and its number of events, and the event at
  //     position i is the scrubbed form of the event that was at position i;
  //  4. `ner_ran` is true only when the named-entity pass was applied.
  virtual ScrubResult scrub(records::BatchEnvelope& envelope) const = 0;
};

// Installed when the engine is built without a scrubber, so such an engine still runs. It changes
// nothing and reports the batch's own level with no named-entity pass (which ingest refuses for a
// `full_traces` batch). Above `generic` content then goes out unscrubbed, so each such call logs a
// warning. Stateless.
class NullScrubber final : public Scrubber {
 public:
  ScrubResult scrub(records::BatchEnvelope& envelope) const override;
};

// The log target of scrubber events.
inline constexpr std::string_view kScrubLogTarget = "fenra_persist::scrub";

}  // namespace fenra::engine::trace
