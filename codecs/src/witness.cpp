/*
 * Reads and writes testimonial witnesses through one `fields` table, as text or as a
 * `json::Value`.
 */
#include "fenra/codecs/witness.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::TestimonialWitness;

// Consumes a JSON null and reports it as nullopt, so an absent witness differs from a malformed
// one; the text form below has no such branch.
std::optional<TestimonialWitness> read_testimonial_witness(json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  return detail::read_record(reader, fields<TestimonialWitness>);
}

TestimonialWitness read_testimonial_witness_text(std::string_view text) {
  return detail::read_document(text, fields<TestimonialWitness>, false);
}

void write_testimonial_witness(const TestimonialWitness& witness, std::string& out) {
  detail::write_record(fields<TestimonialWitness>, witness, out);
}

json::Value testimonial_witness_value(const TestimonialWitness& witness) {
  return detail::record_value(fields<TestimonialWitness>, witness);
}

}  // namespace fenra::codecs
