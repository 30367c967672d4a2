#pragma once

// The one-time mint of the trace attestation for traces stored before ingest minted one: every
// trace of the trace-event projection is reassembled from its rows and attested under the same
// deterministic id, by the same key, as the ingest mint would have. The local write leaves an
// attestation already held under that id as it is, so a second run changes nothing.
//
// The whole projection is read (pages of kBackfillPageRows) before any trace is minted, so the
// memory held grows with the number of stored events; nothing is kept between runs. One
// thread: the pages and the inserts run one after another on the caller's.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::engine {
struct EngineParts;
}  // namespace fenra::engine

namespace fenra::engine::trace {

inline constexpr std::int64_t kBackfillPageRows = 512;

struct TraceBackfillReport {
  std::uint64_t minted = 0;  // traces whose attestation insert succeeded
  // [trace id, kind token of the insert's error], in trace id order.
  std::vector<std::pair<std::string, std::string>> skipped;

  bool operator==(const TraceBackfillReport&) const = default;
};

// The inline envelope of one trace from its events, which must be non-empty and are taken in
// the order given (the components' order): dimension, trace_id, agent_id_hash,
// reassembled_from_projection and the `trace` object, whose trace-level members come from the
// first event.
base::json::Value reassembled_trace_envelope(std::span<const records::TraceEventRow> events);

// Reads the projection, groups it by trace id, orders each trace's events by ts then
// attempt_index (equal keys keep their reading order) and inserts one attestation per trace. A
// refused insert is logged (WARN "fenra-persist: trace attestation backfill skipped (#478)") and
// listed; the other traces go on. Throws records::FederationError: backend "backfill page: ..."
// when a page cannot be read, invalid argument "backfill canonicalize: ..." when a trace's
// envelope has no canonical text (attestations inserted before either stay).
TraceBackfillReport backfill_trace_attestations(const TraceStore& store);

// The same over the engine's own store.
TraceBackfillReport backfill_trace_attestations(const EngineParts& parts);

// {"minted":N,"skipped":[[trace_id,kind],...]}, compact.
std::string trace_backfill_report_json(const TraceBackfillReport& report);

}  // namespace fenra::engine::trace
