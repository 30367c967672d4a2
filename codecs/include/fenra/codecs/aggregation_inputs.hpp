#pragma once

// The JSON form of an aggregate composite's verification inputs, the `verification` member of
// the aggregation record. Thirteen members in declaration order; n_eff and
// max_source_multiplicity default to 0 and mass_commitment_hex to "" when absent, null is
// refused everywhere, and the array form carries all thirteen values.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/aggregation_inputs.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::AggregationMetaVerifyInputsV1> =
    table<records::AggregationMetaVerifyInputsV1>(
        "AggregationMetaVerifyInputsV1",
        required("version", &records::AggregationMetaVerifyInputsV1::version),
        required("content_id", &records::AggregationMetaVerifyInputsV1::content_id),
        required("corpus_kind", &records::AggregationMetaVerifyInputsV1::corpus_kind),
        required("tier", &records::AggregationMetaVerifyInputsV1::tier),
        required("aggregation_algorithm_id",
                 &records::AggregationMetaVerifyInputsV1::aggregation_algorithm_id),
        required("source_count", &records::AggregationMetaVerifyInputsV1::source_count),
        in_array_required(defaulted("n_eff", &records::AggregationMetaVerifyInputsV1::n_eff)),
        in_array_required(
            defaulted("max_source_multiplicity",
                      &records::AggregationMetaVerifyInputsV1::max_source_multiplicity)),
        in_array_required(defaulted("mass_commitment_hex",
                                    &records::AggregationMetaVerifyInputsV1::mass_commitment_hex)),
        required("member_commitment_hex",
                 &records::AggregationMetaVerifyInputsV1::member_commitment_hex),
        required("noise_floor_descriptor",
                 &records::AggregationMetaVerifyInputsV1::noise_floor_descriptor),
        required("sig_ed25519_b64", &records::AggregationMetaVerifyInputsV1::sig_ed25519_b64),
        required("sig_ml_dsa_65_b64", &records::AggregationMetaVerifyInputsV1::sig_ml_dsa_65_b64));

// Readers throw json::ParseError. One record from where `reader` stands (the aggregation
// record's reader calls this for `verification`), or a whole document.
records::AggregationMetaVerifyInputsV1 read_aggregation_inputs(base::json::Reader& reader);
records::AggregationMetaVerifyInputsV1 read_aggregation_inputs_text(std::string_view text);

std::string write_aggregation_inputs(const records::AggregationMetaVerifyInputsV1& inputs);

}  // namespace fenra::codecs
