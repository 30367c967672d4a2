#pragma once

// What the stream servers (TCP, Local) share around their accepts: the names of an accepted
// connection, and what a failed accept leads to.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "async_wait.hpp"
#include "bravindle/std/udp.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::interfaces::detail {

// An accepted connection's interface name, and its registry entry's display name and name.
struct AcceptedNames {
  std::string connection;
  std::string display;
  std::string registry;
};

// "tcp_server/{peer}" (an IPv6 peer in brackets); the display name shows the address bare.
AcceptedNames tcp_server_connection_names(std::string_view server, const SocketAddress& peer);
// "Local[{instance}]/{sequence}"; the registry name is the sequence, '@', a zero byte and the
// instance.
AcceptedNames local_connection_names(std::string_view instance, std::uint64_t sequence);

// An accept that failed for want of descriptors or kernel memory leaves the connection queued
// and the listener readable, so the next accept would fail at once too and the server would
// spin on a core, logging without end. Such a server pauses this long before it accepts again;
// every other accept error is retried at once.
inline constexpr std::chrono::milliseconds kAcceptExhaustedPause{250};

inline bool accept_resources_exhausted(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// Reports a failed accept of the `server` ("TCP", "Local") and, when resources ran out, pauses
// for kAcceptExhaustedPause. False when the node went away during the pause.
template <class RegistrationEnd>
boost::asio::awaitable<bool> after_accept_error(const boost::system::error_code& ec,
                                                RegistrationEnd& registrations,
                                                std::string_view target, std::string_view server) {
  using namespace boost::asio::experimental::awaitable_operators;
  fenra::base::log::warn(target, fmt::format("{} accept error: {}", server, ec.message()));
  if (!accept_resources_exhausted(ec)) co_return true;
  fenra::base::log::debug(target, fmt::format("{} server pausing accepts for {} ms", server,
                                              kAcceptExhaustedPause.count()));
  auto which = co_await (sleep_for(kAcceptExhaustedPause) || node_gone(registrations));
  co_return which.index() == 0;
}

}  // namespace bravindle::interfaces::detail
