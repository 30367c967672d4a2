#include "bravindle/std/local.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "async_wait.hpp"
#include "bravindle/std/tcp.hpp"
#include "fenra/base/log.hpp"
#include "stream_loop.hpp"

namespace bravindle::interfaces {

namespace {

namespace asio = boost::asio;
namespace flog = fenra::base::log;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using local_stream = asio::local::stream_protocol;

constexpr std::string_view kTarget = "bravindle_std::interfaces::local";
constexpr std::uint64_t kLocalBitrate = 1'000'000'000;
constexpr auto kReconnectDelay = 5s;

void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    flog::error(kTarget, fmt::format("local interface task failed: {}", err.what()));
  }
}

struct AcceptInputs {
  local_stream::acceptor listener;
  std::string socket_name;
  std::shared_ptr<InterfaceIdCounter> ids;
  std::shared_ptr<NodeCore> core;
  Sender<InterfaceHandle> registrations;
};

asio::awaitable<void> run_local_server(AcceptInputs in) {
  for (;;) {
    auto which = co_await (detail::accept_one(in.listener) || detail::node_gone(in.registrations));
    if (which.index() == 1) {
      flog::debug(kTarget, "Local server shutting down (event loop exited)");
      co_return;
    }
    auto accepted = std::move(std::get<0>(which));
    if (!accepted.socket) {
      if (accepted.error == asio::error::operation_aborted) co_return;
      flog::warn(kTarget, fmt::format("Local accept error: {}", accepted.error.message()));
      continue;
    }
    const InterfaceId id = in.ids->take();
    const std::string name = fmt::format("LocalClient/{}", id);
    InterfaceRecord record;
    record.name = name;
    record.kind = "LocalClientInterface";
    record.bitrate = kLocalBitrate;
    record.hw_mtu = kLocalHwMtu;
    in.core->register_interface(id, std::move(record));

    auto channels = make_channel_pair(kLocalQueueCapacity);
    auto status = std::make_shared<InterfaceStatus>(true);
    asio::co_spawn(
        asio::make_strand(co_await asio::this_coro::executor),
        [](local_stream::socket s, std::string n, IncomingSender tx, OutgoingReceiver rx,
           std::shared_ptr<InterfaceStatus> st) -> asio::awaitable<void> {
          (void)co_await detail::run_stream_loop(std::move(s), std::move(n),
                                                 detail::StreamKind::Local, std::nullopt,
                                                 std::move(tx), std::move(rx), std::move(st));
        }(std::move(*accepted.socket), name, std::move(channels.incoming_tx),
                                                std::move(channels.outgoing_rx), status),
        log_failure);

    InterfaceHandle handle;
    handle.id = id;
    handle.name = name;
    handle.hw_mtu = kLocalHwMtu;
    handle.bitrate = kLocalBitrate;
    handle.outgoing = std::move(channels.outgoing_tx);
    handle.incoming = std::move(channels.incoming_rx);
    handle.status = std::move(status);
    handle.connected = std::make_shared<ConnectedSignal>(true);
    flog::info(kTarget, fmt::format("Local client connected: {} ({})", name, id));
    co_await detail::wait_for_channel(in.registrations,
                                      [](bool gone, bool room) { return gone || room; });
    if (in.registrations.try_send(handle) != SendStatus::Sent) co_return;
  }
}

struct ClientInputs {
  std::string name;
  std::string instance;
  IncomingSender incoming;
  OutgoingReceiver outgoing;
  std::shared_ptr<InterfaceStatus> status;
};

// Serves the connection, and after every loss reconnects to the same socket name until the
// node has dropped the interface.
asio::awaitable<void> run_local_client(local_stream::socket first, ClientInputs in) {
  const std::string socket_name = shared_instance_socket_name(in.instance);
  std::optional<local_stream::socket> socket(std::move(first));
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (socket) {
      in.status->online.store(true, std::memory_order_release);
      in.outgoing = co_await detail::run_stream_loop(
          std::move(*socket), in.name, detail::StreamKind::Local, std::nullopt, in.incoming,
          std::move(in.outgoing), in.status);
      socket.reset();
      in.status->online.store(false, std::memory_order_release);
      if (detail::node_side_gone(in.incoming, in.outgoing)) co_return;
      flog::warn(kTarget, fmt::format("{}: lost the shared instance on \"{}\", reconnecting",
                                      in.name, socket_name));
    }
    if (detail::node_side_gone(in.incoming, in.outgoing)) co_return;
    auto fd = connect_ipc(socket_name);
    if (const int* ok = std::get_if<int>(&fd)) {
      socket.emplace(executor, local_stream(), *ok);
      continue;
    }
    if (!co_await detail::sleep_for(kReconnectDelay)) co_return;
  }
}

[[noreturn]] void throw_io(const std::string& text) { throw NodeStartError::io(text); }

}  // namespace

