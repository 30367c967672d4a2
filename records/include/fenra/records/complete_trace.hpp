#pragma once

// The sealed, signed record of one thought of an agent. The capturing side signs it; trace
// ingest verifies it against keys it looks up in the federation directory (never the
// `pubkey_ml_dsa_65` carried here), over bytes rebuilt from the fields that the trace's own
// schema version selects. This type carries values only and judges none of them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/deployment_profile.hpp"
#include "fenra/records/trace_component.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::records {

// The trace schema versions the system knows; any other text is carried unchanged and refused
// later by verification. A trace or batch without a version is "2.7.legacy".
inline constexpr std::string_view kLegacyTraceSchemaVersion = "2.7.legacy";
inline constexpr std::array<std::string_view, 4> kTraceSchemaVersions = {"2.7.0", "2.7.9", "3.0.0",
                                                                         "2.7.legacy"};
// The audience a trace has when it names none; written traces leave it out.
inline constexpr std::string_view kDefaultCohortScope = "federation";

struct CompleteTrace {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  TraceTimestamp started_at;
  TraceTimestamp completed_at;
  TraceLevel trace_level{};
  std::string trace_schema_version{kLegacyTraceSchemaVersion};
  std::vector<TraceComponent> components;  // in the order they happened
  std::optional<DeploymentProfile> deployment_profile;
  // A cohort-scope word as the producer formed it; storing accepts only the seven scope words.
  std::string cohort_scope{kDefaultCohortScope};
  std::optional<std::string> cohort_target_id;
  std::string signature;                           // Ed25519, base64
  std::string signature_key_id;                    // directory key that verifies `signature`
  std::optional<std::string> signature_ml_dsa_65;  // over the signed bytes + the Ed25519 bytes
  std::optional<std::string> pubkey_ml_dsa_65;     // for information only
  std::optional<std::string> pqc_key_id;           // directory key that verifies the ML-DSA half

  bool operator==(const CompleteTrace&) const = default;
};

}  // namespace fenra::records
