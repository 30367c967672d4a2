#include "fenra/codecs/outbound_filter.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::OutboundFilter;

OutboundFilter read_outbound_filter(json::Reader& reader) {
  return detail::read_record(reader, fields<OutboundFilter>);
}

OutboundFilter read_outbound_filter_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<OutboundFilter>, true);
}

}  // namespace fenra::codecs
