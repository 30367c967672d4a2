/*
 * Sends replies for a transport that keeps no route back to the sender: an ordinary reply goes out
 * by key id through send, while one that insists on the source's route throws.
 */
#include "fenra/edge/transport.hpp"

#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/reply_path.hpp"

namespace fenra::edge {

SendOutcome EdgeTransport::send_on_reply_route(
    std::string_view, const std::pair<std::string, std::array<std::uint8_t, 16>>& source,
    std::span<const std::uint8_t>) {
  throw TransportError::unreachable("transport " + transport_id() +
                                    " keeps no reply path to ride (" +
                                    transport::reply_path_text(source) + ")");
}

SendOutcome EdgeTransport::send_reply(
    std::string_view destination_key_id,
    const std::optional<std::pair<std::string, std::array<std::uint8_t, 16>>>&,
    std::span<const std::uint8_t> envelope_bytes) {
  // The source hint is dropped here, so the destination key id decides the route.
  return send(destination_key_id, envelope_bytes);
}

std::optional<BroadcastReceiver<PeerBoundNotice>> EdgeTransport::subscribe_peer_bound() {
  return std::nullopt;
}

}  // namespace fenra::edge
