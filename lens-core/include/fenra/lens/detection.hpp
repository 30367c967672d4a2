#pragma once

// Signed detection events: the lens fixes every value of an event and its canonical bytes
// (prepare_detection), the host engine signs those bytes with its hybrid key, and
// assemble_detection joins the signatures into the engine's DetectionEvent record, which the
// engine verifies before it stores it. Plain computations; any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/lens_views.hpp"

namespace fenra::lens {

enum class Severity : std::uint8_t { Info, Warning, Critical };
std::string_view severity_word(Severity severity);
std::optional<Severity> parse_severity(std::string_view word);

enum class ConformityVariant : std::uint8_t { Numeric, Indeterminate, Unavailable };
std::string_view conformity_variant_word(ConformityVariant variant);
std::optional<ConformityVariant> parse_conformity_variant(std::string_view word);

enum class CalibrationFamily : std::uint8_t { F3CorrelatedAction, DistributiveAccess };

struct CohortColdStart {};
struct SampleSizeBelowGate {
  std::uint32_t current = 0;
  std::uint32_t gate = 0;
};
struct InferredCohortAmbiguous {};
struct AxisAwaitingCalibration {
  CalibrationFamily family = CalibrationFamily::F3CorrelatedAction;
};
using IndeterminateReason = std::variant<CohortColdStart, SampleSizeBelowGate,
                                         InferredCohortAmbiguous, AxisAwaitingCalibration>;

struct SloBreach {
  std::chrono::nanoseconds budget{};
  std::chrono::nanoseconds observed{};
};
struct PersistReadFailure {};
struct DetectorPanic {
  std::string detector;
};
struct LocalSignFailure {};
struct DegenerateCovariance {};
using UnavailableReason = std::variant<SloBreach, PersistReadFailure, DetectorPanic,
                                       LocalSignFailure, DegenerateCovariance>;

struct Numeric {
  double score = 0.0;
};
struct Indeterminate {
  IndeterminateReason reason;
};
struct Unavailable {
  UnavailableReason reason;
};
using ManifoldConformity = std::variant<Numeric, Indeterminate, Unavailable>;

ConformityVariant variant_of(const ManifoldConformity& conformity);
// The payload object of a conformity, members in key order; a non-finite score is null.
base::json::Value conformity_payload(const ManifoldConformity& conformity);

struct DetectionInput {
  std::string trace_id;
  std::array<std::uint8_t, 32> body_sha256{};
  std::vector<std::string> evidence_refs;
  base::json::Value cohort_cell = base::json::Object{};
  std::string detector;
  ManifoldConformity conformity;
  std::string lens_core_version;
  std::int32_t vantrel_calibration_version = 0;
  Severity severity = Severity::Info;
};

struct PreparedDetection {
  std::string canonical_bytes;
  base::json::Value conformity_payload;
  base::json::Value cohort_cell;
  std::string detection_id;  // 36-character lower-case hyphenated UUID
  base::Instant ts;
  Severity severity = Severity::Info;
  ConformityVariant conformity_variant = ConformityVariant::Numeric;
};

// The engine's stored detection event, fifteen fields.
struct DetectionEvent {
  std::string detection_id;
  std::string trace_id;
  std::array<std::uint8_t, 32> body_sha256{};
  // The digest's length as received by the engine's reader (32 for every event the lens makes);
  // admission refuses any other.
  std::size_t body_sha256_length = 32;
  std::string detector;
  Severity severity = Severity::Info;
  base::json::Value cohort_cell;
  ConformityVariant conformity_variant = ConformityVariant::Numeric;
  base::json::Value conformity_payload;
  std::string lens_core_version;
  std::int32_t calibration_version = 0;
  std::vector<std::uint8_t> canonical_bytes;
  std::vector<std::uint8_t> ed25519_sig;
  std::vector<std::uint8_t> ml_dsa_65_sig;
  std::string signing_key_id;
  base::Instant ts;
};

class EventError : public base::Error {
 public:
  enum class Kind { Canonicalize, SignatureShape };
  EventError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Throws EventError "canonicalize: {message}".
PreparedDetection prepare_detection(const DetectionInput& input, const std::string& signing_key_id);
// Throws EventError "signature shape: {field} length is {got}, expected {expected}"
// (ed25519_sig checked first).
DetectionEvent assemble_detection(const DetectionInput& input, const PreparedDetection& prepared,
                                  std::vector<std::uint8_t> ed25519_sig,
                                  std::vector<std::uint8_t> ml_dsa_65_sig,
                                  const std::string& signing_key_id);

// The compact JSON text the engine reads (members in record order, byte values as arrays).
std::string detection_event_json(const DetectionEvent& event);
// The read API's view of a stored event, summary flag cleared.
records::DetectionEventView detection_event_view(const DetectionEvent& event);

// RFC 3339 in UTC with the offset "+00:00" and a 0/3/6/9-digit fraction.
std::string offset_timestamp(base::Instant instant);

// The 36-character lower-case hyphenated form of a UUID written hyphenated, as 32 hex digits,
// braced or as a "urn:uuid:" URN (either letter case); none for any other text.
std::optional<std::string> normalize_uuid(std::string_view text);

}  // namespace fenra::lens
