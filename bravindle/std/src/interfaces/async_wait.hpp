#pragma once

// Coroutine waits on the node's channels. Tasks run on a strand: a waiter callback, which runs on
// whichever thread changed the channel, only posts to that strand, where it moves the timer the
// coroutine sleeps on into the past. Expiring a timer that is not yet awaited makes the next
// wait finish at once, so no wake-up is lost.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace bravindle::interfaces::detail {

namespace asio = boost::asio;

// Whether a stop has reached the calling coroutine, read as
// `was_cancelled(co_await asio::this_coro::cancellation_state)`. Once stopped, a coroutine's
// co_await of any awaitable or operation throws operation_aborted; reading its cancellation
// state is the one await that does not, so the check cannot be a coroutine of its own.
inline bool was_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Returns once ready(...) holds for the channel end (see Sender/Receiver::add_waiter).
template <class End, class Ready>
asio::awaitable<void> wait_for_channel(End& end, Ready ready) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto timer =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    const auto id = end.add_waiter(ready, [timer, executor] {
      asio::post(executor, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
    });
    if (!id) co_return;
    struct Unregister {
      End& end;
      std::uint64_t id;
      ~Unregister() { end.remove_waiter(id); }
    } unregister{end, *id};
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (was_cancelled(co_await asio::this_coro::cancellation_state))
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// The node has let go of an interface: it no longer takes frames, or it can never send one
// again. A node dropping its handle releases both ends one after the other; a supervisor that
// looked at the incoming end alone, after its I/O ended on the closed outgoing one, would reopen
// the port, socket, tunnel or child behind it although every run would end at once (and a
// device reopened so would be reconfigured under whichever owner holds it by then).
template <class IncomingEnd, class OutgoingEnd>
bool node_side_gone(const IncomingEnd& incoming, const OutgoingEnd& outgoing) {
  return incoming.receiver_gone() || outgoing.closed();
}

// Returns once a detach request arrives or its sender is dropped.
template <class DetachEnd>
asio::awaitable<void> wait_detach(DetachEnd& rx) {
  co_await wait_for_channel(rx, [](bool has_item, bool closed) { return has_item || closed; });
}

// Sleeps for the duration; false when the wait was cancelled.
template <class Duration>
asio::awaitable<bool> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Sleeps for the duration on the pacer's clock when one is given; false when cancelled.
template <class Pacer, class Duration>
asio::awaitable<bool> paced_sleep(const Pacer& pacer, Duration d) {
  if (!pacer) co_return co_await sleep_for(d);
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  pacer(d, [timer, executor] {
    asio::post(executor, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !was_cancelled(co_await asio::this_coro::cancellation_state);
}

// Sleeps until the deadline, or without one until cancelled; a cancelled sleep throws
// operation_aborted, so that it can race other waits.
template <class TimePoint>
asio::awaitable<void> until_deadline(std::optional<TimePoint> deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           deadline ? *deadline : asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw boost::system::system_error(ec);
}

// One accepted connection, or the acceptor's error.
template <class Socket>
struct Accepted {
  std::optional<Socket> socket;
  boost::system::error_code error;
};

template <class Acceptor>
asio::awaitable<Accepted<typename Acceptor::protocol_type::socket>> accept_one(Acceptor& listener) {
  boost::system::error_code ec;
  auto socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Accepted<typename Acceptor::protocol_type::socket>{std::nullopt, ec};
  co_return Accepted<typename Acceptor::protocol_type::socket>{std::move(socket), {}};
}

// Returns once the node that registrations go to is gone.
template <class RegistrationEnd>
asio::awaitable<void> node_gone(RegistrationEnd& registrations) {
  co_await wait_for_channel(registrations, [](bool gone, bool) { return gone; });
}

}  // namespace bravindle::interfaces::detail
