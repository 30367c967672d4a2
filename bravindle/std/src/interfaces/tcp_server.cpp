// TCP server interface: the listener's start from its section and the accept task that makes
// every accepted connection an interface of its own. Log target: bravindle_std::interfaces::tcp.

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "accept_loop.hpp"
#include "async_wait.hpp"
#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/net_routines.hpp"
#include "bravindle/std/tcp.hpp"
#include "bravindle/std/udp.hpp"
#include "fenra/base/log.hpp"
#include "socket_address.hpp"
#include "stream_loop.hpp"

namespace bravindle::interfaces {

namespace {

namespace asio = boost::asio;
namespace flog = fenra::base::log;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr std::string_view kTarget = "bravindle_std::interfaces::tcp";
// A fixed figure reported for the listener and its connections alike; nothing is measured.
constexpr std::uint64_t kTcpBitrate = 10'000'000;

// Everything the accept task owns, moved into its coroutine so that the start function can return.
// It is filled by position, so the field order must match the initializer in
// start_tcp_server_interface.
struct AcceptInputs {
  tcp::acceptor listener;
  InterfaceId server_id = 0;
  std::string server_name;
  // Passed to make_channel_pair for each accepted connection.
  std::size_t buffer_size = 256;
  std::optional<std::string> mode;
  std::shared_ptr<InterfaceIdCounter> ids;
  std::shared_ptr<NodeCore> core;
  Sender<InterfaceHandle> registrations;
};

// Runs one accepted connection on its own strand, apart from the accept loop. The lambda captures
// nothing and takes parameters instead: those are kept in the coroutine frame, while captures
// would die with the temporary lambda. The receiver handed back is dropped, because an accepted
// connection is not re-established from this side.
void spawn_connection(const asio::any_io_executor& executor, tcp::socket socket, std::string name,
                      IncomingSender incoming, OutgoingReceiver outgoing,
                      std::shared_ptr<InterfaceStatus> status) {
  asio::co_spawn(
      asio::make_strand(executor),
      [](tcp::socket s, std::string n, IncomingSender in, OutgoingReceiver out,
         std::shared_ptr<InterfaceStatus> st) -> asio::awaitable<void> {
        (void)co_await detail::run_stream_loop(std::move(s), std::move(n), detail::StreamKind::Tcp,
                                               std::nullopt, std::move(in), std::move(out),
                                               std::move(st));
      }(std::move(socket), std::move(name), std::move(incoming), std::move(outgoing),
                                              std::move(status)),
      [](std::exception_ptr) {});
}

// Accepts until the node is gone, the listener is cancelled or a handle cannot be delivered. Each
// connection is recorded in the core first, then its stream task starts, and last its handle goes
// to the node.
asio::awaitable<void> run_tcp_server(AcceptInputs in) {
  for (;;) {
    // Racing the accept against the node's end lets the task finish even if no client ever
    // connects again.
    auto which = co_await (detail::accept_one(in.listener) || detail::node_gone(in.registrations));
    if (which.index() == 1) {
      flog::debug(kTarget, "TCP server shutting down (event loop exited)");
      co_return;
    }
    auto accepted = std::move(std::get<0>(which));
    if (!accepted.socket) {
      // The accept was cancelled, which is a stop and not an error worth logging.
      if (accepted.error == asio::error::operation_aborted) co_return;
      // True means carry on, so a single failed accept does not take the server down; false means
      // the node has gone.
      if (!co_await detail::after_accept_error(accepted.error, in.registrations, kTarget, "TCP")) {
        flog::debug(kTarget, "TCP server shutting down (event loop exited)");
        co_return;
      }
      continue;
    }
    tcp::socket socket = std::move(*accepted.socket);
    boost::system::error_code ec;
    const auto peer_ep = socket.remote_endpoint(ec);
    const SocketAddress peer = detail::from_endpoint(peer_ep);
    const InterfaceId id = in.ids->take();
    auto names = detail::tcp_server_connection_names(in.server_name, peer);
    const std::string name = names.connection;

    InterfaceRecord entry;
    entry.parent = in.server_id;
    entry.display_name = std::move(names.display);
    entry.name = std::move(names.registry);
    entry.kind = "TCPClientInterface";
    entry.bitrate = kTcpBitrate;
    entry.hw_mtu = kTcpHwMtu;
    entry.mode = in.mode;
    // Done before the handle is sent, so the record exists when the node receives this id.
    in.core->register_interface(id, std::move(entry));

    // Best effort, as for the client's sockets.
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int idle = 5;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);

    // The stream task gets the sending end for incoming frames and the receiving end for outgoing
    // ones; the handle gets the two opposite ends. The status is shared by both and starts as
    // online because the socket is already connected.
    auto channels = make_channel_pair(in.buffer_size);
    auto status = std::make_shared<InterfaceStatus>(true);
    spawn_connection(co_await asio::this_coro::executor, std::move(socket), name,
                     std::move(channels.incoming_tx), std::move(channels.outgoing_rx), status);

    InterfaceHandle handle;
    handle.id = id;
    handle.name = name;
    handle.kind = kKindTcpClient;
    handle.hw_mtu = kTcpHwMtu;
    handle.bitrate = kTcpBitrate;
    handle.mode = in.mode;
    handle.outgoing = std::move(channels.outgoing_tx);
    handle.incoming = std::move(channels.incoming_rx);
    handle.status = std::move(status);
    // Created already fired: unlike a client, an accepted connection has no connect phase to wait
    // for.
    handle.connected = std::make_shared<ConnectedSignal>(true);
    flog::info(kTarget, fmt::format("Accepted connection: {} ({})", name, id));

    // With a full registration queue the loop pauses here and accepts nobody until there is room
    // or the receiver is gone. A send that still fails ends the task.
    co_await detail::wait_for_channel(in.registrations,
                                      [](bool gone, bool room) { return gone || room; });
    if (in.registrations.try_send(handle) != SendStatus::Sent) co_return;
  }
}

// The server's address: the device's (IPv4 first unless IPv6 is preferred) or the configured one.
SocketAddress listen_address(const InterfaceConfig& section) {
  // Dereferenced unchecked; the caller has to reject a section without listen_port first.
  const std::uint16_t port = *section.listen_port;
  if (section.device) {
    auto listed = kernel_interface_addresses(*section.device);
    if (const auto* failure = std::get_if<IoFailure>(&listed)) {
      throw NodeStartError::config(
          fmt::format("TCPServerInterface device \"{}\": {}", *section.device, failure->text));
    }
    const auto& entries = std::get<std::vector<NicAddress>>(listed);
    // Keeps the first address of each family in the order listed.
    const NicAddress* v4 = nullptr;
    const NicAddress* v6 = nullptr;
    for (const auto& e : entries) {
      if (e.ipv6 && v6 == nullptr) v6 = &e;
      if (!e.ipv6 && v4 == nullptr) v4 = &e;
    }
    const NicAddress* chosen = nullptr;
    // The preference is not a demand: without an IPv6 address the choice falls to IPv4, and
    // without IPv4 to IPv6.
    if (section.prefer_ipv6.value_or(false) && v6 != nullptr) {
      chosen = v6;
    } else {
      chosen = v4 != nullptr ? v4 : v6;
    }
    SocketAddress out;
    out.v6 = chosen->ipv6;
    out.ip = chosen->address;
    out.port = port;
    if (out.v6) {
      const auto bytes = asio::ip::make_address_v6(out.ip).to_bytes();
      // Tests the ten-bit prefix fe80::/10: second byte 0xbf masks to 0x80 and matches, 0xc0 does
      // not. Such addresses are unique only per link, so binding one needs the interface index as
      // scope.
      const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
      if (link_local) out.scope_id = chosen->index.value_or(0);
    }
    return out;
  }
  // Reached only without a device; with no listen_ip either, the server listens on all IPv4
  // addresses.
  const std::string text = fmt::format("{}:{}", section.listen_ip.value_or("0.0.0.0"), port);
  const auto parsed = parse_socket_address(text);
  if (!parsed) {
    throw NodeStartError::config("invalid listen address: invalid socket address syntax");
  }
  return *parsed;
}

}  // namespace

