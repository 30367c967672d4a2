/*
 * Turns discovery packets into registered peers, moves frames to and from them and removes peers
 * that fall silent. A valid packet from a new address and port creates a table entry, a send task
 * and an interface handle, which is offered to the registration queue; later packets and data
 * renew the entry's time, and upkeep erases it when that time is too old. Received frames pass the
 * duplicate filter into the peer's incoming queue, while outgoing ones go from the handle's queue
 * through the send task to the socket. The peer table has no lock, so calls that use it must not
 * overlap.
 */
#include "interfaces/auto_peers.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "interfaces/async_wait.hpp"

namespace bravindle::interfaces::detail {

namespace {

namespace flog = fenra::base::log;
namespace asio = boost::asio;

constexpr std::string_view kTarget = "bravindle_std::interfaces::auto_interface::orchestrator";

void publish(const PeerCountWatch& watch, std::size_t count) {
  // With a use count of 1 nobody else holds the counter, so the store would have no reader and is
  // left out.
  if (watch && watch.use_count() > 1) watch->store(count, std::memory_order_release);
}

// Takes its arguments by value, because the coroutine outlives the call that starts it. Its share
// of the socket keeps that open while frames are being sent.
asio::awaitable<void> peer_send_task(OutgoingReceiver outgoing,
                                     std::shared_ptr<asio::ip::udp::socket> socket,
                                     Ipv6Bytes address, std::uint16_t port, std::uint32_t scope_id,
                                     std::shared_ptr<InterfaceStatus> status) {
  const std::string peer = ipv6_text(address);
  std::vector<OutgoingFrame> frames;
  for (;;) {
    // Emptied before each fetch, so no frame of the last batch is sent twice and the check for an
    // empty batch speaks of this fetch alone.
    frames.clear();
    // Closure of the queue is the regular end of the task. A failed send does not end it: that
    // frame is logged and dropped, and the next one follows.
    if (outgoing.try_recv_batch(frames, kAutoPeerQueue) == OutgoingReceiver::Poll::Closed) {
      flog::debug(kTarget, fmt::format("AutoInterface: send task for {} exiting", peer));
      co_return;
    }
    if (frames.empty()) {
      // Sleeps until a frame or the closure arrives, then goes round again, so the fetch above
      // remains the one place that tells the two apart.
      co_await wait_for_channel(outgoing, [](bool item, bool closed) { return item || closed; });
      continue;
    }
    for (const auto& f : frames) {
      if (auto failure = send_datagram(socket->native_handle(), f.bytes, address, port, scope_id)) {
        flog::debug(kTarget, fmt::format("AutoInterface: send to {} failed: {}", peer, *failure));
      } else {
        // Only frames the system accepted are counted. Relaxed order is enough for a plain counter
        // that guards no other data.
        status->tx_bytes.fetch_add(f.bytes.size(), std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace

std::size_t PeerKeyHash::operator()(const PeerKey& k) const noexcept {
  std::size_t h = 1469598103934665603ull;
  // Unsigned overflow wraps by definition, so the multiplication is well defined. The port is
  // mixed in last, so two ports on one address usually get different hashes.
  for (const auto b : k.address) h = (h ^ b) * 1099511628211ull;
  return (h ^ k.port) * 1099511628211ull;
}

// Returns the error text on failure and nothing on success, so a caller's "if" body is the failure
// branch.
std::optional<std::string> send_datagram(int fd, std::span<const std::uint8_t> bytes,
                                         const Ipv6Bytes& address, std::uint16_t port,
                                         std::uint32_t scope_id) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_flowinfo = 0;
  std::memcpy(&to.sin6_addr, address.data(), 16);
  // Link-local addresses are unique only within a link, so the scope id must tell the system which
  // NIC to use.
  to.sin6_scope_id = scope_id;
  // One attempt that never blocks: a full send buffer comes back as an error instead of holding up
  // the caller.
  const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) return std::error_code(errno, std::system_category()).message();
  return std::nullopt;
}

void spawn_peer_send_task(const asio::any_io_executor& runtime, OutgoingReceiver outgoing,
                          std::shared_ptr<asio::ip::udp::socket> socket, const Ipv6Bytes& address,
                          std::uint16_t port, std::uint32_t scope_id,
                          std::shared_ptr<InterfaceStatus> status) {
  // A strand for each peer lets the send tasks run beside each other and beside the caller. The
  // address is copied into the coroutine, as the reference may not last.
  asio::co_spawn(asio::make_strand(runtime),
                 peer_send_task(std::move(outgoing), std::move(socket), address, port, scope_id,
                                std::move(status)),
                 asio::detached);
}

void handle_discovery_packet(std::span<const std::uint8_t> datagram, const Ipv6Bytes& source,
                             NicSockets& nic, DiscoveryScope& scope, AutoClock::time_point now) {
  const std::string source_text = ipv6_text(source);
  const auto read = read_discovery_datagram(datagram);
  if (!read) {
    flog::debug(
        kTarget,
        fmt::format("AutoInterface: malformed discovery packet ({} bytes) from {} on {}: {}",
                    datagram.size(), source_text, nic.name, discovery_byte_list(datagram)));
    return;
  }
  const AutoInterfaceSettings& settings = scope.settings;
  // Computed from the address the datagram came from, not from anything it claims, so a token
  // copied from another sender does not match.
  const DiscoveryToken expected = discovery_token(settings.group_id, source_text);
  if (read->token != expected) {
    flog::debug(kTarget,
                fmt::format("AutoInterface: invalid discovery token from {} on {} (len={}, "
                            "token={}, expected={}, group={}, src_str={})",
                            source_text, nic.name, datagram.size(),
                            discovery_byte_list(std::span(read->token).first(8)),
                            discovery_byte_list(std::span(expected).first(8)),
                            fenra::base::utf8_lossy(std::string_view(
                                reinterpret_cast<const char*>(settings.group_id.data()),
                                settings.group_id.size())),
                            source_text));
    return;
  }
  // Our own announcement, heard again through multicast. It proves that the link carries
  // multicast, which upkeep_peers watches through last_echo, and it must not become a peer.
  if (read->instance_id && *read->instance_id == scope.instance_id) {
    nic.last_echo = now;
    return;
  }
  // A sender that names no data port is taken to use the same one as we do.
  const std::uint16_t port = read->data_port.value_or(settings.data_port);
  // The port is part of the key, so two nodes behind one address with different data ports are
  // separate peers.
  const PeerKey key{source, port};
  if (const auto known = scope.peers.find(key); known != scope.peers.end()) {
    // Nothing but the time changes for a known peer; its interface, queues and id stay as they
    // are.
    known->second.last_heard = now;
    return;
  }

  // Taken before the outcome is known and not given back, so a refused registration leaves a gap
  // in the ids.
  const InterfaceId id = scope.ids.take();
  // The two queues cross over: the handle gets the sender of the outgoing one and the receiver of
  // the incoming one, while the send task and the peer table hold the opposite ends.
  auto channels = make_channel_pair(kAutoPeerQueue);
  // One status object is shared by three holders: the send task adds sent bytes, the table entry
  // adds received bytes, and the handle carries it to the node.
  auto status = std::make_shared<InterfaceStatus>(true);
  spawn_peer_send_task(scope.runtime, std::move(channels.outgoing_rx), nic.data, source, port,
                       nic.index, status);
  InterfaceHandle handle;
  handle.id = id;
  handle.name = auto_peer_name(nic.name, source, port, settings.data_port, scope.group_tag);
  handle.kind = kKindAutoPeer;
  handle.hw_mtu = kAutoPeerMtu;
  handle.outgoing = std::move(channels.outgoing_tx);
  handle.incoming = std::move(channels.incoming_rx);
  handle.status = status;
  // Copied, because the queue may have taken the handle's contents by the time the last log line
  // needs the name.
  const std::string name = handle.name;
  // Entered and counted before the offer, so the peer is already in the table when the receiver
  // sees the handle. Both times start at now, which puts the first reverse peering a full interval
  // away.
  scope.peers.emplace(key, AutoPeer{nic.name, nic.index, now, now, std::move(channels.incoming_tx),
                                    std::move(status)});
  publish(scope.peer_count, scope.peers.size());
  const SendStatus offered = scope.registrations.try_send(handle);
  if (offered != SendStatus::Sent) {
    if (offered == SendStatus::Closed) {
      flog::warn(kTarget, "AutoInterface: event loop gone, cannot register peer");
    } else {
      flog::warn(
          kTarget,
          fmt::format("AutoInterface: new-interface channel full, cannot register peer {}:{}",
                      source_text, port));
    }
    // Undoes the entry and the count. As the peer is unknown again, its next announcement makes a
    // new attempt.
    scope.peers.erase(key);
    publish(scope.peer_count, scope.peers.size());
    return;  // the handle goes here, closing the outgoing queue: the send task ends
  }
  flog::info(kTarget, fmt::format("AutoInterface: new peer {}:{} on {} (id={}, name={})",
                                  source_text, port, nic.name, id, name));
}

DataOutcome deliver_data_frame(std::span<const std::uint8_t> frame, const Ipv6Bytes& source,
                               std::uint16_t source_port, PeerTable& peers,
                               AutoDuplicateFilter& duplicates, AutoClock::time_point now) {
  if (frame.empty()) return DataOutcome::Empty;
  // Comes before the peer lookup, so the same bytes heard through two NICs or from two peers count
  // once, and a frame from an unknown source is remembered as well.
  if (duplicates.seen_recently(frame, now)) return DataOutcome::Duplicate;
  auto it = peers.find(PeerKey{source, source_port});
  if (it == peers.end()) {
    // Second try by address alone, for data sent from a port other than the announced one. If
    // several peers share the address, the first in table order gets the frame.
    it = std::find_if(peers.begin(), peers.end(),
                      [&](const auto& entry) { return entry.first.address == source; });
  }
  const std::string source_text = ipv6_text(source);
  if (it == peers.end()) {
    flog::debug(kTarget, fmt::format("AutoInterface: data from unknown peer {}, dropping (no "
                                     "discovery yet)",
                                     source_text));
    return DataOutcome::UnknownPeer;
  }
  AutoPeer& peer = it->second;
  // Done before the queue is tried, so a dropped frame still keeps the peer alive and counts as
  // received.
  peer.last_heard = now;
  peer.status->rx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
  // The frame lies in the orchestrator's receive buffer, which the next datagram overwrites, so
  // the queue needs a copy of its own.
  Frame copy(frame.begin(), frame.end());
  switch (peer.incoming.try_send(copy)) {
    case SendStatus::Closed:
      flog::warn(kTarget,
                 fmt::format("AutoInterface: incoming channel closed for {}", source_text));
      return DataOutcome::Closed;
    case SendStatus::Full:
      flog::debug(kTarget, fmt::format("AutoInterface: incoming channel full for {}, dropping "
                                       "packet",
                                       source_text));
      return DataOutcome::Full;
    case SendStatus::Sent:
      break;
  }
  return DataOutcome::Queued;
}

AutoSearchLine nic_search_miss_line(unsigned check, long seconds) {
  // Keeps a long search from flooding the log: check 1 warns, checks 2 to 29 are debug lines, and
  // checks 30, 60, 90 and so on warn again.
  if (check == 1) {
    return {flog::Level::kWarn,
            fmt::format("AutoInterface: no usable network interface yet, not giving up, "
                        "re-checking every {}s until one appears",
                        kAutoNicRecheck.count())};
  }
  if (check % 30 == 0) {
    return {flog::Level::kWarn,
            fmt::format("AutoInterface: still no usable network interface after {}s ({} checks), "
                        "still looking",
                        seconds, check)};
  }
  return {
      flog::Level::kDebug,
      fmt::format("AutoInterface: no usable network interface on check {}, still looking", check)};
}

std::optional<std::string> nic_search_found_line(unsigned check, long seconds) {
  // Success on the first check follows no "not yet" message, so there is nothing to resolve in the
  // log.
  if (check < 2) return std::nullopt;
  return fmt::format(
      "AutoInterface: a usable network interface appeared after {}s ({} checks), "
      "coming up now",
      seconds, check);
}

std::vector<ReversePeering> upkeep_peers(PeerTable& peers, std::vector<NicSockets>& nics,
                                         std::vector<bool>& carrier_lost,
                                         const PeerCountWatch& peer_count,
                                         AutoClock::time_point now,
                                         AutoClock::duration peer_timeout) {
  // A time later than now counts as no time elapsed; a negative span would otherwise enter the
  // comparisons below.
  const auto since = [now](AutoClock::time_point then) {
    return then > now ? AutoClock::duration::zero() : now - then;
  };
  bool removed = false;
  for (auto it = peers.begin(); it != peers.end();) {
    // A peer silent for exactly the timeout stays; it goes only when the span is longer.
    if (since(it->second.last_heard) > peer_timeout) {
      flog::info(kTarget,
                 fmt::format("AutoInterface: peer {}:{} on {} timed out",
                             ipv6_text(it->first.address), it->first.port, it->second.nic_name));
      // erase returns the next entry, since the old iterator is no longer valid. The peer's send
      // task is not stopped here; it ends when its own queue closes.
      it = peers.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) publish(peer_count, peers.size());

  std::vector<ReversePeering> sends;
  for (auto& [key, peer] : peers) {
    if (since(peer.last_reverse_peering) <= kAutoReversePeering) continue;
    // Set even if no NIC matches below or the later send fails, so the next try comes an interval
    // later and not in every round.
    peer.last_reverse_peering = now;
    for (std::size_t i = 0; i < nics.size(); ++i) {
      if (nics[i].name == peer.nic_name) {
        // Carries the position in nics, which the caller uses to pick socket and token, together
        // with the interface index stored with the peer, which becomes the scope id.
        sends.push_back(ReversePeering{i, key.address, peer.nic_index});
        break;
      }
    }
  }

  carrier_lost.resize(nics.size(), false);
  for (std::size_t i = 0; i < nics.size(); ++i) {
    // A NIC that has never heard its own echo is not judged, so carrier loss is reported only
    // after multicast has worked once.
    if (!nics[i].last_echo) continue;
    const bool silent = since(*nics[i].last_echo) > kAutoEchoTimeout;
    // Only a change of state is logged: ten silent rounds give one warning, and the first echo
    // after them gives one recovery line. The flag steers nothing else; announcements go on
    // meanwhile.
    if (silent && !carrier_lost[i]) {
      carrier_lost[i] = true;
      flog::warn(kTarget, fmt::format("AutoInterface: multicast echo timeout on {}. Carrier lost.",
                                      nics[i].name));
    } else if (!silent && carrier_lost[i]) {
      carrier_lost[i] = false;
      flog::warn(kTarget, fmt::format("AutoInterface: carrier recovered on {}", nics[i].name));
    }
  }
  return sends;
}

}  // namespace bravindle::interfaces::detail
