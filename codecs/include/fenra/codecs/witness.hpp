#pragma once

// The JSON form of a testimonial witness: four required members in table order. The payload is
// any JSON value (null included) and is carried unchanged; nothing else is checked here.

#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/witness.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::TestimonialWitness> = table<records::TestimonialWitness>(
    "TestimonialWitness", required("kind", &records::TestimonialWitness::kind),
    required("payload", &records::TestimonialWitness::payload),
    required("issuer_key_id", &records::TestimonialWitness::issuer_key_id),
    required("issued_at", &records::TestimonialWitness::issued_at));

// At a member position, from where `reader` stands: null gives none. Throws json::ParseError.
std::optional<records::TestimonialWitness> read_testimonial_witness(base::json::Reader& reader);
records::TestimonialWitness read_testimonial_witness_text(std::string_view text);

void write_testimonial_witness(const records::TestimonialWitness& witness, std::string& out);
base::json::Value testimonial_witness_value(const records::TestimonialWitness& witness);

}  // namespace fenra::codecs
