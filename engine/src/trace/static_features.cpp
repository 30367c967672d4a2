/*
 * Derives a trace's features from its JSON alone. extract_static_features makes one pass over the
 * components: the event type picks a timestamp slot and the weights to read, model names are
 * gathered from every component that lists them, and the data of some step types is kept whole.
 * The token total and the model class are set after the pass because they depend on what all
 * components gave. Members that are missing or of the wrong type are passed over, so a partial
 * trace still gives features. declared_cohort_axes builds the declared axes that the extraction
 * takes as input.
 */
#include "fenra/engine/trace/static_features.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "whole_number.hpp"

namespace fenra::engine::trace {

namespace {

namespace json = base::json;

using StepSlot = std::optional<base::Instant> records::StepTimestamps::*;

// The event types that feed a step slot, and the blob key of those whose data is kept whole.
struct StepType {
  std::string_view event_type;
  // A pointer to member, so a table row can name the field to set and no switch over event types
  // is needed.
  StepSlot slot;
  std::string_view blob_key;  // empty: no blob
};

constexpr StepType kStepTypes[] = {
    {"THOUGHT_START", &records::StepTimestamps::thought_start, ""},
    {"SNAPSHOT_AND_CONTEXT", &records::StepTimestamps::snapshot, ""},
    {"DMA_RESULTS", &records::StepTimestamps::dma_results, "dma_results"},
    {"ASPDMA_RESULT", &records::StepTimestamps::aspdma, "aspdma_result"},
    {"IDMA_RESULT", &records::StepTimestamps::idma, "idma_result"},
    {"TSASPDMA_RESULT", &records::StepTimestamps::tsaspdma, "tsaspdma_result"},
    {"CONSCIENCE_RESULT", &records::StepTimestamps::conscience, "conscience_result"},
    {"ACTION_RESULT", &records::StepTimestamps::action_result, "action_result"},
};

// Returns a pointer into the static table, or null for an unlisted type, which includes the empty
// name given to a component without a string event_type.
const StepType* step_type(std::string_view event_type) {
  for (const StepType& type : kStepTypes) {
    if (type.event_type == event_type) return &type;
  }
  return nullptr;
}

// Counts are held as u32; a larger one is held at the top of the range rather than wrapped.
std::uint32_t count32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// The length of the first member named in `keys` that holds an array.
std::optional<std::uint32_t> first_array_length(const json::Object& data,
                                                std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* member = data.find(key);
    // A member of another type is passed over and the next key tried, but an empty array ends the
    // search with 0.
    if (member != nullptr && member->is_array()) return count32(member->as_array().size());
  }
  return std::nullopt;
}

std::optional<std::int64_t> whole_number_member(const json::Object& data, std::string_view key) {
  const json::Value* value = data.find(key);
  if (value == nullptr) return std::nullopt;
  return whole_number(*value);
}

void conscience_weights(const json::Object& data, records::ObservationWeights& weights) {
  std::optional<std::uint32_t> count =
      first_array_length(data, {"checks", "ethical_checks", "check_results"});
  // The flags are counted only when no check array exists; an empty array gives 0 and skips them.
  if (!count) {
    std::uint32_t present = 0;
    for (std::string_view key : {"entropy_passed", "coherence_passed", "optimization_veto_passed",
                                 "epistemic_humility_passed", "integrity_check_passed"}) {
      // Presence is what counts: a flag set to false adds one just like a true one.
      if (data.contains(key)) ++present;
    }
    count = present;
  }
  // A count of zero leaves the weight as it was rather than storing a 0.
  if (*count > 0) weights.conscience_checks_count = *count;
}

void snapshot_weights(const json::Object& data, records::ObservationWeights& weights) {
  if (const json::Value* memories = data.find("relevant_memories");
      memories != nullptr && memories->is_array()) {
    weights.memory_count = count32(memories->as_array().size());
  }
  // The first token count written as a whole number decides; a negative one sets nothing and
  // keeps the later sources from being read.
  [&] {
    // The return inside this loop ends only the token search, so conversation_history below is
    // still read.
    for (std::string_view key : {"context_tokens", "total_tokens"}) {
      if (const std::optional<std::int64_t> tokens = whole_number_member(data, key)) {
        if (*tokens >= 0) weights.context_tokens = count32(static_cast<std::uint64_t>(*tokens));
        return;
      }
    }
    if (const json::Value* gathered = data.find("gathered_context");
        gathered != nullptr && gathered->is_string()) {
      // A rough estimate of one token per four bytes, rounded down: 4,003 bytes give 1,000.
      weights.context_tokens = count32(gathered->as_string().size() / 4);
    }
  }();
  if (const json::Value* history = data.find("conversation_history");
      history != nullptr && history->is_array()) {
    weights.conversation_turns = count32(history->as_array().size());
  }
}

}  // namespace

