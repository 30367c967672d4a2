/*
 * Converts ScoresPage and ComposedVerdict records to and from JSON, each through its own field
 * table. A record can come from an open reader, from raw bytes or from a parsed value, and can go
 * to a string or a value tree. The two types have matching sets of functions and share no state.
 */
#include "fenra/codecs/scores.hpp"

#include "fenra/codecs/detail/closed_settled_walk.hpp"
#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

// Takes just this record from the caller's reader and does not finish it, so other content may
// follow in the same document.
records::ScoresPage read_scores_page(json::Reader& reader) {
  return detail::read_record(reader, fields<records::ScoresPage>);
}

// The true passed last is what the byte readers use; readers of text that is already decoded pass
// false.
records::ScoresPage read_scores_page_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::ScoresPage>, true);
}

records::ScoresPage read_scores_page(const json::Value& value) {
  return detail::read_tree(value, fields<records::ScoresPage>);
}

void write_scores_page(const records::ScoresPage& record, std::string& out) {
  detail::write_record(fields<records::ScoresPage>, record, out);
}

// Delegates to the overload that fills a string, so both ways of writing give the same text.
std::string write_scores_page(const records::ScoresPage& record) {
  std::string out;
  write_scores_page(record, out);
  return out;
}

json::Value scores_page_value(const records::ScoresPage& record) {
  return detail::record_value(fields<records::ScoresPage>, record);
}

records::ComposedVerdict read_composed_verdict(json::Reader& reader) {
  return detail::read_record(reader, fields<records::ComposedVerdict>);
}

records::ComposedVerdict read_composed_verdict_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::ComposedVerdict>, true);
}

// Decodes from an existing tree, which spares a caller that has already parsed the enclosing
// document from turning this part back into text.
records::ComposedVerdict read_composed_verdict(const json::Value& value) {
  return detail::read_tree(value, fields<records::ComposedVerdict>);
}

void write_composed_verdict(const records::ComposedVerdict& record, std::string& out) {
  detail::write_record(fields<records::ComposedVerdict>, record, out);
}

std::string write_composed_verdict(const records::ComposedVerdict& record) {
  std::string out;
  write_composed_verdict(record, out);
  return out;
}

json::Value composed_verdict_value(const records::ComposedVerdict& record) {
  return detail::record_value(fields<records::ComposedVerdict>, record);
}

}  // namespace fenra::codecs
