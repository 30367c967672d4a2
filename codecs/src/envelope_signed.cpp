/*
 * Reads and writes three signed record types as JSON, giving each the same six operations. They
 * all hand the record's field table to the shared walk, so a record's wire shape is decided in its
 * table and not here. Input comes from a running reader, a byte document or a parsed value; output
 * goes to text or to a JSON value. The text writers come in pairs, where the one returning a
 * string calls the one that appends.
 */
#include "fenra/codecs/envelope_signed.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

// Lets the record be read from a reader the caller has already started, which stays with the
// caller afterwards.
records::SignedIdentityOccurrence read_signed_identity_occurrence(json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedIdentityOccurrence>);
}

// The last argument is true in the _bytes readers, whereas the _text readers of the sibling codecs
// pass false.
records::SignedIdentityOccurrence read_signed_identity_occurrence_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedIdentityOccurrence>, true);
}

// Starts from a tree that is already parsed, so no text is scanned again.
records::SignedIdentityOccurrence read_signed_identity_occurrence(const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedIdentityOccurrence>);
}

// Appends to `out` without clearing it, so a caller can build a larger text around the record.
void write_signed_identity_occurrence(const records::SignedIdentityOccurrence& record,
                                      std::string& out) {
  detail::write_record(fields<records::SignedIdentityOccurrence>, record, out);
}

// Goes through the appending overload, so both forms give the same text.
std::string write_signed_identity_occurrence(const records::SignedIdentityOccurrence& record) {
  std::string out;
  write_signed_identity_occurrence(record, out);
  return out;
}

// Builds a tree from the same table the writer uses, for callers that need to add to or inspect
// the members before writing.
json::Value signed_identity_occurrence_value(const records::SignedIdentityOccurrence& record) {
  return detail::record_value(fields<records::SignedIdentityOccurrence>, record);
}

records::SignedIdentityOccurrenceRevocation read_signed_identity_occurrence_revocation(
    json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedIdentityOccurrenceRevocation>);
}

records::SignedIdentityOccurrenceRevocation read_signed_identity_occurrence_revocation_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedIdentityOccurrenceRevocation>, true);
}

// Differs from the reader overload only in its parameter type; the byte form has its own name, so
// a string argument cannot pick the wrong one.
records::SignedIdentityOccurrenceRevocation read_signed_identity_occurrence_revocation(
    const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedIdentityOccurrenceRevocation>);
}

// Whatever `out` already holds stays in front of the record.
void write_signed_identity_occurrence_revocation(
    const records::SignedIdentityOccurrenceRevocation& record, std::string& out) {
  detail::write_record(fields<records::SignedIdentityOccurrenceRevocation>, record, out);
}

std::string write_signed_identity_occurrence_revocation(
    const records::SignedIdentityOccurrenceRevocation& record) {
  std::string out;
  write_signed_identity_occurrence_revocation(record, out);
  return out;
}

json::Value signed_identity_occurrence_revocation_value(
    const records::SignedIdentityOccurrenceRevocation& record) {
  return detail::record_value(fields<records::SignedIdentityOccurrenceRevocation>, record);
}

records::SignedTransportDestination read_signed_transport_destination(json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedTransportDestination>);
}

// Takes the whole input as one document, unlike the reader overload above.
records::SignedTransportDestination read_signed_transport_destination_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedTransportDestination>, true);
}

records::SignedTransportDestination read_signed_transport_destination(const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedTransportDestination>);
}

void write_signed_transport_destination(const records::SignedTransportDestination& record,
                                        std::string& out) {
  detail::write_record(fields<records::SignedTransportDestination>, record, out);
}

std::string write_signed_transport_destination(const records::SignedTransportDestination& record) {
  std::string out;
  write_signed_transport_destination(record, out);
  return out;
}

json::Value signed_transport_destination_value(const records::SignedTransportDestination& record) {
  return detail::record_value(fields<records::SignedTransportDestination>, record);
}

}  // namespace fenra::codecs
