#pragma once

// The inbound route of both HTTP listeners, served on the calling thread plus a small pool.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "fenra/edge/channels.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "transport/http/tls.hpp"

namespace fenra::edge::http {

// Serves POST /edge/inbound on `addr` until `stop`. With `tls` the connections are TLS
// (handshake within `handshake_timeout`); `bearer` turns on the token check; `on_listening`
// runs once the socket is bound. Throws TransportError: Config "bind {address}: {error}" for
// the plain listener, Io naming the TLS server otherwise.
void serve_inbound(const SocketAddr& addr, const TlsServerSettings* tls,
                   std::chrono::milliseconds handshake_timeout,
                   std::optional<BearerSettings> bearer, InboundSender sender, std::stop_token stop,
                   const std::function<void()>& on_listening);

}  // namespace fenra::edge::http
