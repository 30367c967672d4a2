/*
 * Converts SignedFamily records to and from JSON, with one field table behind the reader, byte,
 * value and writer forms.
 */
#include "fenra/codecs/signed_family.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

// Reads one record and leaves finishing the reader to its owner, which allows nesting in a larger
// document.
records::SignedFamily read_signed_family(json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedFamily>);
}

records::SignedFamily read_signed_family_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedFamily>, true);
}

records::SignedFamily read_signed_family(const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedFamily>);
}

void write_signed_family(const records::SignedFamily& record, std::string& out) {
  detail::write_record(fields<records::SignedFamily>, record, out);
}

// Starts from an empty string, so the result holds this record alone.
std::string write_signed_family(const records::SignedFamily& record) {
  std::string out;
  write_signed_family(record, out);
  return out;
}

json::Value signed_family_value(const records::SignedFamily& record) {
  return detail::record_value(fields<records::SignedFamily>, record);
}

}  // namespace fenra::codecs
