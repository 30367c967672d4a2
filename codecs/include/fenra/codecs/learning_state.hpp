#pragma once

// The JSON form of a matcher's learning state: eight members in declaration order, read from
// an object (any order, unknown members skipped) or an array of exactly eight values
// (`last_triggered` keeps its place, null for none). JSON null in place of the whole record is
// no learning state. The two rates take any JSON number, narrowed to 32 bits.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/learning_state.hpp"

namespace fenra::codecs {

// A 32-bit float: read as any JSON number and narrowed; written as the shortest digits that
// read back as the same 32-bit value.
struct Float32 {};

template <typename Src>
float read_kind(Src& src, Float32) {
  return static_cast<float>(src.read_f64("f32"));
}
void write_kind(std::string& out, Float32, float value);
base::json::Value kind_value(Float32, float value);

template <>
inline constexpr auto fields<records::LearningState> = table<records::LearningState>(
    "LearningState", required("effectiveness", &records::LearningState::effectiveness, Float32{}),
    required("false_positive_rate", &records::LearningState::false_positive_rate, Float32{}),
    required("true_positive_count", &records::LearningState::true_positive_count),
    required("false_positive_count", &records::LearningState::false_positive_count),
    in_array_required(optional_omitted("last_triggered", &records::LearningState::last_triggered)),
    required("created_at", &records::LearningState::created_at),
    required("created_by", &records::LearningState::created_by),
    required("enabled", &records::LearningState::enabled));

// JSON null gives none. The text reader throws json::ParseError and reads from where `reader`
// stands (or a whole document); the value reader throws ValueReadError with the same texts.
std::optional<records::LearningState> read_learning_state(base::json::Reader& reader);
std::optional<records::LearningState> read_learning_state_text(std::string_view text);
std::optional<records::LearningState> read_learning_state_value(const base::json::Value& value);

std::string write_learning_state(const records::LearningState& state);
base::json::Value learning_state_value(const records::LearningState& state);

}  // namespace fenra::codecs