records::Features extract_static_features(const json::Value& trace,
                                          records::DeclaredCohortAxes declared) {
  records::Features features;
  features.declared = std::move(declared);
  const json::Value* components = trace.find("components");
  if (components != nullptr && components->is_array()) {
    for (const json::Value& component : components->as_array()) {
      if (!component.is_object()) continue;
      const json::Value* type_member = component.find("event_type");
      const std::string_view event_type = type_member != nullptr && type_member->is_string()
                                              ? std::string_view(type_member->as_string())
                                              : std::string_view();
      const json::Value* data_member = component.find("data");
      // Without a data member the component itself serves, so fields written directly on it are
      // found.
      const json::Value& data = data_member != nullptr ? *data_member : component;
      const StepType* step = step_type(event_type);

      const json::Value* timestamp = component.find("timestamp");
      if (step != nullptr && timestamp != nullptr && timestamp->is_string()) {
        try {
          // A later component of the same type with a readable timestamp overwrites the slot.
          features.step_timestamps.*(step->slot) =
              base::parse_rfc3339_strict(timestamp->as_string());
        } catch (const base::InstantParseError&) {
          // An unreadable instant leaves the slot as it was.
        }
      }

      if (data.is_object()) {
        const json::Object& fields = data.as_object();
        if (event_type == "CONSCIENCE_RESULT") {
          conscience_weights(fields, features.observation_weights);
        } else if (event_type == "ASPDMA_RESULT") {
          if (const auto count = first_array_length(
                  fields, {"action_options", "evaluated_actions", "alternatives"})) {
            // Unlike the conscience count, a 0 is stored here.
            features.observation_weights.alternatives_considered = *count;
          }
        } else if (event_type == "SNAPSHOT_AND_CONTEXT") {
          snapshot_weights(fields, features.observation_weights);
        }
        // Read for any event type, listed or not; duplicates and order are kept.
        if (const json::Value* models = fields.find("models_used");
            models != nullptr && models->is_array()) {
          for (const json::Value& model : models->as_array()) {
            if (model.is_string()) features.models_used.push_back(model.as_string());
          }
        }
      }

      // Stands outside the object test, so data of another JSON type is kept as well. try_emplace
      // leaves an earlier blob in place, so the first component of a type wins.
      if (step != nullptr && !step->blob_key.empty()) {
        features.component_blobs.try_emplace(std::string(step->blob_key), data);
      }
    }
  }
  // The snapshot's context_tokens is the only source of this total; without it the total is 0.
  features.total_tokens = features.observation_weights.context_tokens.value_or(0);
  if (!features.models_used.empty()) {
    // The first model named in component order decides the class; with none named, model_class
    // keeps its default.
    features.model_class = {records::ModelClass::Kind::Named, features.models_used.front()};
  }
  features.cost_estimate = 0.0;
  return features;
}

records::DeclaredCohortAxes declared_cohort_axes(const records::CompleteTrace& trace) {
  if (!trace.deployment_profile) return {};
  const records::DeploymentProfile& profile = *trace.deployment_profile;
  // Filled by position, so the order must follow the members of DeclaredCohortAxes; swapping two
  // values of the same type would still compile.
  return {profile.agent_role,      profile.agent_template,    profile.deployment_domain,
          profile.deployment_type, profile.deployment_region, profile.deployment_trust_mode};
}

}  // namespace fenra::engine::trace