namespace detail {

AcceptedNames tcp_server_connection_names(std::string_view server, const SocketAddress& peer) {
  return {fmt::format("tcp_server/{}", socket_address_text(peer)),
          fmt::format("TCPInterface[Client on {}/{}:{}]", server, peer.ip, peer.port),
          fmt::format("Client on {}", server)};
}

}  // namespace detail

// Opens the socket before anything is registered or spawned, so a bad section or a busy port
// throws to the caller and leaves no record behind.
void start_tcp_server_interface(InterfaceId id, const InterfaceConfig& section,
                                InterfaceBuildContext& context) {
  if (!section.listen_port) throw NodeStartError::config("TCPServerInterface requires listen_port");
  const SocketAddress address = listen_address(section);

  // Shared by the acceptor and the accept task, so their handlers never run at the same time.
  auto strand = asio::make_strand(*context.runtime);
  tcp::acceptor listener(strand);
  const auto endpoint = detail::to_endpoint<tcp>(address);
  boost::system::error_code ec;
  // Each step runs only if the ones before it succeeded, so ec keeps the first error. The reuse
  // option has to precede bind to have an effect on it.
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(128, ec);
  if (!ec) listener.non_blocking(true, ec);
  // Read back from the socket because port 0 lets the system choose; the log and the record then
  // show the real port.
  tcp::endpoint bound;
  if (!ec) bound = listener.local_endpoint(ec);
  if (ec) {
    // Taken before close, which overwrites ec.
    const std::string text = ec.message();
    listener.close(ec);
    throw NodeStartError::io(text);
  }
  const SocketAddress local = detail::from_endpoint(bound);
  flog::info(kTarget, fmt::format("TCP server listening on {}", socket_address_text(local)));

  InterfaceRecord record;
  record.name = fmt::format("TCPServerInterface[{}/{}:{}]", section.name,
                            local.v6 ? fmt::format("[{}]", local.ip) : local.ip, local.port);
  record.display_name = record.name;
  record.kind = "TCPServerInterface";
  record.bitrate = kTcpBitrate;
  record.hw_mtu = kTcpHwMtu;
  record.mode = section.mode;
  auto target = section.announce_rate_target;
  // A target of 0 counts as not given, also for the any_set test below.
  if (target && *target == 0) target.reset();
  auto penalty = section.announce_rate_penalty;
  auto grace = section.announce_rate_grace;
  const bool any_set = target || penalty || grace;
  if (!any_set) {
    if (context.default_announce_rate) {
      target = 3600;
      penalty = 0;
      grace = 5;
    }
  } else {
    // A given target fills its gaps with 0 before the defaults are looked at, so target 600 alone
    // yields 600, 0, 0. With grace 3 alone and the default on, the result is 3600, 0, 3; with it
    // off, only the grace is set.
    if (target) {
      if (!penalty) penalty = 0;
      if (!grace) grace = 0;
    }
    if (context.default_announce_rate) {
      if (!target) target = 3600;
      if (!penalty) penalty = 0;
      if (!grace) grace = 5;
    }
  }
  record.announce_rate_target = target;
  record.announce_rate_penalty = penalty;
  record.announce_rate_grace = grace;
  record.ifac_configured = section.networkname.has_value() || section.passphrase.has_value();
  // The section's size times 8: the fallback of 16 becomes 128 bits.
  if (record.ifac_configured) record.ifac_size_bits = section.ifac_size.value_or(16) * 8;
  // Precedes the accept task, whose connections name this id as their parent.
  context.core->register_interface(id, std::move(record));

  AcceptInputs inputs{
      std::move(listener), id,          section.name, section.buffer_size.value_or(256),
      section.mode,        context.ids, context.core, context.registrations};
  asio::co_spawn(strand, run_tcp_server(std::move(inputs)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      flog::error(kTarget, fmt::format("TCP server task failed: {}", err.what()));
    }
  });
}

}  // namespace bravindle::interfaces
