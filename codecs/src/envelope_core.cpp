/*
 * Converts two record types between JSON and memory, each through a single kind object that its
 * readers and its value builder share, so a change to the kind reaches them together. Input may be
 * a running reader, a whole text or an already parsed value.
 */
#include "fenra/codecs/envelope_core.hpp"

#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::EnvelopeCore;
using records::RowMirror;

namespace {

// Wraps the parsed value as a source, so read_kind can walk it as it walks a reader.
template <typename Kind>
auto read_tree(const json::Value& value, const Kind& kind) {
  detail::ValueSource source(value);
  return read_kind(source, kind);
}

}  // namespace

// Takes one value from the caller's reader and does not call finish, leaving the rest of the input
// to the caller.
EnvelopeCore read_envelope_core(json::Reader& reader) {
  return read_kind(reader, envelope_core_kind);
}

EnvelopeCore read_envelope_core_text(std::string_view text) {
  return detail::read_whole_document(text, envelope_core_kind);
}

EnvelopeCore read_envelope_core(const json::Value& value) {
  return read_tree(value, envelope_core_kind);
}

RowMirror read_row_mirror(json::Reader& reader) { return read_kind(reader, row_mirror_kind); }

RowMirror read_row_mirror_text(std::string_view text) {
  return detail::read_whole_document(text, row_mirror_kind);
}

RowMirror read_row_mirror(const json::Value& value) { return read_tree(value, row_mirror_kind); }

json::Value envelope_core_value(const EnvelopeCore& envelope) {
  return kind_value(envelope_core_kind, envelope);
}

json::Value row_mirror_value(const RowMirror& mirror) {
  return kind_value(row_mirror_kind, mirror);
}

}  // namespace fenra::codecs
