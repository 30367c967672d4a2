#pragma once

// The direct-ingest door of the node: one trace batch, exactly as an agent or a relay sent it,
// handed to the ingest pipeline over the engine's own store, with the signer and the verify
// mode chosen here and every refusal turned into the kind token (and detail) a host shows its
// caller. A host front end maps a rejection to a client error and a node fault to a server
// error.
//
// Threads: the calling thread runs the whole batch (async hosts go through the blocking pool);
// batches may be ingested concurrently on one engine, sharing the store and the signer only.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/ingest_error.hpp"
#include "fenra/engine/trace/scrubber.hpp"

namespace fenra::engine {

// A refused batch as its caller sees it. `node_fault` is true for store and signing-key
// failures (the node's), false for every rejection of the batch (the sender's).
struct TraceBatchRefusal {
  bool node_fault = false;
  std::string kind;
  std::optional<std::string> detail;
  bool operator==(const TraceBatchRefusal&) const = default;
};

// The kind token and detail of an ingest failure. A schema refusal's detail is the fault
// itself (the reader's message, the version or level found, the field, "{field}:expected=..,
// got=..", the index or depth, "got=..,max=.."); verification, scrub, store and signing
// failures carry none; a treatment mismatch, a write-scope refusal and a pipeline invariant
// carry theirs.
TraceBatchRefusal trace_batch_refusal(const trace::IngestError& error);

using TraceBatchOutcome = std::variant<trace::BatchSummary, TraceBatchRefusal>;

// Runs the batch through the pipeline of the engine's backend with `scrubber`. The pipeline
// signs with the LocalSigner when its key id is the engine's signing key id byte for byte, and
// with the composed classical signer otherwise. A refusal is logged at WARN "ingest rejected"
// (fields error, kind, detail) and returned; nothing else is thrown but internal faults.
TraceBatchOutcome receive_and_persist(const EngineParts& parts, std::string_view body,
                                      trace::VerifyMode mode, const trace::Scrubber& scrubber);

// What a host that logs or keeps a refusal reads beyond its kind: the error's display text and,
// for verify_unknown_key, the signing key id the directory did not know (as the trace named it).
struct TraceBatchRefusalText {
  std::string message;
  std::optional<std::string> unknown_key_id;
};
// As above; on a refusal `text` (when not null) receives its display text and unknown key id.
TraceBatchOutcome receive_and_persist(const EngineParts& parts, std::string_view body,
                                      trace::VerifyMode mode, const trace::Scrubber& scrubber,
                                      TraceBatchRefusalText* text);

}  // namespace fenra::engine
