#pragma once

// The I/O loop shared by TCP and Local stream connections: reads are cut into frames with an
// HDLC decoder and delivered to the node; frames from the node are HDLC-encoded and written.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bravindle/std/interface.hpp"

namespace bravindle::interfaces::detail {

enum class StreamKind : std::uint8_t { Tcp, Local, I2p };

// Consumes the socket: at its end the write direction is shut down and the socket closed. Hands
// the outgoing receiver back; frames still queued in it wait for the next run. A stop of the
// task is such an end too, wherever it finds the loop; the caller sees the stop at its next await.
boost::asio::awaitable<OutgoingReceiver> run_stream_loop(
    boost::asio::ip::tcp::socket socket, std::string name, StreamKind kind,
    std::optional<std::uint64_t> corruption_interval, IncomingSender incoming,
    OutgoingReceiver outgoing, std::shared_ptr<InterfaceStatus> status);
// The same loop over a local (Unix-domain) stream.
boost::asio::awaitable<OutgoingReceiver> run_stream_loop(
    boost::asio::local::stream_protocol::socket socket, std::string name, StreamKind kind,
    std::optional<std::uint64_t> corruption_interval, IncomingSender incoming,
    OutgoingReceiver outgoing, std::shared_ptr<InterfaceStatus> status);

// The loop over an I2P tunnel stream: HW_MTU 1064, an empty frame written every 10 s to keep the
// tunnel warm, and the stream torn down once nothing was read for `idle_timeout`.
boost::asio::awaitable<OutgoingReceiver> run_i2p_stream(boost::asio::ip::tcp::socket socket,
                                                        std::string name, IncomingSender incoming,
                                                        OutgoingReceiver outgoing,
                                                        std::shared_ptr<InterfaceStatus> status,
                                                        std::chrono::nanoseconds idle_timeout);

// XORs bytes of an encoded frame per the fault-injection rule; returns the number changed.
std::size_t corrupt_frame(std::span<std::uint8_t> encoded, std::uint64_t interval,
                          std::uint64_t& state);

}  // namespace bravindle::interfaces::detail
