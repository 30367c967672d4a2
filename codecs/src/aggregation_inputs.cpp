/*
 * Reads the inputs for verifying an aggregation, either in place from a caller's reader or as a
 * whole document, and writes them back as text, with one member table behind all three functions.
 */
#include "fenra/codecs/aggregation_inputs.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::AggregationMetaVerifyInputsV1;

AggregationMetaVerifyInputsV1 read_aggregation_inputs(base::json::Reader& reader) {
  return detail::read_record(reader, fields<AggregationMetaVerifyInputsV1>);
}

AggregationMetaVerifyInputsV1 read_aggregation_inputs_text(std::string_view text) {
  return detail::read_document(text, fields<AggregationMetaVerifyInputsV1>, false);
}

std::string write_aggregation_inputs(const AggregationMetaVerifyInputsV1& inputs) {
  std::string out;
  detail::write_record(fields<AggregationMetaVerifyInputsV1>, inputs, out);
  return out;
}

}  // namespace fenra::codecs
