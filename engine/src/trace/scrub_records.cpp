/*
 * Scrubs a batch of traces and produces one signed attestation record for each trace component.
 * run_scrub_stage hashes the components as received, lets the scrubber work on a copy, turns down
 * an outcome that claims full-trace treatment without the named-entity pass, and only then has
 * build_scrub_records sign. Hashes and records are matched purely by position, event by event and
 * component by component, so the loops on both sides must keep the same order. Scrub, mismatch and
 * signing failures come back as values, and stamp_row copies a finished record onto a row.
 */
#include "fenra/engine/trace/scrub_records.hpp"

#include <stdexcept>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/trace/python_canonical.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine::trace {

namespace {

// A view over the same memory, not a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The lower-case hex SHA-256 of a component's data as the agent's Python writer prints it
// (sorted keys, no white space, ASCII escapes, Python's number forms). The data map is ordered
// by key bytes, which is that writer's member order; its strings are the escaped canonical
// form's.
std::string content_sha256_hex(const records::TraceComponent& component) {
  // The bytes must match the Python writer's exactly, since one different separator or escape
  // changes the whole digest. Whole numbers a = 1 and b = 2 give {"a":1,"b":2}; an empty map is
  // hashed as {}.
  std::string canonical;
  canonical.reserve(256);
  canonical.push_back('{');
  bool first = true;
  for (const auto& [key, value] : component.data) {
    if (!first) canonical.push_back(',');
    first = false;
    base::json::write_canonical_string(canonical, key);
    canonical.push_back(':');
    write_python_json_dumps(canonical, value);
  }
  canonical.push_back('}');
  return base::hex_encode(crypto::sha256(bytes_of(canonical)));
}

// RFC 3339 in UTC with the offset written "+00:00" and the fraction only as far as needed.
std::string payload_timestamp(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  // Only the last character is replaced: 10:00:00Z becomes 10:00:00+00:00.
  text.replace(text.size() - 1, 1, "+00:00");  // the writer ends in 'Z'
  return text;
}

// Adapts a LocalSigner to the ScrubSigner interface. Shared ownership keeps the key holder alive
// as long as the adapter, which the reference returned by key_id relies on.
class LocalScrubSigner final : public ScrubSigner {
 public:
  explicit LocalScrubSigner(std::shared_ptr<const records::LocalSigner> signer)
      : signer_(std::move(signer)) {}

  const std::string& key_id() const override { return signer_->key_id(); }

  std::variant<std::vector<std::uint8_t>, std::string> sign(
      std::span<const std::uint8_t> bytes) const override {
    // Only base::Error turns into the string alternative, which callers read as a failure; other
    // exceptions pass through.
    try {
      const crypto::Ed25519Signature signature = signer_->sign_classical(bytes);
      return std::vector<std::uint8_t>(signature.begin(), signature.end());
    } catch (const base::Error& error) {
      // A hardware-held key can fail; the stage reports the text as a signing failure.
      return std::string(error.what());
    }
  }

 private:
  std::shared_ptr<const records::LocalSigner> signer_;
};

}  // namespace

std::shared_ptr<const ScrubSigner> local_scrub_signer(
    std::shared_ptr<const records::LocalSigner> signer) {
  return std::make_shared<const LocalScrubSigner>(std::move(signer));
}

std::string original_content_hash(const records::TraceComponent& component) {
  return "sha256:" + content_sha256_hex(component);
}

// The flat list runs over all events in order: events with 2 and 1 components fill indexes 0 and
// 1, then 2. build_scrub_records counts through the same nesting to find each hash.
std::vector<std::string> original_content_hashes(const records::BatchEnvelope& envelope) {
  std::vector<std::string> hashes;
  for (const records::BatchEvent& event : envelope.events) {
    for (const records::TraceComponent& component : event.trace.components) {
      hashes.push_back(original_content_hash(component));
    }
  }
  return hashes;
}

std::string scrub_attestation_payload(std::string_view post_content_sha256,
                                      std::string_view original_content_hash, bool ner_ran,
                                      std::string_view trace_level,
                                      const std::optional<std::string>& scrubber_model_digest,
                                      std::string_view scrub_key_id,
                                      base::Instant scrub_timestamp) {
  // Insertion order does not affect the signed bytes, because RFC 8785 sorts members by name.
  // Renaming, adding or dropping a member does change them, and verification needs exactly the
  // same bytes.
  base::json::Object payload;
  payload.push_back("post_content_sha256", base::json::Value(post_content_sha256));
  payload.push_back("original_content_hash", base::json::Value(original_content_hash));
  payload.push_back("ner_ran", base::json::Value(ner_ran));
  payload.push_back("trace_level", base::json::Value(trace_level));
  // An absent digest is written as an explicit null, so the set of members is the same for every
  // payload.
  payload.push_back("scrubber_model_digest", scrubber_model_digest
                                                 ? base::json::Value(*scrubber_model_digest)
                                                 : base::json::Value(nullptr));
  payload.push_back("scrub_key_id", base::json::Value(scrub_key_id));
  payload.push_back("scrub_timestamp", base::json::Value(payload_timestamp(scrub_timestamp)));
  // Only strings, a boolean and perhaps a null: the RFC 8785 form cannot fail here, except on a
  // text that is not UTF-8, which throws.
  return base::json::jcs_canonicalize(base::json::Value(std::move(payload)));
}

std::optional<std::string> treatment_mismatch(const ScrubOutcome& outcome) {
  // Other levels pass whatever ner_ran says. Without a digest the detail reads
  // treated_as=full_traces ner_ran=false model=none.
  if (outcome.applied_trace_level != "full_traces" || outcome.ner_ran) return std::nullopt;
  return "treated_as=" + outcome.applied_trace_level +
         " ner_ran=false model=" + outcome.model_digest.value_or("none");
}

