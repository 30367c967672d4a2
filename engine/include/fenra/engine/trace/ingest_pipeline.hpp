#pragma once

// One trace batch in: the raw body of a batch becomes rows of trace_events,
// trace_thought_signatures and trace_llm_calls, or is refused whole.
//
// Order: parse the body (its digest is made only for a refusal's log line), verify every
// trace's hybrid signature (Full mode), fingerprint every component as received, scrub a copy,
// refuse a full_traces batch no named-entity pass treated, sign one scrub record per component,
// build each trace's rows, admit the writer for each row and assemble the trace's attestation
// from the scrubbed copy; then store the attestations (a refused one is counted as skipped),
// the trace rows, the LLM-call rows and the features. Nothing is written before every check has
// passed, so a refused batch leaves the store as it was and may be sent again: rows already
// stored are counted as conflicted, LLM calls are stored again, attestations already held are
// skipped.
//
// Threads: one call runs start to end on the calling thread, one step after another; calls for
// different batches may overlap and share only the store, the scrubber and the signer. The
// context is borrowed for the call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/engine/trace/ingest_error.hpp"
#include "fenra/engine/trace/scrub_records.hpp"
#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/engine/trace/trace_store.hpp"

namespace fenra::engine::trace {

struct IngestContext {
  const TraceStore& store;
  const Scrubber& scrubber;
  // Signs every component's scrub record. Its key id is the scrub key id written on every row
  // and the writer whose admission every row needs.
  const ScrubSigner& scrub_signer;
};

// The summary of an accepted batch; throws IngestError for a refused one.
BatchSummary run_ingest_pipeline(const IngestContext& context, std::string_view body,
                                 VerifyMode mode);

// The last write of a batch: the static features of every trace as received, handed to the
// store in one call. Never fails: a store failure is one WARN event naming the entry count, and
// the rows keep extracted_features NULL.
void write_batch_features(const TraceStore& store, const records::BatchEnvelope& envelope);

// Lower-case hex SHA-256 of the body as received.
std::string wire_body_sha256(std::string_view body);

}  // namespace fenra::engine::trace
