#include "fenra/codecs/opaque_bodies.hpp"

#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

records::OpaqueRequestWire read_opaque_request_text(std::string_view text) {
  return detail::read_document(text, fields<records::OpaqueRequestWire>, false);
}

records::OpaqueResponseWire read_opaque_response_text(std::string_view text) {
  return detail::read_document(text, fields<records::OpaqueResponseWire>, false);
}

json::Value opaque_request_value(const records::OpaqueRequestWire& request) {
  return detail::record_value(fields<records::OpaqueRequestWire>, request);
}

json::Value opaque_response_value(const records::OpaqueResponseWire& response) {
  return detail::record_value(fields<records::OpaqueResponseWire>, response);
}

}  // namespace fenra::codecs
