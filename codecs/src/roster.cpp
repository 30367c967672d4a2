/*
 * Converts lists of RosterCosignature and single ThresholdSignature records to and from JSON. A
 * list goes through one shared kind and a signature through its field table, whether the source is
 * a live reader, a whole text or an already parsed value. The functions that return a string start
 * from an empty one and call the writer that fills a caller's string.
 */
#include "fenra/codecs/roster.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::RosterCosignature;
using records::ThresholdSignature;

namespace {

constexpr auto kCosignatures = default_kind<std::vector<RosterCosignature>>();

}  // namespace

// Leaves the reader open after the list, so that the list can sit inside a larger document; a
// caller that expects nothing more has to finish the reader itself.
std::vector<RosterCosignature> read_cosignatures(json::Reader& reader) {
  return detail::read_kind(reader, kCosignatures);
}

std::vector<RosterCosignature> read_cosignatures_text(std::string_view text) {
  json::Reader reader(text);
  auto cosignatures = read_cosignatures(reader);
  // The reader is local to this function, so the end of the input has to be settled here, after
  // the list has been taken and before it is returned.
  reader.finish();
  return cosignatures;
}

// ValueSource stands in for the reader, which lets the same kind decode a parsed tree without
// writing it out as text first.
std::vector<RosterCosignature> read_cosignatures(const json::Value& value) {
  detail::ValueSource source(value);
  return detail::read_kind(source, kCosignatures);
}

void write_cosignatures(const std::vector<RosterCosignature>& cosignatures, std::string& out) {
  detail::write_kind(out, kCosignatures, cosignatures);
}

std::string write_cosignatures(const std::vector<RosterCosignature>& cosignatures) {
  std::string out;
  write_cosignatures(cosignatures, out);
  return out;
}

json::Value cosignatures_value(const std::vector<RosterCosignature>& cosignatures) {
  return detail::kind_value(kCosignatures, cosignatures);
}

ThresholdSignature read_threshold_signature(json::Reader& reader) {
  return detail::read_record(reader, fields<ThresholdSignature>);
}

ThresholdSignature read_threshold_signature_text(std::string_view text) {
  return detail::read_document(text, fields<ThresholdSignature>, false);
}

// The explicit string_view selects the overload below, which does the reading; the span's memory
// is borrowed, not copied.
ThresholdSignature read_threshold_signature_bytes(std::span<const std::uint8_t> bytes) {
  return read_threshold_signature_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ThresholdSignature read_threshold_signature_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<ThresholdSignature>, true);
}

ThresholdSignature read_threshold_signature(const json::Value& value) {
  return detail::read_tree(value, fields<ThresholdSignature>);
}

void write_threshold_signature(const ThresholdSignature& share, std::string& out) {
  detail::write_record(fields<ThresholdSignature>, share, out);
}

std::string write_threshold_signature(const ThresholdSignature& share) {
  std::string out;
  write_threshold_signature(share, out);
  return out;
}

json::Value threshold_signature_value(const ThresholdSignature& share) {
  return detail::record_value(fields<ThresholdSignature>, share);
}

}  // namespace fenra::codecs
