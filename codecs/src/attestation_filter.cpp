/*
 * Reads and writes attestation filters as JSON through a single member table. Text and raw bytes
 * are read as whole documents, and the reader overload takes one filter from where the reader
 * stands.
 */
#include "fenra/codecs/attestation_filter.hpp"

#include "fenra/codecs/detail/attestation_filter_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::AttestationFilter;

AttestationFilter read_attestation_filter(json::Reader& reader) {
  return detail::read_record(reader, fields<AttestationFilter>);
}

AttestationFilter read_attestation_filter_text(std::string_view text) {
  return detail::read_document(text, fields<AttestationFilter>, false);
}

// Recasts the bytes as characters without a copy and hands them to the string_view overload, which
// does the parsing.
AttestationFilter read_attestation_filter_bytes(std::span<const std::uint8_t> bytes) {
  return read_attestation_filter_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

AttestationFilter read_attestation_filter_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<AttestationFilter>, true);
}

void write_attestation_filter(const AttestationFilter& filter, std::string& out) {
  detail::write_record(fields<AttestationFilter>, filter, out);
}

std::string write_attestation_filter(const AttestationFilter& filter) {
  std::string out;
  write_attestation_filter(filter, out);
  return out;
}

}  // namespace fenra::codecs
