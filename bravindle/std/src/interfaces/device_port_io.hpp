#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "bravindle/std/device_port.hpp"

namespace bravindle::interfaces {

struct DevicePort::Impl {
  boost::asio::posix::stream_descriptor stream;
  bool is_tty = false;
  // An adopted channel may be a socket whose far end can close at any time: its writes go
  // through send(MSG_NOSIGNAL) so a closed peer fails the write instead of raising SIGPIPE.
  bool is_socket = false;
};

namespace detail {

// Up to buf.size() bytes within the timeout: the count (0 at end of stream), or none when the
// time ran out first. Throws boost::system::system_error on a failed read.
boost::asio::awaitable<std::optional<std::size_t>> read_some_for(DevicePort& port,
                                                                 std::span<std::uint8_t> buf,
                                                                 std::chrono::nanoseconds timeout);

// Returns once the port has bytes to read, or its wait's error. Readiness, not the read itself,
// races the other sources of a wait, so that a source winning the race never costs bytes
// already taken off the port.
boost::asio::awaitable<boost::system::error_code> port_readable(DevicePort& port);

// After readiness: the bytes read (0 at end of stream), or none when nothing was there after
// all. Throws boost::system::system_error on a failed read.
std::optional<std::size_t> read_now(DevicePort& port, std::span<std::uint8_t> buffer);

// Writes every byte; a write that accepts nothing fails as write-zero. Throws system_error.
boost::asio::awaitable<void> write_all(DevicePort& port, std::span<const std::uint8_t> bytes);

// Waits until a serial device has sent what it was given; nothing to do on other streams.
boost::asio::awaitable<void> flush(DevicePort& port);

}  // namespace detail
}  // namespace bravindle::interfaces
