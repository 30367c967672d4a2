#include "stream_loop.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <exception>

#include "async_wait.hpp"
#include "bravindle/std/duration_text.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/i2p.hpp"
#include "bravindle/std/tcp.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::interfaces::detail {

namespace {

namespace flog = fenra::base::log;
using boost::asio::ip::tcp;

constexpr std::string_view kTcpTarget = "bravindle_std::interfaces::tcp";
constexpr std::string_view kI2pTarget = "bravindle_std::interfaces::i2p";
constexpr std::chrono::seconds kKeepaliveInterval{10};
constexpr std::size_t kReadChunk = 2000;
// Reads whose frames are handed to the node at once: at most this many reads, and no more once
// this many frames are gathered (well under a node channel's room, so that a hand-over seldom
// finds the channel full).
constexpr std::size_t kReadsPerHandover = 8;
constexpr std::size_t kHandoverFrames = 32;
constexpr std::size_t kDecoderCapacity = 600;
constexpr std::size_t kEncodeCapacity = 1000;
constexpr std::size_t kWriteBurst = 64;
// Encoded frames of a burst are gathered into writes of about this many bytes, so that a burst
// costs a few system calls rather than one per frame; the stream's bytes are the same.
constexpr std::size_t kWriteChunk = 64 * 1024;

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

// Lets a change of the outgoing channel end the loop's wait for readability. The channel's waiter
// callback runs on whichever thread changed the channel and only posts to the loop's strand;
// there the socket wait is cancelled, if the wait the callback was armed for is still the one in
// progress (a late wake-up must not cancel a later write). The loop and the posted work both run
// on the strand, so the fields need no lock.
template <class Socket>
struct SocketWake {
  Socket* socket = nullptr;   // cleared when the loop's frame goes
  std::uint64_t waiting = 0;  // the wait in progress, 0 when none
  std::uint64_t next = 1;
};

// Returns once the socket is readable, the outgoing channel has an item or is closed, or
// `until` (when given) has come: the readiness error, or none. One socket wait and no parallel
// group: an idle stream is woken for every read, so this wait is on the hot path of a receiving
// stream. The deadline, like the channel, ends the wait by cancelling the socket wait, from a
// handler on the strand that holds only the shared wake record; `deadline` is the loop's timer,
// re-armed for each wait. A stop of the task cancels the socket wait itself and comes back as
// operation_aborted, so the loop ends the way it ends on any other error: no exception. A stop
// that came before the wait is seen here, as no wait started after it would be cancelled by it.
template <class Socket>
asio::awaitable<boost::system::error_code> readable_or_outgoing(
    Socket& socket, OutgoingReceiver& rx, const std::shared_ptr<SocketWake<Socket>>& wake,
    asio::steady_timer& deadline, std::optional<std::chrono::steady_clock::time_point> until) {
  if (was_cancelled(co_await asio::this_coro::cancellation_state))
    co_return asio::error::operation_aborted;
  if (until && *until <= std::chrono::steady_clock::now()) co_return boost::system::error_code{};
  auto executor = co_await asio::this_coro::executor;
  const std::uint64_t armed = wake->next++;
  const auto id = rx.add_waiter([](bool has_item, bool closed) { return has_item || closed; },
                                [wake, armed, executor] {
                                  asio::post(executor, [wake, armed] {
                                    if (wake->socket == nullptr || wake->waiting != armed) return;
                                    boost::system::error_code ignored;
                                    wake->socket->cancel(ignored);
                                  });
                                });
  if (!id) co_return boost::system::error_code{};
  struct Disarm {
    OutgoingReceiver& rx;
    std::uint64_t id;
    SocketWake<Socket>& wake;
    asio::steady_timer& deadline;
    ~Disarm() {
      wake.waiting = 0;
      rx.remove_waiter(id);
      deadline.cancel();
    }
  } disarm{rx, *id, *wake, deadline};
  wake->waiting = armed;
  if (until) {
    deadline.expires_at(*until);
    deadline.async_wait([wake, armed](const boost::system::error_code& ec) {
      if (ec || wake->socket == nullptr || wake->waiting != armed) return;
      boost::system::error_code ignored;
      wake->socket->cancel(ignored);
    });
  }
  boost::system::error_code ec;
  co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  // Cancelled by the channel's wake-up or the deadline rather than by a stop of the task:
  // nothing failed.
  if (ec == asio::error::operation_aborted &&
      !was_cancelled(co_await asio::this_coro::cancellation_state))
    ec.clear();
  co_return ec;
}

// Hands the frames to the node in order and leaves `frames` empty. While the node's channel is
// full this waits (backpressure: the stream is neither read nor written meanwhile). False once
// the node has closed the channel, or once the task is stopped (the frames not yet handed on are
// dropped with the stream).
asio::awaitable<bool> deliver_frames(IncomingSender& incoming, std::vector<Frame>& frames) {
  std::size_t next = 0;
  bool delivered = true;
  for (;;) {
    const auto sent = incoming.try_send_batch(frames, next);
    if (sent == SendStatus::Sent) break;
    const bool stopped = was_cancelled(co_await asio::this_coro::cancellation_state);
    if (sent == SendStatus::Closed || stopped) {
      delivered = false;
      break;
    }
    try {
      co_await wait_for_channel(incoming, [](bool gone, bool room) { return gone || room; });
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      delivered = false;  // stopped while the node's channel was full
      break;
    }
  }
  frames.clear();
  co_return delivered;
}

// Hands the frames on at once when the node's channel has room for all of them, as it mostly
// has, and leaves `frames` empty; otherwise leaves those not handed on, in order, for
// deliver_frames. Spares the common hand-over a coroutine of its own.
bool deliver_frames_now(IncomingSender& incoming, std::vector<Frame>& frames) {
  std::size_t next = 0;
  const auto sent = incoming.try_send_batch(frames, next);
  if (sent == SendStatus::Sent) {
    frames.clear();
    return true;
  }
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(next));
  return false;
}

}  // namespace

