#include "bravindle/std/local.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "accept_loop.hpp"
#include "async_wait.hpp"
#include "bravindle/std/duration_text.hpp"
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
// A connection that lived this long was healthy: the next loss starts the backoff afresh.
constexpr auto kHealthyConnection = 8s;
// Socket paths this long or longer are refused: the shortest socket address field among the
// systems the clients run on, so a path that works on one works on all.
constexpr std::size_t kIpcPathLimit = 104;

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
  std::string instance;
  std::shared_ptr<InterfaceIdCounter> ids;
  // Numbers the local connections of this server, from 0; a client that reconnects is a new
  // connection with the next number.
  std::shared_ptr<std::atomic<std::uint64_t>> connections;
  std::shared_ptr<NodeCore> core;
  InterfaceId parent = 0;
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
      if (!co_await detail::after_accept_error(accepted.error, in.registrations, kTarget, "Local")) {
        flog::debug(kTarget, "Local server shutting down (event loop exited)");
        co_return;
      }
      continue;
    }
    const InterfaceId id = in.ids->take();
    const std::uint64_t sequence = in.connections->fetch_add(1);
    auto names = detail::local_connection_names(in.instance, sequence);
    const std::string name = names.connection;
    InterfaceRecord record;
    record.name = std::move(names.registry);
    record.display_name = std::move(names.display);
    record.kind = "LocalClientInterface";
    record.parent = in.parent;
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
    handle.local_client = true;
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
  InterfaceId id = 0;
  SharedInstanceBackoff backoff;
  std::optional<NotifySender> reconnects;  // the id after each reconnection
  std::optional<NotifySender> losses;      // the id each time the shared instance is lost
};

// Never waits: a full, closed or absent channel drops the id.
void offer(std::optional<NotifySender>& channel, InterfaceId id) {
  if (channel && *channel) (void)channel->try_send(id);
}

// Serves the connection, and after every loss reconnects to the same socket name until the
// node has dropped the interface; LocalReconnectCount numbers the attempts.
asio::awaitable<void> run_local_client(local_stream::socket first, ClientInputs in) {
  using Clock = std::chrono::steady_clock;
  const std::string socket_name = shared_instance_socket_name(in.instance);
  std::optional<local_stream::socket> socket(std::move(first));
  auto executor = co_await asio::this_coro::executor;
  auto shut_down = [&] {
    flog::debug(kTarget, fmt::format("{}: event loop shut down, not reconnecting", in.name));
  };
  LocalReconnectCount count;
  for (;;) {
    const Clock::time_point connected_at = Clock::now();
    in.outgoing = co_await detail::run_stream_loop(
        std::move(*socket), in.name, detail::StreamKind::Local, std::nullopt, in.incoming,
        std::move(in.outgoing), in.status);
    socket.reset();
    if (detail::node_side_gone(in.incoming, in.outgoing)) {
      shut_down();
      co_return;
    }
    in.status->online.store(false, std::memory_order_release);
    flog::warn(kTarget, fmt::format("{}: lost the shared instance on \"{}\", reconnecting",
                                    in.name, socket_name));
    offer(in.losses, in.id);
    count.lost(Clock::now() - connected_at);
    const Clock::time_point outage_start = Clock::now();
    while (!socket) {
      const std::uint64_t attempts = count.next();
      const auto delay =
          reconnect_delay(in.name, attempts, in.backoff.base, in.backoff.maximum, false);
      if (!co_await detail::sleep_for(delay)) co_return;
      if (in.incoming.receiver_gone()) {
        shut_down();
        co_return;
      }
      auto fd = connect_ipc(socket_name);
      const std::string offline = debug_duration(Clock::now() - outage_start);
      if (const auto* failure = std::get_if<IoFailure>(&fd)) {
        const std::string text = fmt::format("{}: reconnect attempt {} failed: {} ({} offline)",
                                             in.name, attempts, failure->text, offline);
        if (log_attempt(attempts)) {
          flog::warn(kTarget, text);
        } else {
          flog::debug(kTarget, text);
        }
        continue;
      }
      socket.emplace(executor, local_stream(), std::get<int>(fd));
      in.status->online.store(true, std::memory_order_release);
      flog::info(kTarget,
                 fmt::format("{}: reconnected to the shared instance on \"{}\" after {} "
                             "attempt(s), {} offline",
                             in.name, socket_name, attempts, offline));
      offer(in.reconnects, in.id);
      count.reconnected();
    }
  }
}

