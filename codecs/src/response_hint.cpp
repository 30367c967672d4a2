/*
 * Reads and writes a HintShape through one field table, so the parsed text, the written text and
 * the value tree follow the same member definitions.
 */
#include "fenra/codecs/response_hint.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

records::HintShape read_response_hint_text(std::string_view text) {
  return detail::read_document(text, fields<records::HintShape>, false);
}

std::string write_response_hint(const records::HintShape& hint) {
  std::string out;
  detail::write_record(fields<records::HintShape>, hint, out);
  return out;
}

base::json::Value response_hint_value(const records::HintShape& hint) {
  return detail::record_value(fields<records::HintShape>, hint);
}

}  // namespace fenra::codecs
