/*
 * Converts SignedKeyRecord, singly or as a list, between JSON and memory. Single records use the
 * field table and lists use one shared kind, and both can be read from text or from a parsed
 * value.
 */
#include "fenra/codecs/signed_key_record.hpp"

#include "fenra/codecs/detail/value_source.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::SignedKeyRecord;

namespace {

constexpr auto kList = default_kind<std::vector<SignedKeyRecord>>();

}  // namespace

SignedKeyRecord read_signed_key_record(json::Reader& reader) {
  return detail::read_record(reader, fields<SignedKeyRecord>);
}

SignedKeyRecord read_signed_key_record_text(std::string_view text) {
  return detail::read_document(text, fields<SignedKeyRecord>, false);
}

// Views the bytes as characters without copying; the explicit string_view leads to the other
// overload and not back to this one.
SignedKeyRecord read_signed_key_record_bytes(std::span<const std::uint8_t> bytes) {
  return read_signed_key_record_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SignedKeyRecord read_signed_key_record_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<SignedKeyRecord>, true);
}

SignedKeyRecord read_signed_key_record(const json::Value& value) {
  return detail::read_tree(value, fields<SignedKeyRecord>);
}

std::vector<SignedKeyRecord> read_signed_key_records_text(std::string_view text) {
  json::Reader reader(text);
  auto list = detail::read_kind(reader, kList);
  // Must follow the list read: the reader exists only in this function, so no caller could finish
  // it later.
  reader.finish();
  return list;
}

// There is no finish step as in the text form, because a parsed value is already a complete
// document or part of one.
std::vector<SignedKeyRecord> read_signed_key_records(const json::Value& value) {
  detail::ValueSource source(value);
  return detail::read_kind(source, kList);
}

void write_signed_key_record(const SignedKeyRecord& record, std::string& out) {
  detail::write_record(fields<SignedKeyRecord>, record, out);
}

std::string write_signed_key_record(const SignedKeyRecord& record) {
  std::string out;
  write_signed_key_record(record, out);
  return out;
}

json::Value signed_key_record_value(const SignedKeyRecord& record) {
  return detail::record_value(fields<SignedKeyRecord>, record);
}

}  // namespace fenra::codecs