std::string shared_instance_socket_name(std::string_view instance) {
  return fmt::format("rns/{}", instance);
}
std::string shared_instance_rpc_socket_name(std::string_view instance) {
  return fmt::format("rns/{}/rpc", instance);
}

std::filesystem::path ipc_socket_path(std::string_view socket_name) {
  std::string file = "bravindle-";
  for (const char c : socket_name) file.push_back(c == '/' ? '-' : c);
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return dir / file;
}

std::variant<int, IoFailure> connect_ipc(std::string_view socket_name) {
  const std::string path = ipc_socket_path(socket_name).string();
  auto fail = [&](std::error_code code, std::string cause) -> std::variant<int, IoFailure> {
    if (code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused) {
      return IoFailure{code, fmt::format("no local Bravindle daemon reachable over IPC socket "
                                         "\"{}\": is bnsd or rnsd running?",
                                         socket_name)};
    }
    return IoFailure{code, fmt::format("IPC socket \"{}\": {}", socket_name, cause)};
  };
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const std::error_code code(errno, std::system_category());
    return fail(code, code.message());
  }
  sockaddr_un addr{};
  if (path.find('\0') != std::string::npos) {
    ::close(fd);
    return fail(std::make_error_code(std::errc::invalid_argument),
                "paths must not contain interior null bytes");
  }
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return fail(std::make_error_code(std::errc::invalid_argument),
                "path must be shorter than SUN_LEN");
  }
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const std::error_code code(errno, std::system_category());
    ::close(fd);
    return fail(code, code.message());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const std::error_code code(errno, std::system_category());
    ::close(fd);
    return IoFailure{code, code.message()};
  }
  return fd;
}

void start_shared_instance_server(std::string_view instance, InterfaceBuildContext& context) {
  const std::string socket_name = shared_instance_socket_name(instance);
  const std::string path = ipc_socket_path(socket_name).string();
  std::error_code removed;
  std::filesystem::remove(path, removed);  // a stale socket of an earlier run

  auto strand = asio::make_strand(*context.runtime);
  local_stream::acceptor listener(strand);
  boost::system::error_code ec;
  listener.open(local_stream(), ec);
  if (!ec) listener.bind(local_stream::endpoint(path), ec);
  if (ec == asio::error::address_in_use) {
    listener.close(ec);
    throw NodeStartError::name_in_use(std::string(instance));
  }
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) listener.non_blocking(true, ec);
  if (ec) {
    const std::string text = ec.message();
    listener.close(ec);
    throw_io(text);
  }
  flog::info(kTarget, fmt::format("Local server listening on socket {}", socket_name));

  InterfaceRecord record;
  record.name = fmt::format("Shared Instance[{}]", socket_name);
  record.display_name = "Reticulum";
  record.kind = "LocalServerInterface";
  record.bitrate = kLocalBitrate;
  record.hw_mtu = kLocalHwMtu;
  context.core->register_interface(context.ids->take(), std::move(record));

  AcceptInputs inputs{std::move(listener), socket_name, context.ids, context.core,
                      context.registrations};
  asio::co_spawn(strand, run_local_server(std::move(inputs)), log_failure);
}

InterfaceHandle start_shared_instance_client(std::string_view instance,
                                             InterfaceBuildContext& context) {
  flog::info(kTarget, "Shared instance client mode — skipping config interfaces");
  auto fd = connect_ipc(shared_instance_socket_name(instance));
  if (const auto* failure = std::get_if<IoFailure>(&fd)) throw_io(failure->text);
  const InterfaceId id = context.ids->take();
  auto channels = make_channel_pair(kLocalQueueCapacity);
  auto status = std::make_shared<InterfaceStatus>(true);
  auto strand = asio::make_strand(*context.runtime);
  local_stream::socket socket(strand, local_stream(), std::get<int>(fd));
  ClientInputs inputs{fmt::format("LocalClient[{}]", instance), std::string(instance),
                      std::move(channels.incoming_tx), std::move(channels.outgoing_rx), status};
  asio::co_spawn(strand, run_local_client(std::move(socket), std::move(inputs)), log_failure);
  flog::info(kTarget, fmt::format("Connected to shared instance '{}'", instance));
  {
    std::lock_guard lock(context.core->mutex);
    context.core->shared_instance_uplink = id;
  }
  InterfaceHandle h;
  h.id = id;
  h.name = fmt::format("LocalClient[{}]", instance);
  h.hw_mtu = kLocalHwMtu;
  h.bitrate = kLocalBitrate;
  h.outgoing = std::move(channels.outgoing_tx);
  h.incoming = std::move(channels.incoming_rx);
  h.status = std::move(status);
  h.connected = std::make_shared<ConnectedSignal>(true);
  return h;
}

}  // namespace bravindle::interfaces
