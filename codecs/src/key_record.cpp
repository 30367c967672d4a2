#include "fenra/codecs/key_record.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::KeyRecord;

KeyRecord read_key_record(json::Reader& reader) {
  return detail::read_record(reader, fields<KeyRecord>);
}

KeyRecord read_key_record_text(std::string_view text) {
  return detail::read_document(text, fields<KeyRecord>, false);
}

KeyRecord read_key_record_bytes(std::span<const std::uint8_t> bytes) {
  return read_key_record_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

KeyRecord read_key_record_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<KeyRecord>, true);
}

KeyRecord read_key_record(const json::Value& value) {
  return detail::read_tree(value, fields<KeyRecord>);
}

void write_key_record(const KeyRecord& record, std::string& out) {
  detail::write_record(fields<KeyRecord>, record, out);
}

std::string write_key_record(const KeyRecord& record) {
  std::string out;
  write_key_record(record, out);
  return out;
}

json::Value key_record_value(const KeyRecord& record) {
  return detail::record_value(fields<KeyRecord>, record);
}

}  // namespace fenra::codecs