std::variant<std::vector<ScrubRecord>, ScrubSignFailure> build_scrub_records(
    const ScrubSigner& signer, const records::BatchEnvelope& envelope,
    std::span<const std::string> hashes, const ScrubOutcome& outcome) {
  std::size_t components = 0;
  for (const records::BatchEvent& event : envelope.events) {
    components += event.trace.components.size();
  }
  // Hashes are looked up by position alone, so a list of the wrong length would tie signatures to
  // the wrong components or be read past its end; it is refused before anything is signed.
  if (hashes.size() != components) {
    throw std::invalid_argument("build_scrub_records: one original content hash per component");
  }
  // Read once, so that all records of the batch carry the same instant and the one signed is the
  // one stored.
  const base::Instant scrub_timestamp = base::Instant::now();
  const std::string& key_id = signer.key_id();
  std::vector<ScrubRecord> out;
  out.reserve(components);
  std::size_t i = 0;
  for (const records::BatchEvent& event : envelope.events) {
    for (const records::TraceComponent& component : event.trace.components) {
      // The post hash describes the stored row, which keeps the content as received: it is the
      // original hash without its prefix, so the component is not canonicalized a second time.
      const std::string& original = hashes[i];
      constexpr std::string_view kPrefix = "sha256:";
      // sha256:ab12 gives ab12; only a hash without the prefix makes the digest be computed from
      // the component here.
      const std::string post = original.starts_with(kPrefix)
                                   ? original.substr(kPrefix.size())
                                   : content_sha256_hex(component);
      const std::string payload =
          scrub_attestation_payload(post, original, outcome.ner_ran, outcome.applied_trace_level,
                                    outcome.model_digest, key_id, scrub_timestamp);
      auto signed_payload = signer.sign(bytes_of(payload));
      if (auto* failure = std::get_if<std::string>(&signed_payload)) {
        // The first failure drops the records already built, so the caller gets a record for every
        // component or none.
        return ScrubSignFailure{std::move(*failure)};
      }
      // These fields repeat values signed in the payload; one changed here alone would no longer
      // agree with its signature.
      out.push_back({.original_content_hash = original,
                     .scrub_signature =
                         base::base64_encode(std::get<std::vector<std::uint8_t>>(signed_payload)),
                     .scrub_key_id = key_id,
                     .applied_trace_level = outcome.applied_trace_level,
                     .model_digest = outcome.model_digest,
                     .scrub_timestamp = scrub_timestamp,
                     .ner_ran = outcome.ner_ran});
      ++i;
    }
  }
  return out;
}

void stamp_row(records::TraceEventRow& row, const ScrubRecord& record,
               records::VerificationSource source) {
  row.original_content_hash = record.original_content_hash;
  row.scrub_signature = record.scrub_signature;
  row.scrub_key_id = record.scrub_key_id;
  row.scrub_applied_trace_level = record.applied_trace_level;
  row.scrub_model_digest = record.model_digest;
  row.scrub_timestamp = record.scrub_timestamp;
  row.scrub_ner_ran = record.ner_ran;
  row.verification_source = source;
}

std::string_view ScrubStageFailure::reason() const noexcept {
  switch (kind) {
    case Kind::ScrubExternal:
      return "scrub_external";
    case Kind::ScrubInternal:
      return "scrub_internal";
    case Kind::TreatmentMismatch:
      return "scrub_treatment_mismatch";
    case Kind::Sign:
      return "sign_keyring";
  }
  // Reached only if kind holds a value outside the enumerators. The switch has no default, so a
  // compiler can warn when a new kind is left out.
  return "scrub_internal";
}

std::variant<ScrubStage, ScrubStageFailure> run_scrub_stage(const records::BatchEnvelope& parsed,
                                                            const Scrubber& scrubber,
                                                            const ScrubSigner& signer) {
  // Taken before the scrubber runs, so the hashes describe the content as received.
  const std::vector<std::string> hashes = original_content_hashes(parsed);
  ScrubStage stage;
  stage.scrubbed = parsed;  // the one deep copy of the run
  ScrubResult result = scrubber.scrub(stage.scrubbed);
  if (auto* failure = std::get_if<ScrubFailure>(&result)) {
    return ScrubStageFailure{.kind = failure->kind == ScrubFailure::Kind::External
                                         ? ScrubStageFailure::Kind::ScrubExternal
                                         : ScrubStageFailure::Kind::ScrubInternal,
                             .message = std::move(failure->message)};
  }
  stage.outcome = std::move(std::get<ScrubOutcome>(result));
  // Checked before signing, so no signature is made for an outcome that is turned down.
  if (auto detail = treatment_mismatch(stage.outcome)) {
    return ScrubStageFailure{.kind = ScrubStageFailure::Kind::TreatmentMismatch,
                             .message = std::move(*detail),
                             .model_digest = stage.outcome.model_digest};
  }
  stage.scrubbed_fields = stage.outcome.fields_modified;
  // Uses parsed, the envelope the hashes came from, so counts and order agree even if the scrubber
  // changed the component list of its copy.
  auto records = build_scrub_records(signer, parsed, hashes, stage.outcome);
  if (auto* failure = std::get_if<ScrubSignFailure>(&records)) {
    return ScrubStageFailure{.kind = ScrubStageFailure::Kind::Sign,
                             .message = std::move(failure->message)};
  }
  stage.records = std::move(std::get<std::vector<ScrubRecord>>(records));
  return stage;
}

}  // namespace fenra::engine::trace
