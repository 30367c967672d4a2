#include "fenra/engine/trace/ingest_pipeline.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/complete_trace.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/trace/static_features.hpp"
#include "fenra/engine/trace/trace_attestation.hpp"
#include "fenra/engine/trace/trace_rows.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/engine/trace/writer_admission.hpp"

namespace fenra::engine::trace {

namespace {

// The scrub stage, its refusals raised as the ingest failure each names. A treatment mismatch
// only arises for a batch treated at full_traces without the named-entity pass.
ScrubStage scrub_stage(const IngestContext& context, const records::BatchEnvelope& envelope) {
  auto stage = run_scrub_stage(envelope, context.scrubber, context.scrub_signer);
  if (auto* failure = std::get_if<ScrubStageFailure>(&stage)) {
    switch (failure->kind) {
      case ScrubStageFailure::Kind::ScrubExternal:
        throw IngestError::scrub(false, std::move(failure->message));
      case ScrubStageFailure::Kind::ScrubInternal:
        throw IngestError::scrub(true, std::move(failure->message));
      case ScrubStageFailure::Kind::TreatmentMismatch:
        throw IngestError::scrub_treatment_mismatch("full_traces", false,
                                                    std::move(failure->model_digest));
      case ScrubStageFailure::Kind::Sign:
        throw IngestError::sign(std::move(failure->message));
    }
  }
  return std::get<ScrubStage>(std::move(stage));
}

}  // namespace

void write_batch_features(const TraceStore& store, const records::BatchEnvelope& envelope) {
  if (!store.keeps_features()) return;
  std::vector<FeatureEntry> entries;
  entries.reserve(envelope.events.size());
  for (const records::BatchEvent& event : envelope.events) {
    const records::CompleteTrace& trace = event.trace;
    // The value form of a typed trace cannot fail to build; the features are read from it so
    // that a trace held only as a document is read by the same rules.
    entries.push_back({trace.trace_id, trace.thought_id,
                       extract_static_features(codecs::complete_trace_to_value(trace),
                                               declared_cohort_axes(trace))});
  }
  if (entries.empty()) return;
  try {
    store.update_features_batch(entries);
  } catch (const store::StoreError& e) {
    base::log::warn(
        kIngestLogTarget,
        "pipeline extract UPDATE failed; rows landed with extracted_features=NULL",
        {{"error", std::string(e.what())}, {"count", static_cast<std::uint64_t>(entries.size())}});
  }
}

std::string wire_body_sha256(std::string_view body) {
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return base::hex_encode(digest);
}

BatchSummary run_ingest_pipeline(const IngestContext& context, std::string_view body,
                                 VerifyMode mode) {
  // The body's digest is logged only with a refusal; it is made then, if ever.
  const BodyDigest body_digest = BodyDigest::of_body(body);

  records::BatchEnvelope envelope;
  try {
    envelope = parse_batch_envelope(body);
  } catch (const TraceSchemaError& e) {
    throw IngestError::schema(e);
  }

  BatchSummary summary;
  summary.envelopes_processed = envelope.events.size();
  if (mode == VerifyMode::Full) {
    // One trace after another; the first refusal refuses the batch, so a batch is never
    // partly verified. The signer keys are read once per batch and key id.
    SignerKeyMemo keys;
    for (const records::BatchEvent& event : envelope.events) {
      verify_trace_signature(context.store, event.trace, body_digest, keys);
      ++summary.signatures_verified;
    }
  }

  // Fingerprints of the batch as received, the scrubber's copy, then one signed record per
  // component (the i-th row of the batch takes the i-th record).
  const ScrubStage scrub = scrub_stage(context, envelope);
  summary.scrubbed_fields = scrub.scrubbed_fields;
  const std::vector<ScrubRecord>& scrub_records = scrub.records;
  const records::BatchEnvelope& scrubbed = scrub.scrubbed;
  std::size_t next_record = 0;
  const std::string& writer = context.scrub_signer.key_id();

  const records::VerificationSource source = mode == VerifyMode::Full
                                                 ? records::VerificationSource::Persist
                                                 : records::VerificationSource::Edge;
  const federation::FederationDirectory& directory = context.store.directory();
  std::optional<WriterAdmission> admission;
  std::optional<std::string> self_target;
  std::vector<records::TraceEventRow> event_rows;
  std::vector<records::LlmCallRow> llm_rows;
  std::vector<records::LocalAttestationInput> attestations;
  attestations.reserve(envelope.events.size());
  for (std::size_t i = 0; i < envelope.events.size(); ++i) {
    TraceRows rows;
    try {
      rows = decompose_trace(envelope.events[i].trace);
    } catch (const TraceSchemaError& e) {
      throw IngestError::schema(e);
    }
    for (records::TraceEventRow& row : rows.events) {
      stamp_row(row, scrub_records.at(next_record++), source);
      resolve_self_target(directory, writer, self_target, row);
      admit_row(directory, writer, admission, row);
    }
    if (scrubbed.events.size() <= i) {
      throw IngestError::coded("scrub_envelope_shape_drift",
                               "scrubbed copy lost the CompleteTrace at index " +
                                   std::to_string(i) +
                                   "; the preservation gate should have refused this scrubber");
    }
    // The attestation carries the scrubbed copy; the rows keep the trace as received.
    attestations.push_back(assemble_trace_attestation(scrubbed.events[i].trace));
    for (records::TraceEventRow& row : rows.events) event_rows.push_back(std::move(row));
    for (records::LlmCallRow& call : rows.llm_calls) llm_rows.push_back(std::move(call));
  }

  // The first write of the batch: the attestations, in one commit, each kept or refused on its
  // own; a refused one is counted, never fatal. Then the trace rows, whole or not at all, and the LLM calls as a write of their
  // own after them. What a failure leaves behind is everything written before it.
  const MintCounts minted = mint_trace_attestations(context.store, attestations);
  summary.trace_attestations_minted = minted.minted;
  summary.trace_attestations_skipped = minted.skipped;
  try {
    if (!event_rows.empty()) {
      const TraceEventCounts counts = context.store.insert_trace_events(event_rows);
      summary.trace_events_inserted = counts.inserted;
      summary.trace_events_conflicted =
          event_rows.size() > counts.inserted ? event_rows.size() - counts.inserted : 0;
    }
    if (!llm_rows.empty()) {
      summary.trace_llm_calls_inserted = context.store.insert_trace_llm_calls(llm_rows);
    }
  } catch (const store::StoreError& e) {
    throw IngestError::store(e);
  }
  write_batch_features(context.store, envelope);
  return summary;
}

}  // namespace fenra::engine::trace
