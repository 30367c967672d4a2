#include "fenra/codecs/response_hint.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

records::ResponseHint read_response_hint_text(std::string_view text) {
  return detail::read_document(text, fields<records::ResponseHint>, false);
}

std::string write_response_hint(const records::ResponseHint& hint) {
  std::string out;
  detail::write_record(fields<records::ResponseHint>, hint, out);
  return out;
}

base::json::Value response_hint_value(const records::ResponseHint& hint) {
  return detail::record_value(fields<records::ResponseHint>, hint);
}

}  // namespace fenra::codecs
