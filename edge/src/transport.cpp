#include "fenra/edge/transport.hpp"

#include "fenra/edge/error.hpp"

namespace fenra::edge {

void EdgeTransport::send_reply(std::string_view,
                               const std::pair<std::string, std::array<std::uint8_t, 16>>& source,
                               std::span<const std::uint8_t>) {
  throw TransportError::unreachable("transport " + transport_id() +
                                    " keeps no reply path to ride (" + source.first + ")");
}

}  // namespace fenra::edge
