/*
 * Keeps one outgoing TCP link alive: a coroutine on its own strand connects, passes the socket to
 * the shared stream loop and, after a failure or a loss, waits and tries again. The outgoing
 * receiver moves into the stream loop and comes back when it ends, so frames still queued carry
 * over to the next connection. The task ends on a stop, a detach, the attempt cap or once the
 * node's side is gone. Log throttling and back-off are pure functions of their arguments.
 */
#include "bravindle/std/tcp.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <limits>

#include "async_wait.hpp"
#include "socket_hook.hpp"
#include "fenra/base/log.hpp"
#include "stream_loop.hpp"

namespace bravindle::interfaces {

namespace {

namespace asio = boost::asio;
namespace flog = fenra::base::log;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using std::chrono::nanoseconds;

constexpr std::string_view kTarget = "bravindle_std::interfaces::tcp";

// FNV-1a over the bytes of the name, then the eight bytes of n, lowest first, so the result does
// not depend on the machine's byte order.
std::uint64_t fnv1a(std::string_view name, std::uint64_t n) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto step = [&](std::uint8_t b) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  };
  for (const char c : name) step(static_cast<std::uint8_t>(c));
  for (int i = 0; i < 8; ++i) step(static_cast<std::uint8_t>(n >> (8 * i)));
  return hash;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                      : fmt::format("{}:{}", addr.to_string(), ep.port());
}

// A present socket means success; without one, error holds the text for the log.
struct AttemptResult {
  std::optional<tcp::socket> socket;
  std::string error;
};

// Step A: one connection attempt within the connect timeout.
asio::awaitable<AttemptResult> attempt(const TcpClientParams& p, const tcp::endpoint& target) {
  // Offline from here until run_tcp_client sets the flag again after a success.
  p.status->online.store(false, std::memory_order_release);
  tcp::socket socket(co_await asio::this_coro::executor);
  // Whichever side finishes first cancels the other; index 1 means the timer won. The socket is
  // local, so every early return closes it.
  auto outcome = co_await (detail::open_and_connect(socket, target, p.socket_hook) ||
                           detail::sleep_for(p.connect_timeout));
  if (outcome.index() == 1) co_return AttemptResult{std::nullopt, "connect attempt timed out"};
  if (auto& failed = std::get<0>(outcome)) co_return AttemptResult{std::nullopt, failed->text};
  boost::system::error_code ec;
  // Socket options are best effort; a failure leaves the connection as it is.
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  // In seconds: keep-alive probes start after 5 s of silence, so a vanished peer is noticed even
  // when nothing is sent.
  const int idle = 5;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  co_return AttemptResult{std::move(socket), {}};
}

