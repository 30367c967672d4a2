#pragma once

// The features the trace pipeline extracts for one thought of one trace, stored as JSON in the
// `extracted_features` column of the trace events of (trace_id, thought_id) and handed back to
// the host unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

// The cohort axes the agent declared; each may be absent.
struct DeclaredCohortAxes {
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;

  bool operator==(const DeclaredCohortAxes&) const = default;
};

// When the thought passed each pipeline step.
struct StepTimestamps {
  std::optional<base::Instant> thought_start;
  std::optional<base::Instant> snapshot;
  std::optional<base::Instant> dma_results;
  std::optional<base::Instant> aspdma;
  std::optional<base::Instant> idma;
  std::optional<base::Instant> tsaspdma;
  std::optional<base::Instant> conscience;
  std::optional<base::Instant> action_result;

  bool operator==(const StepTimestamps&) const = default;
};

// The counts that weigh one observation.
struct ObservationWeights {
  std::optional<std::uint32_t> memory_count;
  std::optional<std::uint32_t> context_tokens;
  std::optional<std::uint32_t> conversation_turns;
  std::optional<std::uint32_t> alternatives_considered;
  std::optional<std::uint32_t> conscience_checks_count;

  bool operator==(const ObservationWeights&) const = default;
};

struct ModelClass {
  enum class Kind { Unknown, Named };
  Kind kind = Kind::Unknown;
  std::string value;  // the model's name, Named only

  bool operator==(const ModelClass&) const = default;
};

struct Features {
  DeclaredCohortAxes declared;
  StepTimestamps step_timestamps;
  ObservationWeights observation_weights;
  std::vector<std::string> models_used;  // in the order given
  std::map<std::string, base::json::Value> component_blobs;
  double cost_estimate = 0;
  std::uint64_t total_tokens = 0;
  ModelClass model_class;

  bool operator==(const Features&) const = default;
};

}  // namespace fenra::records
