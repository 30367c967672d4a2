/*
 * Reads and writes Features, and defines how a PointedFloat is written: a finite number keeps a
 * point or an exponent, so it still looks like a float.
 */
#include "fenra/codecs/trace_features.hpp"

#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::Features;

Features read_features_text(std::string_view text) {
  return detail::read_document(text, fields<Features>, false);
}

json::Value kind_value(PointedFloat, double value) {
  json::Value shortest(value);
  if (!shortest.is_number()) return shortest;  // not finite: null
  std::string text = shortest.as_number().text;
  // The text 2 becomes 2.0, while 0.5 and 1e30 already hold one of the three characters and stay
  // as they are.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return json::Value(json::Number{std::move(text)});
}

// Goes through kind_value so that text output and value output show the same number.
void write_kind(std::string& out, PointedFloat, double value) {
  json::write_compact(kind_value(PointedFloat{}, value), out);
}

std::string write_features(const Features& features) {
  std::string out;
  detail::write_record(fields<Features>, features, out);
  return out;
}

json::Value features_value(const Features& features) {
  return detail::record_value(fields<Features>, features);
}

std::vector<json::Value> features_values(const std::vector<Features>& features) {
  std::vector<json::Value> out;
  out.reserve(features.size());
  for (const auto& f : features) out.push_back(features_value(f));
  return out;
}

}  // namespace fenra::codecs
