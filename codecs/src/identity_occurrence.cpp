#include "fenra/codecs/identity_occurrence.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::IdentityOccurrence;
using records::OccurrenceTransportBinding;

IdentityOccurrence read_identity_occurrence(json::Reader& reader) {
  return detail::read_record(reader, fields<IdentityOccurrence>);
}

IdentityOccurrence read_identity_occurrence_text(std::string_view text) {
  return detail::read_document(text, fields<IdentityOccurrence>, false);
}

IdentityOccurrence read_identity_occurrence_bytes(std::span<const std::uint8_t> bytes) {
  return read_identity_occurrence_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

IdentityOccurrence read_identity_occurrence_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<IdentityOccurrence>, true);
}

IdentityOccurrence read_identity_occurrence(const json::Value& value) {
  return detail::read_tree(value, fields<IdentityOccurrence>);
}

void write_identity_occurrence(const IdentityOccurrence& occurrence, std::string& out) {
  detail::write_record(fields<IdentityOccurrence>, occurrence, out);
}

std::string write_identity_occurrence(const IdentityOccurrence& occurrence) {
  std::string out;
  write_identity_occurrence(occurrence, out);
  return out;
}

json::Value identity_occurrence_value(const IdentityOccurrence& occurrence) {
  return detail::record_value(fields<IdentityOccurrence>, occurrence);
}

OccurrenceTransportBinding read_occurrence_transport_binding_text(std::string_view text) {
  return detail::read_document(text, fields<OccurrenceTransportBinding>, false);
}

OccurrenceTransportBinding read_occurrence_transport_binding(const json::Value& value) {
  return detail::read_tree(value, fields<OccurrenceTransportBinding>);
}

std::string write_occurrence_transport_binding(const OccurrenceTransportBinding& binding) {
  std::string out;
  detail::write_record(fields<OccurrenceTransportBinding>, binding, out);
  return out;
}

}  // namespace fenra::codecs
