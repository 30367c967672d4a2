#pragma once

// The sovereign capture path of a lens client: one component event folded into the client's
// in-flight store and, when it closes a thought, the consent gate, the seal (canonical bytes
// signed by the process engine's hybrid signer), the batch bytes, a best-effort copy on local
// disk and the in-process persist through the engine's batch ingest.
//
// Threads: any number of threads may capture through one client. The in-flight mutex is held
// for the accumulate step only, never across the directory read, signing, the copy or the
// persist. capture() is synchronous (the store and the signer are): hosts run it on the
// engine's blocking pool with their own locks released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/lens/batch.hpp"
#include "fenra/lens/inflight.hpp"
#include "fenra/lens/trace.hpp"

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::records {
struct Attestation;
}

namespace fenra::lens {

struct ConsentBlocked {
  std::string reason;  // "withdrawn" or "no_consent"
};
struct SealedAndPersisted {
  std::string trace_id;
  std::uint64_t trace_events_inserted = 0;
  std::uint64_t signatures_verified = 0;
};
using CaptureOutcome = std::variant<Opened, Appended, Rejected, ConsentBlocked, SealedAndPersisted>;

// The pipeline's failure; what() is the kind prefix and the inner text ("seal: hybrid sign: ...").
class CaptureError : public base::Error {
 public:
  enum class Kind { Seal, Batch, Persist, Consent };
  CaptureError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct CaptureClient {
  std::string trace_level;
  std::string trace_schema_version = "3.0.0";
  std::optional<std::string> consent_attesting_key_id;
  std::optional<std::string> consent_timestamp;
  std::optional<std::string> local_copy_dir;
  std::optional<CorrelationMetadata> correlation_metadata;
  std::optional<base::json::Value> deployment_profile;
  std::shared_ptr<const engine::EngineHandle> engine;

  std::mutex inflight_mutex;  // guards inflight
  InflightStore inflight;
  std::atomic<std::uint64_t> tee_sequence{0};
};

// The consent gate's decision: Granted carries the batch's consent timestamp.
struct Granted {
  std::string consent_timestamp;
};
struct Withdrawn {};
struct NoConsent {};
using ConsentDecision = std::variant<Granted, Withdrawn, NoConsent>;

// The attesting key's attestations on the dimension "consent:community_trust:v1" decide by the
// newest one's type ("scores"/"supersedes" grant at its asserted_at, "withdraws"/"recants"
// withdraw); with none, or a newest of another type, the configured consent timestamp (present
// and not empty) grants and its absence is no consent.
ConsentDecision fold_consent(const std::vector<records::Attestation>& attestations,
                             const std::optional<std::string>& consent_timestamp);

// Runs the pipeline for one event. Throws CaptureError.
CaptureOutcome capture(CaptureClient& client, ComponentEvent event);

// The process-wide trace-sealed hook: filled at most once (the node fills it at composition);
// called with the trace id after every trace the pipeline persisted. A second fill is refused
// (false).
bool set_trace_sealed_hook(std::function<void(const std::string&)> hook);

// The tee file name of sequence number `seq`: "lens-batch-" and at least 8 digits, ".json".
std::string tee_file_name(std::uint64_t seq);

}  // namespace fenra::lens