std::size_t corrupt_frame(std::span<std::uint8_t> encoded, std::uint64_t interval,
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

// `idle_timeout` is set for I2P streams only: it turns on the keepalive and the idle watchdog.
// Runs with the task's throw-on-stop turned off (see stop_ends_in_order): every wait is preceded
// by a look at the stop, and a wait the stop cancels ends the stream as an error of that wait
// does.
template <class Socket>
asio::awaitable<OutgoingReceiver> stream_loop(
    Socket socket, std::string name, StreamKind kind,
    std::optional<std::uint64_t> corruption_interval, IncomingSender incoming,
    OutgoingReceiver outgoing, std::shared_ptr<InterfaceStatus> status,
    std::optional<std::chrono::nanoseconds> idle_timeout = std::nullopt) {
  using Clock = std::chrono::steady_clock;
  const bool tcp_kind = kind == StreamKind::Tcp;
  const bool i2p_kind = kind == StreamKind::I2p;
  const std::string_view log_target = i2p_kind ? kI2pTarget : kTcpTarget;
  const std::string_view iface_word =
      tcp_kind ? "TCP interface" : (i2p_kind ? "I2P interface" : "Local interface");
  const std::string_view short_word = tcp_kind ? "TCP" : (i2p_kind ? "I2P" : "Local");
  HdlcDecoder decoder(kDecoderCapacity,
                      tcp_kind ? kTcpHwMtu : (i2p_kind ? kI2pHwMtu : kLocalHwMtu));
  // The watchdog looks every tenth of the idle timeout, within 1 ms .. 1 s; both first ticks fall
  // at the start and are consumed there.
  const auto started = Clock::now();
  const std::chrono::nanoseconds idle_tick =
      idle_timeout ? std::clamp<std::chrono::nanoseconds>(
                         *idle_timeout / 10, std::chrono::milliseconds(1), std::chrono::seconds(1))
                   : std::chrono::nanoseconds(0);
  auto next_keepalive = started + kKeepaliveInterval;
  auto next_idle_check = started + idle_tick;
  auto last_read = started;
  static constexpr std::array<std::uint8_t, 2> kKeepalive{0x7E, 0x7E};
  std::array<std::uint8_t, kReadChunk> read_buffer{};
  std::uint64_t generator = random_seed();
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  std::vector<OutgoingFrame> burst;
  burst.reserve(kWriteBurst);
  // Encoded frames of one write, each encoded in place: the buffer is reused for every frame
  // and keeps its size (only its first `chunk_size` bytes are the write), so that encoding
  // never fills bytes it is about to overwrite.
  std::vector<std::uint8_t> chunk(kEncodeCapacity);
  std::vector<std::size_t> frame_ends;  // where each frame of `chunk` ends
  std::vector<HdlcItem> decoded;        // what one read gave
  std::vector<Frame> delivered;         // decoded frames of one read, for the node
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto wake = std::make_shared<SocketWake<Socket>>();
  wake->socket = &socket;
  struct Unwake {
    SocketWake<Socket>& wake;
    ~Unwake() { wake.socket = nullptr; }
  } unwake{*wake};

  // Each turn first writes the frames already queued (at most kWriteBurst, so a node that keeps
  // the queue full cannot starve reading) and reads what the socket already holds; only a turn
  // that found neither waits for the socket or the queue. Frames queued back to back thus go out
  // without a wait each, and a wait is set up only when the stream is idle.
  bool idle = false;
  for (;;) {
    // A busy stream passes no wait, where a stop would otherwise be seen.
    if (!idle && was_cancelled(co_await asio::this_coro::cancellation_state)) break;
    if (idle) {
      // An I2P stream's wait also ends when its next keepalive or watchdog tick is due.
      std::optional<Clock::time_point> until;
      if (idle_timeout) until = std::min(next_keepalive, next_idle_check);
      if (const auto ec = co_await readable_or_outgoing(socket, outgoing, wake, tick, until)) {
        flog::debug(log_target,
                    fmt::format("{} {} readability error: {}", iface_word, name, ec.message()));
        break;
      }
    }
    idle = true;

    if (idle_timeout) {
      const auto now = Clock::now();
      if (now >= next_idle_check) {
        while (next_idle_check <= now) next_idle_check += idle_tick;
        if (now - last_read >= *idle_timeout) {
          flog::warn(log_target, fmt::format("I2P interface {}: nothing received for {}, tearing "
                                             "down the stream so the tunnel is rebuilt",
                                             name, debug_duration(now - last_read)));
          break;
        }
      }
      if (now >= next_keepalive) {
        while (next_keepalive <= now) next_keepalive += kKeepaliveInterval;
        // An empty frame every receiver skips; not counted as sent.
        if (was_cancelled(co_await asio::this_coro::cancellation_state)) break;
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(kKeepalive),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          flog::debug(log_target, fmt::format("{} {} keepalive write error: {}", iface_word, name,
                                              ec.message()));
          break;
        }
      }
    }

    // The queued frames, at most kWriteBurst, taken under one lock.
    burst.clear();
    if (outgoing.try_recv_batch(burst, kWriteBurst) == OutgoingReceiver::Poll::Closed) {
      flog::debug(log_target, fmt::format("{} {} outgoing channel closed", iface_word, name));
      break;
    }
    bool ended = false;
    std::size_t taken = 0;  // frames of the burst encoded into a write so far
    while (!ended && taken < burst.size()) {
      idle = false;
      std::size_t chunk_size = 0;
      frame_ends.clear();
      const std::size_t first = taken;
      while (taken < burst.size() && chunk_size < kWriteChunk) {
        const std::vector<std::uint8_t>& bytes = burst[taken].bytes;
        const std::size_t worst = bytes.size() * 2 + 2;
        if (chunk.size() - chunk_size < worst) chunk.resize(chunk_size + worst);
        const std::span<std::uint8_t> encoded(chunk.data() + chunk_size,
                                              hdlc_encode_to(bytes, chunk.data() + chunk_size));
        if (tcp_kind && corruption_interval && *corruption_interval != 0) {
          const auto changed = corrupt_frame(encoded, *corruption_interval, generator);
          if (changed > 0) {
            flog::trace(log_target, fmt::format("TCP {} corrupted {} byte(s) in {} byte frame",
                                                name, changed, encoded.size()));
          }
        }
        chunk_size += encoded.size();
        frame_ends.push_back(chunk_size);
        ++taken;
      }
      // Written straight away while the socket takes it; only a full send buffer costs a wait.
      std::size_t written = 0;
      boost::system::error_code ec;
      while (written < chunk_size) {
        const auto rest = asio::buffer(chunk.data() + written, chunk_size - written);
        const std::size_t n = socket.write_some(rest, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          // Stopped with the send buffer full: the write ends here, as one the stop cut short.
          if (was_cancelled(co_await asio::this_coro::cancellation_state)) {
            ec = asio::error::operation_aborted;
            break;
          }
          ec.clear();
          written += co_await asio::async_write(socket, rest,
                                                asio::redirect_error(asio::use_awaitable, ec));
          break;
        }
        if (ec || n == 0) break;
        written += n;
      }
      // Counted once written, so that a failed write counts neither the frames it never reached
      // (they go out, and are counted, on a later run) nor more than it sent: TCP and Local
      // count every byte that went out, an I2P stream each frame once all of it went out.
      std::size_t whole = 0;  // frames of the chunk written in full
      while (whole < frame_ends.size() && frame_ends[whole] <= written) ++whole;
      const std::size_t sent = i2p_kind ? (whole > 0 ? frame_ends[whole - 1] : 0) : written;
      if (sent > 0) status->tx_bytes.fetch_add(sent, std::memory_order_relaxed);
      if (written < chunk_size) {
        flog::debug(log_target, fmt::format("{} {} write error: {}", iface_word, name,
                                            ec ? ec.message() : std::string("write zero")));
        // The frame the write failed in is lost; those after it were never written and wait
        // in the channel for the next run, ahead of anything queued since.
        outgoing.requeue_front(burst, first + whole + 1);
        ended = true;
      }
    }
    if (ended) break;

    // The frames of several reads go to the node together, in order, while the socket keeps
    // filling whole reads: one hand-over (and at most one wake of the node) per batch rather
    // than per read. Nothing waits for more bytes: a short read, or one that would wait, hands
    // on what was read. An oversize item is reported after the frames before it were handed on;
    // a stream that ends hands on the frames read before its end, then says why it ended.
    bool node_gone = false;
    std::string end_of_stream;  // why the stream ended, once it did
    for (std::size_t reads = 0; reads < kReadsPerHandover; ++reads) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(read_buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      idle = false;
      if (ec == asio::error::eof || (!ec && n == 0)) {
        end_of_stream = fmt::format("{} {} disconnected (EOF)", iface_word, name);
        break;
      }
      if (ec) {
        end_of_stream = fmt::format("{} {} read error: {}", iface_word, name, ec.message());
        break;
      }
      status->rx_bytes.fetch_add(n, std::memory_order_relaxed);
      if (idle_timeout) last_read = Clock::now();  // only the idle watchdog reads it
      decoded.clear();
      decoder.feed(std::span(read_buffer).first(n), decoded);
      for (auto& item : decoded) {
        if (item.kind == HdlcItem::Kind::Oversize) {
          if (!delivered.empty() && !deliver_frames_now(incoming, delivered) &&
              !co_await deliver_frames(incoming, delivered)) {
            node_gone = true;
            break;
          }
          flog::trace(log_target,
                      fmt::format("{} {}: frame exceeds HW_MTU, discarded", short_word, name));
          continue;
        }
        delivered.push_back(std::move(item.frame));
      }
      if (node_gone || n < read_buffer.size() || delivered.size() >= kHandoverFrames) break;
    }
    if (!node_gone && !delivered.empty() && !deliver_frames_now(incoming, delivered) &&
        !co_await deliver_frames(incoming, delivered)) {
      node_gone = true;
    }
    if (!end_of_stream.empty()) flog::debug(log_target, end_of_stream);
    if (node_gone || !end_of_stream.empty()) break;
  }
  socket.shutdown(Socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return std::move(outgoing);
}

// A stop ends the stream in order, wherever it finds the loop: the write direction shut down,
// the socket closed, the outgoing receiver handed back. So the loop runs with the task's
// throw-on-stop turned off, which otherwise makes any await after a stop throw and lose the
// receiver with the frame; the caller's setting is put back before returning, so the caller
// still sees the stop at its own next await.
template <class Socket, class... Args>
asio::awaitable<OutgoingReceiver> stop_ends_in_order(Socket socket, Args... args) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  OutgoingReceiver back;
  std::exception_ptr failure;
  try {
    back = co_await stream_loop(std::move(socket), std::move(args)...);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (failure) std::rethrow_exception(failure);
  co_return back;
}

}  // namespace

