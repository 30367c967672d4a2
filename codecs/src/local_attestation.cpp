#include "fenra/codecs/local_attestation.hpp"

#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::AttestationCursor;
using records::LocalAttestationInput;

records::LocalAttestationInput read_local_attestation_input_text(std::string_view text) {
  return detail::read_document(text, fields<LocalAttestationInput>, false);
}

std::vector<LocalAttestationInput> read_local_attestation_inputs_text(std::string_view text) {
  json::Reader reader(text);
  std::vector<LocalAttestationInput> inputs =
      detail::read_kind(reader, list_of(record(fields<LocalAttestationInput>)));
  reader.finish();
  return inputs;
}

AttestationCursor read_attestation_cursor(json::Reader& reader) {
  return detail::read_record(reader, fields<AttestationCursor>);
}

AttestationCursor read_attestation_cursor_text(std::string_view text) {
  return detail::read_document(text, fields<AttestationCursor>, false);
}

AttestationCursor read_attestation_cursor(const json::Value& value) {
  return detail::read_tree(value, fields<AttestationCursor>);
}

std::optional<AttestationCursor> read_optional_attestation_cursor_text(std::string_view text) {
  json::Reader reader(text);
  std::optional<AttestationCursor> cursor;
  if (!reader.take_null()) cursor = read_attestation_cursor(reader);
  reader.finish();
  return cursor;
}

std::optional<AttestationCursor> read_optional_attestation_cursor(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  return read_attestation_cursor(value);
}

void write_attestation_cursor(const AttestationCursor& cursor, std::string& out) {
  detail::write_record(fields<AttestationCursor>, cursor, out);
}

std::string write_attestation_cursor(const AttestationCursor& cursor) {
  std::string out;
  write_attestation_cursor(cursor, out);
  return out;
}

std::string write_optional_attestation_cursor(const std::optional<AttestationCursor>& cursor) {
  if (!cursor) return "null";
  return write_attestation_cursor(*cursor);
}

}  // namespace fenra::codecs
