#include "fenra/codecs/location_proof.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

records::LocationProof read_location_proof(json::Reader& reader) {
  return detail::read_record(reader, fields<records::LocationProof>);
}

records::LocationProof read_location_proof_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::LocationProof>, true);
}

records::LocationProof read_location_proof(const json::Value& value) {
  return detail::read_tree(value, fields<records::LocationProof>);
}

void write_location_proof(const records::LocationProof& record, std::string& out) {
  detail::write_record(fields<records::LocationProof>, record, out);
}

std::string write_location_proof(const records::LocationProof& record) {
  std::string out;
  write_location_proof(record, out);
  return out;
}

json::Value location_proof_value(const records::LocationProof& record) {
  return detail::record_value(fields<records::LocationProof>, record);
}

records::SignedLocationProof read_signed_location_proof(json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedLocationProof>);
}

records::SignedLocationProof read_signed_location_proof_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedLocationProof>, true);
}

records::SignedLocationProof read_signed_location_proof(const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedLocationProof>);
}

void write_signed_location_proof(const records::SignedLocationProof& record, std::string& out) {
  detail::write_record(fields<records::SignedLocationProof>, record, out);
}

std::string write_signed_location_proof(const records::SignedLocationProof& record) {
  std::string out;
  write_signed_location_proof(record, out);
  return out;
}

json::Value signed_location_proof_value(const records::SignedLocationProof& record) {
  return detail::record_value(fields<records::SignedLocationProof>, record);
}

}  // namespace fenra::codecs
