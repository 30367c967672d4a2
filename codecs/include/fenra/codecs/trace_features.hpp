#pragma once

// The JSON form of a thought's extracted features: eight required members in table order. The
// nested axes, step times and weights write every member, null when absent.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/kinded.hpp"
#include "fenra/records/trace_features.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::DeclaredCohortAxes> = table<records::DeclaredCohortAxes>(
    "DeclaredCohortAxes", optional_null("agent_role", &records::DeclaredCohortAxes::agent_role),
    optional_null("agent_template", &records::DeclaredCohortAxes::agent_template),
    optional_null("deployment_domain", &records::DeclaredCohortAxes::deployment_domain),
    optional_null("deployment_type", &records::DeclaredCohortAxes::deployment_type),
    optional_null("deployment_region", &records::DeclaredCohortAxes::deployment_region),
    optional_null("deployment_trust_mode", &records::DeclaredCohortAxes::deployment_trust_mode));

template <>
inline constexpr auto fields<records::StepTimestamps> = table<records::StepTimestamps>(
    "StepTimestamps", optional_null("thought_start", &records::StepTimestamps::thought_start),
    optional_null("snapshot", &records::StepTimestamps::snapshot),
    optional_null("dma_results", &records::StepTimestamps::dma_results),
    optional_null("aspdma", &records::StepTimestamps::aspdma),
    optional_null("idma", &records::StepTimestamps::idma),
    optional_null("tsaspdma", &records::StepTimestamps::tsaspdma),
    optional_null("conscience", &records::StepTimestamps::conscience),
    optional_null("action_result", &records::StepTimestamps::action_result));

template <>
inline constexpr auto fields<records::ObservationWeights> = table<records::ObservationWeights>(
    "ObservationWeights", optional_null("memory_count", &records::ObservationWeights::memory_count),
    optional_null("context_tokens", &records::ObservationWeights::context_tokens),
    optional_null("conversation_turns", &records::ObservationWeights::conversation_turns),
    optional_null("alternatives_considered", &records::ObservationWeights::alternatives_considered),
    optional_null("conscience_checks_count",
                  &records::ObservationWeights::conscience_checks_count));

namespace model_class_tables {
inline constexpr auto kUnknown = table<records::ModelClass>("variant ModelClass::Unknown");
inline constexpr auto kNamed = table<records::ModelClass>(
    "variant ModelClass::Named", required("value", &records::ModelClass::value));
}  // namespace model_class_tables

// {"kind":"Named","value":"<name>"} or {"kind":"Unknown"} (a "value" of Unknown read only as
// null); "kind" is also read in the object form {"Named":null}, and the whole class from the
// array ["Named","<name>"] or ["Unknown",null].
inline constexpr auto kModelClassForm = with_unit_enum_tag(adjacently_kinded<records::ModelClass>(
    "ModelClass", "kind", "value", &records::ModelClass::kind,
    kind_variant(records::ModelClass::Kind::Unknown, "Unknown", model_class_tables::kUnknown),
    kind_variant(records::ModelClass::Kind::Named, "Named", model_class_tables::kNamed)));

// The kind of the features' float: its shortest round-trip text with ".0" added when that text
// has neither a fraction nor an exponent (0.0, 3.0), null when not finite; read as any f64.
struct PointedFloat {};

template <typename Src>
double read_kind(Src& src, PointedFloat) {
  return src.read_f64("f64");
}
base::json::Value kind_value(PointedFloat, double value);
void write_kind(std::string& out, PointedFloat, double value);

template <>
inline constexpr auto fields<records::Features> = table<records::Features>(
    "Features", required("declared", &records::Features::declared),
    required("step_timestamps", &records::Features::step_timestamps),
    required("observation_weights", &records::Features::observation_weights),
    required("models_used", &records::Features::models_used),
    required("component_blobs", &records::Features::component_blobs),
    required("cost_estimate", &records::Features::cost_estimate, PointedFloat{}),
    required("total_tokens", &records::Features::total_tokens),
    required("model_class", &records::Features::model_class, kModelClassForm));

// A whole document (`features_json`, or the stored column text). Throws json::ParseError.
records::Features read_features_text(std::string_view text);
std::string write_features(const records::Features& features);
base::json::Value features_value(const records::Features& features);
// The pipeline's conversion of extracted records into value trees. Cannot fail.
std::vector<base::json::Value> features_values(const std::vector<records::Features>& features);

}  // namespace fenra::codecs
