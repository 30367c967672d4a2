/*
 * Carries one host event from arrival to a stored, signed trace. Events collect in the client's
 * in-flight store until one completes a thought; the completed trace then passes the consent
 * decision, is filled with client defaults, canonicalised, signed, wrapped as a batch of one,
 * optionally copied to a local file and handed to the engine. The order matters: consent comes
 * before signing, and defaults before the canonical bytes. Once completed, a trace has left the
 * in-flight store, so a block or an exception after that point does not put it back.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/engine/trace_batch_door.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/lens/capture.hpp"
#include "fenra/lens/detection.hpp"
#include "fenra/lens/engine_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::lens {

namespace {

constexpr std::string_view kTarget = "fenra_lens_core::capture::client";
constexpr std::string_view kConsentDimension = "consent:community_trust:v1";

}  // namespace

// The newest attestation on the consent dimension decides alone; older ones are not consulted. A
// "scores" at 10:00 followed by a "withdraws" at 11:00 gives Withdrawn, even when a consent
// timestamp is configured. The configured timestamp counts when no attestation matches, or when
// the newest one has a type not handled here.
ConsentDecision fold_consent(const std::vector<records::Attestation>& attestations,
                             const std::optional<std::string>& consent_timestamp) {
  auto configured = [&]() -> ConsentDecision {
    // An empty timestamp counts as no consent, the same as an absent one.
    if (consent_timestamp && !consent_timestamp->empty()) return Granted{*consent_timestamp};
    return NoConsent{};
  };
  std::vector<const records::Attestation*> kept;
  for (const records::Attestation& a : attestations) {
    // Envelopes that are not objects, lack the dimension or hold it as something other than a
    // string are skipped, not treated as errors.
    if (!a.attestation_envelope.is_object()) continue;
    const base::json::Value* dimension = a.attestation_envelope.find("dimension");
    if (dimension && dimension->is_string() && dimension->as_string() == kConsentDimension) {
      kept.push_back(&a);
    }
  }
  if (kept.empty()) return configured();
  // Newest asserted_at first; a tie goes to the attestation id that sorts greater as bytes.
  const records::Attestation* newest = *std::max_element(
      kept.begin(), kept.end(), [](const records::Attestation* x, const records::Attestation* y) {
        if (x->asserted_at != y->asserted_at) return x->asserted_at < y->asserted_at;
        return x->attestation_id < y->attestation_id;
      });
  const std::string& type = newest->attestation_type;
  if (type == "scores" || type == "supersedes") {
    // The grant carries the attestation's own time, not the configured timestamp, and this becomes
    // the batch's consent_timestamp.
    return Granted{offset_timestamp(newest->asserted_at)};
  }
  if (type == "withdraws" || type == "recants") return Withdrawn{};
  return configured();
}

namespace {

ConsentDecision configured_consent(const std::optional<std::string>& consent_timestamp) {
  if (consent_timestamp && !consent_timestamp->empty()) return Granted{*consent_timestamp};
  return NoConsent{};
}

ConsentDecision decide_consent(const CaptureClient& client) {
  // Without an attesting key the directory is not opened and the configured timestamp alone
  // decides.
  if (!client.consent_attesting_key_id) return configured_consent(client.consent_timestamp);
  std::vector<records::Attestation> attestations;
  try {
    attestations =
        engine_directory(*client.engine)->list_attestations_by(*client.consent_attesting_key_id);
  } catch (const std::exception& e) {
    // A failed read stops the capture instead of falling back to the configured timestamp, since
    // the unread attestations might include a withdrawal.
    throw CaptureError(CaptureError::Kind::Consent,
                       std::string("consent: federation directory error reading consent "
                                   "attestations: ") +
                           e.what());
  }
  return fold_consent(attestations, client.consent_timestamp);
}

// Filled once and never freed: captures on any thread read it without a lock.
std::atomic<const std::function<void(const std::string&)>*> g_trace_sealed_hook{nullptr};

CaptureError seal_error(std::string inner) {
  return CaptureError(CaptureError::Kind::Seal, "seal: hybrid sign: " + inner);
}

}  // namespace

// The first caller wins: the exchange succeeds only while the pointer is still null. A later call
// returns false and frees its own copy, leaving the installed hook untouched. An empty function
// also takes the slot, which is why capture tests the function as well as the pointer.
bool set_trace_sealed_hook(std::function<void(const std::string&)> hook) {
  auto* fresh = new std::function<void(const std::string&)>(std::move(hook));
  const std::function<void(const std::string&)>* expected = nullptr;
  if (g_trace_sealed_hook.compare_exchange_strong(expected, fresh)) return true;
  delete fresh;
  return false;
}

// Sequence 7 gives "lens-batch-00000007.json". Eight digits is a minimum width, so larger numbers
// lengthen the name; the longest, with 20 digits, takes 37 bytes including the terminator.
std::string tee_file_name(std::uint64_t seq) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "lens-batch-%08llu.json", static_cast<unsigned long long>(seq));
  return buf;
}

CaptureOutcome capture(CaptureClient& client, ComponentEvent event) {
  AccumulateResult step;
  {
    // Held for the accumulate step only. Consent, signing and storage run after the lock is
    // released, so a slow engine call does not hold up other threads' events.
    std::lock_guard lock(client.inflight_mutex);
    // Copied before the event is moved from; the thought id doubles as the trace id.
    const std::string trace_id = event.thought_id;
    step = client.inflight.accumulate(std::move(event), trace_id);
  }
  if (std::holds_alternative<Opened>(step)) return Opened{};
  if (std::holds_alternative<Appended>(step)) return Appended{};
  if (auto* rejected = std::get_if<Rejected>(&step)) return *rejected;
  // From here this call is the sole owner of the trace.
  SealedTrace trace = std::move(std::get<Completed>(step).trace);

  const ConsentDecision consent = decide_consent(client);
  if (std::holds_alternative<Withdrawn>(consent)) {
    base::log::debug(kTarget, "consent withdrawn — trace dropped (FenraVevoRodi#34)",
                     {{"trace_id", trace.trace_id}});
    return ConsentBlocked{"withdrawn"};
  }
  if (std::holds_alternative<NoConsent>(consent)) {
    base::log::debug(kTarget, "no consent configured — trace dropped",
                     {{"trace_id", trace.trace_id}});
    return ConsentBlocked{"no_consent"};
  }

  BatchParameters params;
  params.batch_timestamp = batch_timestamp_now();
  params.consent_timestamp = std::get<Granted>(consent).consent_timestamp;
  params.trace_level = client.trace_level;
  params.trace_schema_version = client.trace_schema_version;
  // Metadata without content is left out, so the batch has no correlation_metadata member.
  if (client.correlation_metadata && !client.correlation_metadata->empty()) {
    params.correlation_metadata = correlation_metadata_value(*client.correlation_metadata);
  }

  // Client defaults fill only what the trace lacks, and must do so before canonicalisation: a
  // change made after signing would leave the signature covering different content.
  if (!trace.deployment_profile && client.deployment_profile) {
    trace.deployment_profile = client.deployment_profile;
  }
  if (!trace.trace_level) trace.trace_level = params.trace_level;

  std::string canonical;
  try {
    canonical = canonical_bytes_for(trace);
  } catch (const LensValueError& e) {
    throw CaptureError(CaptureError::Kind::Seal, std::string("seal: canonicalize: ") + e.what());
  }

  const engine::EngineParts& parts = client.engine->parts();
  // Checked ahead of signing because the key id below is derived by dereferencing this signer.
  if (!parts.local_signer) {
    throw seal_error(
        "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / "
        "with_signer_arcs, not from_shared. Cohabitation consumers can rebuild a LocalSigner "
        "from DeRevuvo::keyring_signer().");
  }
  const auto* message = reinterpret_cast<const std::uint8_t*>(canonical.data());
  records::HybridSignature signature;
  try {
    signature = engine::sign_hybrid(parts.services, std::span(message, canonical.size()));
  } catch (const base::Error& e) {
    throw seal_error(e.what());
  }
  // The federation key id of the signer that made the signature: its Ed25519 key under its
  // alias (the engine's local_derived_key_id).
  const std::string key_id = engine::derive_key_id(*parts.local_signer);
  // Both halves of the signature are stamped with the same key id. The batch builder refuses a
  // trace without this stamp.
  stamp_hybrid_signature(trace, signature.classical.signature, key_id, signature.pqc.signature,
                         signature.pqc.public_key, key_id);

  std::string batch;
  try {
    batch = build_batch_bytes({trace}, params);
  } catch (const BatchError& e) {
    throw CaptureError(CaptureError::Kind::Batch, std::string("batch: ") + e.what());
  }

  // The local copy is written before the engine sees the batch, so a file can exist for a batch
  // the engine then refuses. Failures here are logged and do not stop the capture.
  if (client.local_copy_dir) {
    // The atomic increment gives concurrent captures distinct file names; a failed write still
    // uses up its number.
    const std::uint64_t seq = client.tee_sequence.fetch_add(1);
    const std::string path =
        (std::filesystem::path(*client.local_copy_dir) / tee_file_name(seq)).string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file != nullptr;
    // The error text is taken at once, before another library call can overwrite errno.
    const std::string cause = ok ? std::string() : std::strerror(errno);
    std::string write_cause;
    if (ok) {
      ok = std::fwrite(batch.data(), 1, batch.size(), file) == batch.size();
      if (!ok) write_cause = std::strerror(errno);
      // Buffered bytes may reach the disk only on close, so a full disk can first show up here.
      // The file is closed even after a short write, whose earlier cause is then kept.
      if (std::fclose(file) != 0 && ok) {
        ok = false;
        write_cause = std::strerror(errno);
      }
    }
    if (!ok) {
      base::log::warn(kTarget,
                      "tee write failed (best-effort; persist continues): " +
                          (cause.empty() ? write_cause : cause),
                      {{"trace_id", trace.trace_id}, {"seq", seq}, {"path", path}});
    }
  }

  static const engine::trace::NullScrubber kScrubber;
  const engine::TraceBatchOutcome outcome =
      engine::receive_and_persist(parts, batch, engine::trace::VerifyMode::Full, kScrubber);
  // A refusal comes back as a value, not an exception; it is rethrown as a Persist error reading
  // "persist: kind" or "persist: kind: detail".
  if (const auto* refusal = std::get_if<engine::TraceBatchRefusal>(&outcome)) {
    std::string text = refusal->kind;
    if (refusal->detail) text += ": " + *refusal->detail;
    throw CaptureError(CaptureError::Kind::Persist, "persist: " + text);
  }
  const auto& summary = std::get<engine::trace::BatchSummary>(outcome);
  base::log::debug(kTarget, "client sealed and persisted trace",
                   {{"trace_id", trace.trace_id},
                    {"trace_events", summary.trace_events_inserted},
                    {"signatures_verified", summary.signatures_verified}});
  // Runs on the capturing thread, after the batch is stored and with the in-flight mutex free.
  // Blocked, refused or failed traces do not reach it.
  if (const auto* hook = g_trace_sealed_hook.load(); hook != nullptr && *hook) {
    (*hook)(trace.trace_id);
  }
  return SealedAndPersisted{trace.trace_id, summary.trace_events_inserted,
                            summary.signatures_verified};
}

}  // namespace fenra::lens
