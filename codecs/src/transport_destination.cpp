/*
 * Reads and writes two records, TransportDestination and TransportBindingSignature, with a
 * matching set of functions for each. A record has one field table, used for both directions, so
 * reading and writing keep to one shape. The readers take a JSON reader, whole bytes or a parsed
 * value.
 */
#include "fenra/codecs/transport_destination.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

// Takes one record from the reader and does not call finish, so the caller can go on with the rest
// of an enclosing document.
records::TransportDestination read_transport_destination(json::Reader& reader) {
  return detail::read_record(reader, fields<records::TransportDestination>);
}

// Expects the record to be the whole input. The flag is true here, as in the other readers of
// bytes, where the readers of text pass false.
records::TransportDestination read_transport_destination_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::TransportDestination>, true);
}

records::TransportDestination read_transport_destination(const json::Value& value) {
  return detail::read_tree(value, fields<records::TransportDestination>);
}

// Adds to out without clearing it, so earlier content stays in front of the record.
void write_transport_destination(const records::TransportDestination& record, std::string& out) {
  detail::write_record(fields<records::TransportDestination>, record, out);
}

std::string write_transport_destination(const records::TransportDestination& record) {
  std::string out;
  write_transport_destination(record, out);
  return out;
}

json::Value transport_destination_value(const records::TransportDestination& record) {
  return detail::record_value(fields<records::TransportDestination>, record);
}

records::TransportBindingSignature read_transport_binding_signature(json::Reader& reader) {
  return detail::read_record(reader, fields<records::TransportBindingSignature>);
}

records::TransportBindingSignature read_transport_binding_signature_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::TransportBindingSignature>, true);
}

records::TransportBindingSignature read_transport_binding_signature(const json::Value& value) {
  return detail::read_tree(value, fields<records::TransportBindingSignature>);
}

void write_transport_binding_signature(const records::TransportBindingSignature& record,
                                       std::string& out) {
  detail::write_record(fields<records::TransportBindingSignature>, record, out);
}

// Starts from an empty string and calls the appending overload, so both give the same text.
std::string write_transport_binding_signature(const records::TransportBindingSignature& record) {
  std::string out;
  write_transport_binding_signature(record, out);
  return out;
}

json::Value transport_binding_signature_value(const records::TransportBindingSignature& record) {
  return detail::record_value(fields<records::TransportBindingSignature>, record);
}

}  // namespace fenra::codecs
