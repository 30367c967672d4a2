#include "fenra/codecs/identity_occurrence_revocation.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

records::IdentityOccurrenceRevocation read_identity_occurrence_revocation(json::Reader& reader) {
  return detail::read_record(reader, fields<records::IdentityOccurrenceRevocation>);
}

records::IdentityOccurrenceRevocation read_identity_occurrence_revocation_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::IdentityOccurrenceRevocation>, true);
}

records::IdentityOccurrenceRevocation read_identity_occurrence_revocation(
    const json::Value& value) {
  return detail::read_tree(value, fields<records::IdentityOccurrenceRevocation>);
}

void write_identity_occurrence_revocation(const records::IdentityOccurrenceRevocation& record,
                                          std::string& out) {
  detail::write_record(fields<records::IdentityOccurrenceRevocation>, record, out);
}

std::string write_identity_occurrence_revocation(
    const records::IdentityOccurrenceRevocation& record) {
  std::string out;
  write_identity_occurrence_revocation(record, out);
  return out;
}

json::Value identity_occurrence_revocation_value(
    const records::IdentityOccurrenceRevocation& record) {
  return detail::record_value(fields<records::IdentityOccurrenceRevocation>, record);
}

}  // namespace fenra::codecs
