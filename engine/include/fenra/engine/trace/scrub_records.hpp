#pragma once

// The scrub stage of trace ingest and the scrub record of every stored component.
//
// Between the signature check and the building of rows, ingest fingerprints every component as
// it arrived, lets the engine's scrubber rewrite a copy of the batch (held to the level it
// claims), and has the node sign, per component, a record of the content hash received, what was
// stored, how it was treated, by which key and when. The scrubbed copy is what leaves the node
// (the trace attestations); the rows keep the batch as received and carry the records.
//
// Components are numbered over the whole batch: events in order, components in trace order. The
// i-th record belongs to the i-th component, which is also the i-th row of the batch.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/records/trace_batch.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine::trace {

// The signer ingest hands the scrub stage; it signs one scrub payload per component. Shared by
// concurrent ingest runs, so implementations accept concurrent calls.
class ScrubSigner {
 public:
  virtual ~ScrubSigner() = default;
  // The key id of the signing key: the scrub key id of every record.
  virtual const std::string& key_id() const = 0;
  // The signature over `bytes`, or the failure's display text. May block (a device signer).
  virtual std::variant<std::vector<std::uint8_t>, std::string> sign(
      std::span<const std::uint8_t> bytes) const = 0;
};

// The engine's own signer as a ScrubSigner: its Ed25519 key, whichever holds it, under its key
// id; a signing failure answers the error's text.
std::shared_ptr<const ScrubSigner> local_scrub_signer(
    std::shared_ptr<const records::LocalSigner> signer);

struct ScrubRecord {
  std::string original_content_hash;  // "sha256:" + 64 lower-case hex digits
  std::string scrub_signature;        // standard padded base64 of the payload signature
  std::string scrub_key_id;
  std::string applied_trace_level;
  std::optional<std::string> model_digest;
  base::Instant scrub_timestamp;  // one instant for every record of a batch
  bool ner_ran = false;

  bool operator==(const ScrubRecord&) const = default;
};

// "sha256:" + the lower-case hex SHA-256 of the component's `data` object (no members: "{}") in
// the escaped canonical form (sorted keys, no white space, non-ASCII escaped). Pure.
std::string original_content_hash(const records::TraceComponent& component);

// The hashes of every component of the batch, in batch order.
std::vector<std::string> original_content_hashes(const records::BatchEnvelope& envelope);

// The canonical (RFC 8785) bytes of one component's scrub payload, the bytes its record's
// signature covers: `post_content_sha256` (hex, no prefix), `original_content_hash`, `ner_ran`,
// `trace_level`, `scrubber_model_digest` (null when absent), `scrub_key_id` and
// `scrub_timestamp` (RFC 3339 with the offset "+00:00" and 0, 3, 6 or 9 fraction digits).
std::string scrub_attestation_payload(std::string_view post_content_sha256,
                                      std::string_view original_content_hash, bool ner_ran,
                                      std::string_view trace_level,
                                      const std::optional<std::string>& scrubber_model_digest,
                                      std::string_view scrub_key_id, base::Instant scrub_timestamp);

// The treatment check: a batch treated as "full_traces" without the named-entity pass. Answers
// the detail "treated_as={level} ner_ran={flag} model={digest or none}" when the outcome fails it.
std::optional<std::string> treatment_mismatch(const ScrubOutcome& outcome);

// A signing failure of build_scrub_records: the signer's text unchanged.
struct ScrubSignFailure {
  std::string message;
  bool operator==(const ScrubSignFailure&) const = default;
};

// One record per component of `envelope` (the batch as parsed), in batch order; `hashes` are
// its original_content_hashes (another count is std::invalid_argument). Reads the UTC clock once,
// for every record; signs one payload after another, stopping at the first failure (no record
// survives it).
std::variant<std::vector<ScrubRecord>, ScrubSignFailure> build_scrub_records(
    const ScrubSigner& signer, const records::BatchEnvelope& envelope,
    std::span<const std::string> hashes, const ScrubOutcome& outcome);

// Fills a row's scrub columns from its record and its verification source, replacing whatever
// the row builder put there; every other column is left as it is.
void stamp_row(records::TraceEventRow& row, const ScrubRecord& record,
               records::VerificationSource source);

// What the scrub stage hands on to row building and the mint.
struct ScrubStage {
  records::BatchEnvelope scrubbed;  // the scrubber's copy; the content of the attestations
  ScrubOutcome outcome;
  std::uint64_t scrubbed_fields = 0;
  std::vector<ScrubRecord> records;  // one per component of the batch as parsed
};

// Why the scrub stage ended the run; nothing is stored after any of them.
struct ScrubStageFailure {
  enum class Kind : std::uint8_t { ScrubExternal, ScrubInternal, TreatmentMismatch, Sign };
  Kind kind{};
  // The scrubber's or the signer's text, or the treated_as detail of a treatment mismatch.
  std::string message;
  // A treatment mismatch's model digest as the scrubber reported it (none for the others).
  std::optional<std::string> model_digest;

  // "scrub_external", "scrub_internal", "scrub_treatment_mismatch" or "sign_keyring".
  std::string_view reason() const noexcept;
  bool operator==(const ScrubStageFailure&) const = default;
};

// The whole stage over the batch as parsed: the pre-scrub hashes, one deep copy handed to the
// scrubber, the treatment check (once, before anything is signed), then the records. `parsed`
// itself is never handed to the scrubber and is left as it is.
std::variant<ScrubStage, ScrubStageFailure> run_scrub_stage(const records::BatchEnvelope& parsed,
                                                            const Scrubber& scrubber,
                                                            const ScrubSigner& signer);

}  // namespace fenra::engine::trace