asio::awaitable<void> run_tcp_client(TcpClientParams& p) {
  boost::system::error_code ec;
  // Accepts literal addresses only, no host names. ec is not written again below, so it decides
  // every pass of the loop.
  const auto address = asio::ip::make_address(p.target_address, ec);
  const tcp::endpoint target(address, p.target_port);
  const std::string target_text = endpoint_text(target);
  // Counts failures since the last success, and a lost connection counts as one. With a cap of 1
  // the first loss therefore ends the task.
  std::uint64_t attempts = 0;
  // Set by the first failure or loss and kept until a connection succeeds, so the logged duration
  // spans the whole outage.
  std::optional<std::chrono::steady_clock::time_point> outage_start;
  bool connected_before = false;

  for (;;) {
    AttemptResult result;
    if (ec) {
      result.error = ec.message();  // an unparsable target fails every attempt the same way
    } else {
      result = co_await attempt(p, target);
    }
    // A stop also ends the attempt, so it must be ruled out before the result is counted and
    // logged as a failure.
    if (detail::was_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (!result.socket) {
      const std::uint64_t n = attempts + 1;
      if (log_attempt(n)) {
        flog::warn(kTarget, fmt::format("{}: connect to {} failed: {} (attempt {})", p.name,
                                        target_text, result.error, n));
      }
      if (!outage_start) outage_start = std::chrono::steady_clock::now();
    } else {
      const auto outage = outage_start;
      outage_start.reset();
      const std::uint64_t failed = attempts;
      attempts = 0;
      p.connected->fire();
      p.status->online.store(true, std::memory_order_release);
      // Zero only if the very first attempt succeeded. After a loss the count is already 1, so
      // even an immediate reconnect logs 1 attempt.
      if (failed == 0) {
        flog::info(kTarget, fmt::format("{}: connected to {}", p.name, target_text));
      } else {
        const auto down = outage ? std::chrono::steady_clock::now() - *outage : nanoseconds(0);
        flog::info(kTarget, fmt::format("{}: reconnected to {} after {} attempt(s), {}", p.name,
                                        target_text, failed, debug_duration(down)));
      }
      if (connected_before && p.reconnect) offer_id(&*p.reconnect, p.id);
      if (p.connect) offer_id(&*p.connect, p.id);
      connected_before = true;
      // The receiver is lent to the loop and must be stored back, or the next connection would
      // have nothing to send from.
      p.outgoing = co_await detail::run_stream_loop(std::move(*result.socket), p.name,
                                                    detail::StreamKind::Tcp, p.corruption_interval,
                                                    p.incoming, std::move(p.outgoing), p.status);
      // The stream loop returns normally on a stop too; without this check a stop would be logged
      // as a lost connection.
      if (detail::was_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      flog::warn(kTarget, fmt::format("{}: connection lost, will reconnect", p.name));
      if (!outage_start) outage_start = std::chrono::steady_clock::now();
    }
    ++attempts;
    if (p.attempt_cap && attempts >= *p.attempt_cap) {
      flog::error(kTarget,
                  fmt::format("{}: max reconnect attempts ({}) reached", p.name, *p.attempt_cap));
      co_return;
    }
    if (detail::node_side_gone(p.incoming, p.outgoing)) {
      flog::debug(kTarget, fmt::format("{}: event loop shut down, stopping reconnect", p.name));
      co_return;
    }
    const auto delay = reconnect_delay(p.name, attempts, p.base_delay, p.max_delay, true);
    flog::debug(kTarget, fmt::format("{}: reconnecting in {} (attempt {})", p.name,
                                     debug_duration(delay), attempts));
    if (!co_await detail::sleep_for(delay)) co_return;
  }
}

// Takes its arguments by value so they live in this coroutine's frame, because run_tcp_client
// works on p by reference throughout. A detach that finishes first cancels the client.
asio::awaitable<void> tcp_client_task(TcpClientParams p, std::optional<DetachReceiver> detach) {
  if (!detach) {
    co_await run_tcp_client(p);
    co_return;
  }
  auto which = co_await (run_tcp_client(p) || detail::wait_detach(*detach));
  if (which.index() == 1) flog::info(kTarget, fmt::format("{}: detached", p.name));
}

}  // namespace

// True for 1, 2, 3 and then powers of two: 4, 8, 16. For 6, 6 & 5 is 4, so it stays quiet.
bool log_attempt(std::uint64_t n) { return n < 4 || (n & (n - 1)) == 0; }

// The first three tries wait the base delay, then it doubles up to the maximum. With base 5 s and
// maximum 60 s, n = 4 gives 10 s, n = 6 gives 40 s and n = 7 gives 60 s. Jitter is applied after
// the cap, so the result may exceed the maximum by up to 20 %.
nanoseconds reconnect_delay(std::string_view name, std::uint64_t n, nanoseconds base,
                            nanoseconds maximum, bool jitter) {
  using u128 = unsigned __int128;
  const u128 base_ns = static_cast<u128>(std::max<std::int64_t>(base.count(), 0));
  const u128 max_ns = static_cast<u128>(std::max<std::int64_t>(maximum.count(), 0));
  u128 delay;
  if (n <= 3) {
    delay = std::min(base_ns, max_ns);
  } else {
    // Shifting a 128-bit value by 128 or more is undefined, and a wrapped product would look like
    // a short delay. Both cases are detected first and use the maximum.
    const std::uint64_t exponent = n - 3;
    bool unbounded = exponent > 127;
    u128 value = 0;
    if (!unbounded) {
      const u128 factor = static_cast<u128>(1) << exponent;
      unbounded = base_ns != 0 && factor > std::numeric_limits<u128>::max() / base_ns;
      value = base_ns * factor;
    }
    delay = unbounded ? max_ns : std::min(value, max_ns);
  }
  if (jitter) {
    // Between -20000 and 20000 parts in 100000. A given name and n repeat the same value, while
    // different names spread out; 10 s with j = -20000 becomes 8 s.
    const std::int64_t j = static_cast<std::int64_t>(fnv1a(name, n) % 40001) - 20000;
    // |delay * j| fits: the delay comes from 64-bit durations and |j| <= 20000.
    const __int128 d = static_cast<__int128>(delay);
    const __int128 adjusted = d + (d * j) / 100000;  // truncates toward zero
    delay = adjusted < 0 ? 0 : static_cast<u128>(adjusted);
  }
  // Jitter can lift a delay near the 64-bit limit past it, so it is clamped before narrowing.
  const u128 cap = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
  return nanoseconds(static_cast<std::int64_t>(std::min(delay, cap)));
}

void spawn_tcp_client(asio::io_context& io, TcpClientParams params,
                      std::optional<DetachReceiver> detach) {
  // Copied before params is moved away, since the completion handler needs the name after the task
  // has ended.
  std::string name = params.name;
  asio::co_spawn(asio::make_strand(io), tcp_client_task(std::move(params), std::move(detach)),
                 [name = std::move(name)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     if (err.code() == asio::error::operation_aborted) return;
                     flog::error(kTarget, fmt::format("{}: task failed: {}", name, err.what()));
                   } catch (const std::exception& err) {
                     flog::error(kTarget, fmt::format("{}: task failed: {}", name, err.what()));
                   }
                 });
}

}  // namespace bravindle::interfaces
