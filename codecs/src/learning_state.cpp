#include "fenra/codecs/learning_state.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "fenra/codecs/detail/float_text.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace {

using records::LearningState;

// The double whose shortest text is the float's shortest text (0.1f gives 0.1, not
// 0.10000000149011612), so the record's float layout writes the 32-bit digits.
double widened(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  *end = '\0';
  return std::strtod(buffer, nullptr);
}

template <typename Src>
std::optional<LearningState> read_optional(Src& src) {
  if (src.take_null()) return std::nullopt;
  return detail::read_record(src, fields<LearningState>);
}

}  // namespace

void write_kind(std::string& out, Float32, float value) {
  detail::append_float_text(widened(value), out);
}

base::json::Value kind_value(Float32, float value) { return base::json::Value(widened(value)); }

std::optional<LearningState> read_learning_state(base::json::Reader& reader) {
  return read_optional(reader);
}

std::optional<LearningState> read_learning_state_text(std::string_view text) {
  base::json::Reader reader(text);
  std::optional<LearningState> state = read_optional(reader);
  reader.finish();
  return state;
}

std::optional<LearningState> read_learning_state_value(const base::json::Value& value) {
  detail::ValueSource source(value);
  return read_optional(source);
}

std::string write_learning_state(const LearningState& state) {
  std::string out;
  detail::write_record(fields<LearningState>, state, out);
  return out;
}

base::json::Value learning_state_value(const LearningState& state) {
  return detail::record_value(fields<LearningState>, state);
}

}  // namespace fenra::codecs
