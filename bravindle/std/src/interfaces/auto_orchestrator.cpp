// The automatic interface's orchestrator: one task per section, on a strand of its own, that
// alone owns the NIC list, the peer table, the duplicate filter and the receive buffers. It waits
// for a usable NIC, then serves every NIC's three sockets, the announcement and upkeep timers and
// the closure of the registration queue, which ends it.

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <system_error>

#include "fenra/base/log.hpp"
#include "interfaces/async_wait.hpp"
#include "interfaces/auto_peers.hpp"

namespace bravindle::interfaces::detail {

namespace {

namespace flog = fenra::base::log;
namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kTarget = "bravindle_std::interfaces::auto_interface::orchestrator";
// A longer datagram is cut to this size by recvfrom. That loses nothing, as
// read_discovery_datagram looks at 42 bytes at most.
constexpr std::size_t kDiscoveryBuffer = 64;

// Handed by value to the coroutine, whose frame then owns it, so references taken from it stay
// valid until the loop ends.
struct OrchestratorInputs {
  AutoInterfaceSettings settings;
  // Stays zero until spawn_auto_interface has derived the group address, which happens before the
  // task starts.
  Ipv6Bytes group{};
  std::shared_ptr<InterfaceIdCounter> ids;
  Sender<InterfaceHandle> registrations;
  PeerCountWatch peer_count;
  asio::any_io_executor runtime;  // the peers' send tasks each get a strand of their own on it
};

// Random for each start of the task. The announcements carry it, and handle_discovery_packet
// compares it to tell our own multicast echo from a real peer.
AutoInstanceId instance_nonce() {
  AutoInstanceId nonce{};
  std::size_t got = 0;
  while (got < nonce.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the remainder until the nonce is full. Any other failure throws and ends the task.
    const ssize_t n = ::getrandom(nonce.data() + got, nonce.size() - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      throw std::system_error(errno, std::system_category(), "getrandom");
  }
  return nonce;
}

long whole_seconds(AutoClock::time_point since) {
  // Rounds to the nearest second: 1.4 s gives 1 and 1.5 s gives 2.
  return std::lround(std::chrono::duration<double>(AutoClock::now() - since).count());
}

// Wakes the wait below: moves its timer into the past on the orchestrator's strand.
auto waker(const std::shared_ptr<asio::steady_timer>& timer, const asio::any_io_executor& ex) {
  return [timer, ex] {
    // Posted rather than done in place, because a timer must not be touched from two threads at
    // once and the caller may be on another one.
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  };
}

// Sleeps until `deadline`, a readable socket or the node's going, whichever is first; pending
// socket waits are withdrawn before it returns, so they never pile up.
asio::awaitable<void> wait_any(std::vector<udp::socket*>& sockets,
                               Sender<InterfaceHandle>& registrations,
                               AutoClock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the handlers below: a posted wake or a withdrawn socket wait can still run after
  // this coroutine has returned, and the timer must exist then.
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  const auto gone_id =
      registrations.add_waiter([](bool gone, bool) { return gone; }, waker(timer, ex));
  // With no waiter registered nothing needs removing, and control goes straight back to the
  // callers, which look at receiver_gone themselves.
  if (!gone_id) co_return;
  for (auto* s : sockets) {
    s->async_wait(udp::socket::wait_read, [timer](const boost::system::error_code& ec) {
      // Withdrawn waits report operation_aborted and must not wake anything. Other errors do wake
      // the loop, so that the next recvfrom can bring them to light.
      if (ec != asio::error::operation_aborted) {
        timer->expires_at(asio::steady_timer::time_point::min());
      }
    });
  }
  boost::system::error_code ec;
  // Moving the expiry cancels this wait, which would throw without redirect_error. The code is not
  // examined, since every kind of wake needs the same clean-up and the main loop finds out for
  // itself what is ready.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  registrations.remove_waiter(*gone_id);
  for (auto* s : sockets) {
    boost::system::error_code ignored;
    s->cancel(ignored);
  }
}

// The re-check pause of the NIC search; false when the node went meanwhile.
asio::awaitable<bool> pause_or_gone(Sender<InterfaceHandle>& registrations) {
  // No sockets are open during the search, so only the deadline or the queue's closure can end
  // this wait.
  std::vector<udp::socket*> none;
  co_await wait_any(none, registrations, AutoClock::now() + kAutoNicRecheck);
  co_return !registrations.receiver_gone();
}

// When error is set, only nic is meaningful beside it; the other fields keep their defaults.
struct Datagram {
  std::size_t nic = 0;
  std::size_t size = 0;
  Ipv6Bytes source{};
  std::uint16_t port = 0;
  std::optional<std::string> error;
};

// The first datagram or error on the sockets of one kind, NIC by NIC from `start`.
template <class SocketOf>
std::optional<Datagram> receive_one(std::vector<NicSockets>& nics, std::size_t& start,
                                    SocketOf socket_of, std::span<std::uint8_t> buffer) {
  for (std::size_t k = 0; k < nics.size(); ++k) {
    // Goes once round the NICs and wraps: with three NICs and start 2 the order is 2, 0, 1.
    const std::size_t i = (start + k) % nics.size();
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT keeps the call from blocking the strand, whatever mode the socket is in.
    const ssize_t n = ::recvfrom(socket_of(nics[i]).native_handle(), buffer.data(), buffer.size(),
                                 MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // Nothing to read here, or interrupted; the next NIC gets its chance, and a datagram still
    // waiting is found on a later call.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    Datagram d;
    d.nic = i;
    // The next search begins behind the NIC just served, also after an error, so one busy or
    // failing NIC cannot hold back the others.
    start = (i + 1) % nics.size();
    if (n < 0) {
      d.error = std::error_code(errno, std::system_category()).message();
      return d;
    }
    // Zero is a real, empty datagram here, not the end of a stream.
    d.size = static_cast<std::size_t>(n);
    if (from.sin6_family == AF_INET6) {
      std::memcpy(d.source.data(), &from.sin6_addr, 16);
      d.port = ntohs(from.sin6_port);
    }
    return d;
  }
  return std::nullopt;
}

// Stops the build if the default timing and the named constants drift apart.
static_assert(AutoPeerTiming{}.peer_timeout == kAutoPeerTimeout &&
              AutoPeerTiming{}.upkeep_period == kAutoUpkeepPeriod);

asio::awaitable<void> run_orchestrator(OrchestratorInputs in) {
  auto ex = co_await asio::this_coro::executor;
  const AutoInterfaceSettings& settings = in.settings;
  // The unicast discovery port is one above the multicast one, for example 5001 beside 5000.
  // Reverse peering is sent to this port on the peer, so both sides must use the same rule.
  const auto unicast_port = static_cast<std::uint16_t>(settings.discovery_port + 1);
  const std::optional<std::string> group_tag = auto_group_tag(settings.group_id);
  // Made once, before the search, so the sockets' announcements, the reverse peering packets and
  // the echo check all use the same value.
  const AutoInstanceId nonce = instance_nonce();

  std::vector<NicSockets> nics;
  const auto search_start = AutoClock::now();
  // Counts checks from 1, since the number appears in the log lines and decides their level.
  for (unsigned n = 1;; ++n) {
    if (auto found = open_nic_sockets(ex, settings, in.group, unicast_port, nonce, n)) {
      nics = std::move(*found);
      if (auto line = nic_search_found_line(n, whole_seconds(search_start))) {
        flog::info(kTarget, *line);
      }
      break;
    }
    const AutoSearchLine line = nic_search_miss_line(n, whole_seconds(search_start));
    flog::emit(line.level, kTarget, line.text);
    if (!co_await pause_or_gone(in.registrations)) {
      flog::info(kTarget,
                 "AutoInterface: event loop shut down while waiting for a network "
                 "interface, giving up");
      co_return;
    }
  }

  PeerTable peers;
  AutoDuplicateFilter duplicates;
  // Indexed like nics and kept across upkeep rounds, so that a carrier change is logged once and
  // not in every round.
  std::vector<bool> carrier_lost(nics.size(), false);
  std::array<std::uint8_t, kDiscoveryBuffer> multicast_buffer{};
  std::array<std::uint8_t, kDiscoveryBuffer> unicast_buffer{};
  std::array<std::uint8_t, kAutoPeerMtu> data_buffer{};
  std::array<std::size_t, 3> start{0, 0, 0};
  // Both timers are due at once, so the first announcement does not wait a whole period.
  AutoClock::time_point next_beacon = AutoClock::now();
  AutoClock::time_point next_upkeep = next_beacon;
  std::minstd_rand pick(std::random_device{}());
  DiscoveryScope scope{settings,      group_tag,        nonce,     peers, *in.ids,
                       in.peer_count, in.registrations, in.runtime};
  std::vector<udp::socket*> sockets;
  // The pointers lead into the elements of nics, so the vector must not grow, shrink or be
  // replaced from here on.
  for (auto& nic : nics) {
    sockets.push_back(&nic.multicast);
    sockets.push_back(&nic.unicast);
    sockets.push_back(nic.data.get());
  }

  // Like the other steps below, returns whether there was something to do. An error counts as work
  // too: it has been taken from the socket, and more may be waiting behind it.
  const auto discovery = [&](int kind) {
    auto& buffer = kind == 0 ? multicast_buffer : unicast_buffer;
    const auto got =
        kind == 0
            ? receive_one(
                  nics, start[0], [](NicSockets& n) -> udp::socket& { return n.multicast; }, buffer)
            : receive_one(
                  nics, start[1], [](NicSockets& n) -> udp::socket& { return n.unicast; }, buffer);
    if (!got) return false;
    if (got->error) {
      flog::warn(kTarget, fmt::format("AutoInterface: {} recv error: {}",
                                      kind == 0 ? "multicast" : "unicast", *got->error));
    } else {
      // Only the received part is passed on, because the rest of the buffer still holds bytes of
      // earlier datagrams.
      handle_discovery_packet(std::span(buffer).first(got->size), got->source, nics[got->nic],
                              scope, AutoClock::now());
    }
    return true;
  };
  // The outcome does not affect the loop: a frame that could not be delivered is not tried again.
  const auto data = [&] {
    const auto got = receive_one(
        nics, start[2], [](NicSockets& n) -> udp::socket& { return *n.data; }, data_buffer);
    if (!got) return false;
    if (got->error) {
      flog::warn(kTarget, fmt::format("AutoInterface: data recv error: {}", *got->error));
    } else {
      (void)deliver_data_frame(std::span(data_buffer).first(got->size), got->source, got->port,
                               peers, duplicates, AutoClock::now());
    }
    return true;
  };
  const auto beacon = [&] {
    if (AutoClock::now() < next_beacon) return false;
    next_beacon += kAutoBeaconPeriod;  // a late tick is still delivered; none is skipped
    for (auto& nic : nics) {
      // The index serves as scope id and selects the link for the group address. A failure on one
      // NIC does not keep the others from sending.
      if (auto failure = send_datagram(nic.multicast.native_handle(), nic.announcement, in.group,
                                       settings.discovery_port, nic.index)) {
        flog::debug(kTarget, fmt::format("AutoInterface: multicast send on {} failed: {}", nic.name,
                                         *failure));
      }
    }
    return true;
  };
  const auto upkeep = [&] {
    const auto now = AutoClock::now();
    if (now < next_upkeep) return false;
    // Advances from the planned time, not from now, so the rhythm does not drift; after a long
    // delay the step runs on several turns until it has caught up.
    next_upkeep += settings.timing.upkeep_period;
    // upkeep_peers only decides who is due; the sending happens here, with the token of the NIC
    // the packet leaves by.
    for (const auto& r : upkeep_peers(peers, nics, carrier_lost, in.peer_count, now,
                                      settings.timing.peer_timeout)) {
      const auto packet = discovery_announcement(nics[r.nic].token, nonce, settings.data_port);
      if (auto failure = send_datagram(nics[r.nic].multicast.native_handle(), packet, r.to,
                                       unicast_port, r.scope_id)) {
        flog::debug(kTarget, fmt::format("AutoInterface: reverse peering send to {} failed: {}",
                                         ipv6_text(r.to), *failure));
      }
    }
    return true;
  };

  // Counts all handled turns and is not set back by a wait, so the loop yields at every 64th of
  // them.
  std::size_t handled_in_a_row = 0;
  for (;;) {
    // The six sources take turns from a pseudo-random first one, so none starves the others.
    bool handled = false;
    // With 4 drawn, the order is 4, 5, 0, 1, 2, 3. The pass ends at the first source that had
    // work, and the next pass draws again.
    const int first = static_cast<int>(pick() % 6);
    for (int k = 0; k < 6 && !handled; ++k) {
      switch ((first + k) % 6) {
        case 0:
          handled = discovery(0);
          break;
        case 1:
          handled = discovery(1);
          break;
        case 2:
          handled = data();
          break;
        case 3:
          handled = beacon();
          break;
        case 4:
          handled = upkeep();
          break;
        default:
          // Leaves handled false while the node is there, so this look alone never keeps the loop
          // from sleeping.
          if (in.registrations.receiver_gone()) {
            flog::info(kTarget, "AutoInterface: event loop shut down, exiting");
            co_return;
          }
      }
    }
    if (handled) {
      // A busy NIC still lets the runtime's other tasks run now and then.
      if (++handled_in_a_row % 64 == 0) co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    // Reached only when all six sources had nothing to do. The earlier of the two timers bounds
    // the sleep.
    co_await wait_any(sockets, in.registrations, std::min(next_beacon, next_upkeep));
  }
}

}  // namespace

void spawn_auto_interface(asio::io_context& runtime, AutoInterfaceSettings settings,
                          std::shared_ptr<InterfaceIdCounter> ids,
                          Sender<InterfaceHandle> registrations, PeerCountWatch peer_count) {
  // Filled by position, so the order must match the struct; the empty braces are the group
  // address, set below.
  OrchestratorInputs in{std::move(settings),   {},
                        std::move(ids),        std::move(registrations),
                        std::move(peer_count), runtime.get_executor()};
  // Peers become interfaces only through the registration queue, and its closure is what ends
  // the loop: without one the orchestrator could neither register nor stop.
  if (!in.registrations) {
    flog::error(kTarget,
                "AutoInterface orchestrator not started: the host gave no interface "
                "registration queue");
    return;
  }
  // Derived before the task is started, so a failure is logged here and no orchestrator runs.
  try {
    in.group =
        derive_multicast_address(in.settings.group_id, in.settings.discovery_scope,
                                 in.settings.address_type == MulticastAddressType::Permanent);
  } catch (const std::exception& e) {
    flog::error(kTarget, fmt::format("AutoInterface orchestrator exited with error: {}", e.what()));
    return;
  }
  // The strand keeps the coroutine's steps and its socket handlers from running at the same time,
  // which is why its state needs no lock.
  asio::co_spawn(asio::make_strand(runtime), run_orchestrator(std::move(in)),
                 [](std::exception_ptr e) {
                   // A null pointer means a normal end. Otherwise the exception is rethrown to
                   // reach its text, and it goes no further than the log.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     flog::error(kTarget, fmt::format("AutoInterface orchestrator exited with "
                                                      "error: {}",
                                                      err.what()));
                   }
                 });
}

}  // namespace bravindle::interfaces::detail