asio::awaitable<OutgoingReceiver> run_i2p_stream(tcp::socket socket, std::string name,
                                                 IncomingSender incoming, OutgoingReceiver outgoing,
                                                 std::shared_ptr<InterfaceStatus> status,
                                                 std::chrono::nanoseconds idle_timeout) {
  return stop_ends_in_order(std::move(socket), std::move(name), StreamKind::I2p,
                            std::optional<std::uint64_t>{}, std::move(incoming),
                            std::move(outgoing), std::move(status),
                            std::optional<std::chrono::nanoseconds>(idle_timeout));
}

asio::awaitable<OutgoingReceiver> run_stream_loop(tcp::socket socket, std::string name,
                                                  StreamKind kind,
                                                  std::optional<std::uint64_t> corruption_interval,
                                                  IncomingSender incoming,
                                                  OutgoingReceiver outgoing,
                                                  std::shared_ptr<InterfaceStatus> status) {
  return stop_ends_in_order(std::move(socket), std::move(name), kind, corruption_interval,
                            std::move(incoming), std::move(outgoing), std::move(status));
}

asio::awaitable<OutgoingReceiver> run_stream_loop(asio::local::stream_protocol::socket socket,
                                                  std::string name, StreamKind kind,
                                                  std::optional<std::uint64_t> corruption_interval,
                                                  IncomingSender incoming,
                                                  OutgoingReceiver outgoing,
                                                  std::shared_ptr<InterfaceStatus> status) {
  return stop_ends_in_order(std::move(socket), std::move(name), kind, corruption_interval,
                            std::move(incoming), std::move(outgoing), std::move(status));
}

}  // namespace bravindle::interfaces::detail
