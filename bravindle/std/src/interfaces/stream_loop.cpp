#include "stream_loop.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <variant>

#include "async_wait.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/tcp.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::interfaces::detail {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace flog = fenra::base::log;
using boost::asio::ip::tcp;

constexpr std::string_view kTarget = "bravindle_std::interfaces::tcp";
constexpr std::size_t kReadChunk = 2000;
constexpr std::size_t kDecoderCapacity = 600;
constexpr std::size_t kEncodeCapacity = 1000;
constexpr std::size_t kWriteBurst = 64;

std::uint64_t xorshift(std::uint64_t s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = 0x9E3779B9;
  return seed | 1;  // xorshift never leaves 0
}

// Never throws, so that it can lose a race against the outgoing channel without being mistaken
// for a failure.
template <class Socket>
asio::awaitable<boost::system::error_code> readable(Socket& socket) {
  boost::system::error_code ec;
  co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> outgoing_ready(OutgoingReceiver& rx) {
  co_await wait_for_channel(rx, [](bool has_item, bool closed) { return has_item || closed; });
}

}  // namespace

std::size_t corrupt_frame(std::vector<std::uint8_t>& encoded, std::uint64_t interval,
                          std::uint64_t& state) {
  if (interval == 0) return 0;
  std::size_t changed = 0;
  for (auto& byte : encoded) {
    state = xorshift(state);
    if (state % interval != 0) continue;
    do {
      state = xorshift(state);
    } while ((state & 0xFF) == 0);
    byte ^= static_cast<std::uint8_t>(state & 0xFF);
    ++changed;
  }
  return changed;
}

namespace {

template <class Socket>
asio::awaitable<OutgoingReceiver> stream_loop(Socket socket, std::string name, StreamKind kind,
                                              std::optional<std::uint64_t> corruption_interval,
                                              IncomingSender incoming, OutgoingReceiver outgoing,
                                              std::shared_ptr<InterfaceStatus> status) {
  const bool tcp_kind = kind == StreamKind::Tcp;
  const std::string_view iface_word = tcp_kind ? "TCP interface" : "Local interface";
  const std::string_view short_word = tcp_kind ? "TCP" : "Local";
  HdlcDecoder decoder(kDecoderCapacity, tcp_kind ? kTcpHwMtu : kLocalHwMtu);
  std::array<std::uint8_t, kReadChunk> read_buffer{};
  std::vector<std::uint8_t> encoded;
  encoded.reserve(kEncodeCapacity);
  std::uint64_t generator = random_seed();
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);

  // Each turn first writes the frames already queued (at most kWriteBurst, so a node that keeps
  // the queue full cannot starve reading) and reads what the socket already holds; only a turn
  // that found neither waits for the socket or the queue. Frames queued back to back thus go out
  // without a wait each, and a wait is set up only when the stream is idle.
  bool idle = false;
  for (;;) {
    if (idle) {
      auto which = co_await (readable(socket) || outgoing_ready(outgoing));
      if (which.index() == 0 && std::get<0>(which)) {
        flog::debug(kTarget, fmt::format("{} {} readability error: {}", iface_word, name,
                                         std::get<0>(which).message()));
        break;
      }
    } else if (co_await was_cancelled()) {
      // A busy stream passes no wait, where a stop would otherwise be seen.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    idle = true;

    bool ended = false;
    for (std::size_t burst = 0; burst < kWriteBurst; ++burst) {
      std::optional<OutgoingFrame> frame;
      if (outgoing.try_recv(frame) == OutgoingReceiver::Poll::Closed) {
        flog::debug(kTarget, fmt::format("{} {} outgoing channel closed", iface_word, name));
        ended = true;
        break;
      }
      if (!frame) break;
      idle = false;
      hdlc_encode(frame->bytes, encoded);
      if (tcp_kind && corruption_interval && *corruption_interval != 0) {
        const auto changed = corrupt_frame(encoded, *corruption_interval, generator);
        if (changed > 0) {
          flog::trace(kTarget, fmt::format("TCP {} corrupted {} byte(s) in {} byte frame", name,
                                           changed, encoded.size()));
        }
      }
      status->tx_bytes.fetch_add(encoded.size(), std::memory_order_relaxed);
      boost::system::error_code ec;
      const std::size_t written = co_await asio::async_write(
          socket, asio::buffer(encoded), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || written == 0) {
        flog::debug(kTarget, fmt::format("{} {} write error: {}", iface_word, name,
                                         ec ? ec.message() : std::string("write zero")));
        ended = true;
        break;
      }
    }
    if (ended) break;

    {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(read_buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      idle = false;
      if (ec == asio::error::eof || (!ec && n == 0)) {
        flog::debug(kTarget, fmt::format("{} {} disconnected (EOF)", iface_word, name));
        break;
      }
      if (ec) {
        flog::debug(kTarget, fmt::format("{} {} read error: {}", iface_word, name, ec.message()));
        break;
      }
      status->rx_bytes.fetch_add(n, std::memory_order_relaxed);
      bool node_gone = false;
      for (auto& item : decoder.feed(std::span(read_buffer).first(n))) {
        if (item.kind == HdlcItem::Kind::Oversize) {
          flog::trace(kTarget,
                      fmt::format("{} {}: frame exceeds HW_MTU, discarded", short_word, name));
          continue;
        }
        // Backpressure: while the node's channel is full this stream is neither read nor written.
        co_await wait_for_channel(incoming, [](bool gone, bool room) { return gone || room; });
        if (incoming.try_send(item.frame) != SendStatus::Sent) {
          node_gone = true;
          break;
        }
      }
      if (node_gone) break;
    }
  }
  socket.shutdown(Socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return std::move(outgoing);
}

}  // namespace

asio::awaitable<OutgoingReceiver> run_stream_loop(tcp::socket socket, std::string name,
                                                  StreamKind kind,
                                                  std::optional<std::uint64_t> corruption_interval,
                                                  IncomingSender incoming,
                                                  OutgoingReceiver outgoing,
                                                  std::shared_ptr<InterfaceStatus> status) {
  return stream_loop(std::move(socket), std::move(name), kind, corruption_interval,
                     std::move(incoming), std::move(outgoing), std::move(status));
}

asio::awaitable<OutgoingReceiver> run_stream_loop(asio::local::stream_protocol::socket socket,
                                                  std::string name, StreamKind kind,
                                                  std::optional<std::uint64_t> corruption_interval,
                                                  IncomingSender incoming,
                                                  OutgoingReceiver outgoing,
                                                  std::shared_ptr<InterfaceStatus> status) {
  return stream_loop(std::move(socket), std::move(name), kind, corruption_interval,
                     std::move(incoming), std::move(outgoing), std::move(status));
}

}  // namespace bravindle::interfaces::detail