[[noreturn]] void throw_io(const std::string& text) { throw NodeStartError::io(text); }

}  // namespace

namespace detail {

AcceptedNames local_connection_names(std::string_view instance, std::uint64_t sequence) {
  AcceptedNames names{fmt::format("Local[{}]/{}", instance, sequence),
                      fmt::format("LocalInterface[{}]", instance), std::to_string(sequence)};
  names.registry.push_back('@');
  names.registry.push_back('\0');
  names.registry += instance;
  return names;
}

}  // namespace detail

void LocalReconnectCount::lost(std::optional<std::chrono::nanoseconds> lasted) {
  attempts_ = lasted && *lasted >= kHealthyConnection ? 0 : carried_;
}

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
  if (path.size() >= kIpcPathLimit) {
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

std::variant<int, IoFailure> listen_owner_only(const std::string& path) {
  auto failed = [](int fd) -> std::variant<int, IoFailure> {
    const std::error_code code(errno, std::system_category());
    if (fd >= 0) ::close(fd);
    return IoFailure{code, code.message()};
  };
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    const auto code = std::make_error_code(std::errc::filename_too_long);
    return IoFailure{code, code.message()};
  }
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed(fd);
  // Whoever can connect is served without authentication on the data socket, and is asked for
  // the key on the management socket: only the owner may. Set before the listen, so no
  // connection is taken while the file is wider.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return failed(fd);
  }
  return fd;
}

void start_shared_instance_server(std::string_view instance, InterfaceBuildContext& context) {
  const std::string socket_name = shared_instance_socket_name(instance);
  const std::string path = ipc_socket_path(socket_name).string();
  std::error_code removed;
  std::filesystem::remove(path, removed);  // a stale socket of an earlier run

  auto bound = listen_owner_only(path);
  if (const auto* failure = std::get_if<IoFailure>(&bound)) {
    if (failure->code == std::errc::address_in_use) {
      throw NodeStartError::name_in_use(std::string(instance));
    }
    throw_io(failure->text);
  }
  auto strand = asio::make_strand(*context.runtime);
  local_stream::acceptor listener(strand, local_stream(), std::get<int>(bound));
  flog::info(kTarget, fmt::format("Local server listening on socket {}", socket_name));

  InterfaceRecord record;
  record.name = fmt::format("Shared Instance[{}]", socket_name);
  record.display_name = "Reticulum";
  record.kind = "LocalServerInterface";
  record.bitrate = kLocalBitrate;
  record.hw_mtu = kLocalHwMtu;
  const InterfaceId parent = context.ids->take();
  context.core->register_interface(parent, std::move(record));

  AcceptInputs inputs{std::move(listener),
                      std::string(instance),
                      context.ids,
                      std::make_shared<std::atomic<std::uint64_t>>(0),
                      context.core,
                      parent,
                      context.registrations};
  asio::co_spawn(strand, run_local_server(std::move(inputs)), log_failure);
}

InterfaceHandle start_shared_instance_client(std::string_view instance,
                                             InterfaceBuildContext& context,
                                             SharedInstanceBackoff backoff) {
  flog::info(kTarget, "Shared instance client mode — skipping config interfaces");
  auto fd = connect_ipc(shared_instance_socket_name(instance));
  if (const auto* failure = std::get_if<IoFailure>(&fd)) throw_io(failure->text);
  const InterfaceId id = context.ids->take();
  auto channels = make_channel_pair(kLocalQueueCapacity);
  auto status = std::make_shared<InterfaceStatus>(true);
  auto strand = asio::make_strand(*context.runtime);
  local_stream::socket socket(strand, local_stream(), std::get<int>(fd));
  ClientInputs inputs{fmt::format("LocalClient[{}]", instance),
                      std::string(instance),
                      std::move(channels.incoming_tx),
                      std::move(channels.outgoing_rx),
                      status,
                      id,
                      backoff,
                      context.reconnects,
                      context.shared_instance_losses};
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
  h.shared_instance_uplink = true;
  return h;
}

}  // namespace bravindle::interfaces
