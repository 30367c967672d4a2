#pragma once

// The interface every edge transport offers (mesh link, HTTP, self-route, packet radio). The
// edge holds its transports as shared handles in one ordered list; the first is the one the
// sends use and the answer transport of last resort.
//
// Threads: `listen` blocks its calling thread (a listener task) until the transport stops or
// the stop token is triggered; `send` blocks until the transport has an outcome. Both may run
// at once, from any threads.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "fenra/edge/broadcast.hpp"
#include "fenra/edge/channels.hpp"

namespace fenra::edge {

struct SendOutcome {
  enum class Kind : std::uint8_t { Delivered, Refused, Queued };
  Kind kind = Kind::Delivered;
  std::string reason;  // Refused only
  std::string detail;  // Refused only
};

// A peer-bound notice: the peer's key id, and whether a link (not an announce) bound it.
using PeerBoundNotice = std::pair<std::string, bool>;

class EdgeTransport {
 public:
  virtual ~EdgeTransport() = default;

  // The transport's stable identifier: a metric key and the `transport` field of log events.
  virtual std::string transport_id() const = 0;

  // Puts one InboundFrame on `sender` for every message received, until the transport stops
  // (return) or `stop` is requested (return promptly). A failure throws base::Error, whose text
  // the listener task logs.
  virtual void listen(InboundSender sender, std::stop_token stop) = 0;

  // Sends the envelope bytes to the destination key. Throws TransportError.
  virtual SendOutcome send(std::string_view destination_key_id,
                           std::span<const std::uint8_t> envelope_bytes) = 0;

  // Sends an answer to a request that arrived on `source` (when known) by any route. The default
  // ignores the path and sends exactly as `send` does; a transport that can ride the request's
  // own link replaces it.
  [[nodiscard]] virtual SendOutcome send_reply(
      std::string_view destination_key_id,
      const std::optional<std::pair<std::string, std::array<std::uint8_t, 16>>>& source,
      std::span<const std::uint8_t> envelope_bytes);

  // Sends back on the very link the source address names, or not at all. Transports that keep
  // no reply path refuse without sending, with TransportError (Unreachable) "transport {} keeps
  // no reply path to ride ({})": this transport's id and the path as transport id, colon, link
  // id in hex.
  virtual SendOutcome send_on_reply_route(
      std::string_view destination_key_id,
      const std::pair<std::string, std::array<std::uint8_t, 16>>& source,
      std::span<const std::uint8_t> envelope_bytes);

  // A receiver of the transport's peer-bound notices: (key id, true) when a link proved the
  // peer's identity, (key id, false) when an announce bound or refreshed it. Transports that
  // bind no peers give none.
  virtual std::optional<BroadcastReceiver<PeerBoundNotice>> subscribe_peer_bound();
};

}  // namespace fenra::edge
