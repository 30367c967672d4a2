/*
 * Reads an edge envelope from JSON and writes it as text or as a tree, all driven by its one field
 * table. The RawJson overloads carry a value as a string of JSON: a slice of the source on
 * reading, appended as it stands on writing.
 */
#include "fenra/codecs/edge_envelope.hpp"

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/fixed_list_walk.hpp"
#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::EdgeEnvelope;

std::string read_kind(SourceTextReader& reader, RawJson) {
  reader.peek_value();  // settles the colon and passes leading whitespace
  // For {"a": [1, 2]} the slice is [1, 2], inner space included.
  const std::size_t begin = reader.offset();
  reader.skip_value();
  return std::string(reader.text().substr(begin, reader.offset() - begin));
}

std::string read_kind(detail::ValueSource& source, RawJson) {
  // A parsed source has no original text to slice, so spacing is not kept on this path.
  return json::write_compact(source.read_value());
}

// Nothing is checked here; text must already be one valid JSON value.
void write_kind(std::string& out, RawJson, const std::string& text) { out += text; }

json::Value kind_value(RawJson, const std::string& text) {
  json::Value value = json::parse(text);
  // Only the tree gets its keys ordered; the stored string is unchanged.
  detail::order_keys(value);
  return value;
}

EdgeEnvelope read_edge_envelope_bytes(std::string_view bytes) {
  SourceTextReader reader(bytes, json::ReaderOptions{.check_utf8 = true});
  EdgeEnvelope envelope = detail::read_record(reader, fields<EdgeEnvelope>);
  reader.finish();
  return envelope;
}

EdgeEnvelope read_edge_envelope_bytes(std::span<const std::uint8_t> bytes) {
  return read_edge_envelope_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string write_edge_envelope(const EdgeEnvelope& envelope) {
  std::string out;
  detail::write_record(fields<EdgeEnvelope>, envelope, out);
  return out;
}

json::Value edge_envelope_value(const EdgeEnvelope& envelope) {
  return detail::record_value(fields<EdgeEnvelope>, envelope);
}

}  // namespace fenra::codecs
