#include "management_server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "bravindle/core/token.hpp"
#include "bravindle/std/local.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/secret.hpp"
#include "node_shared.hpp"

namespace bravindle::driver {
namespace {

namespace asio = boost::asio;
namespace flog = fenra::base::log;
using local_stream = asio::local::stream_protocol;

}  // namespace

asio::awaitable<void> run_rpc_server(local_stream::acceptor listener, RpcShared shared) {
  for (;;) {
    // Each connection keeps to a strand of its own, so the runtime's threads serve several at
    // once.
    RpcStream stream(asio::make_strand(listener.get_executor()));
    boost::system::error_code ec;
    co_await listener.async_accept(stream, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // the listener was closed
    if (ec) {
      flog::warn(kRpcTarget, fmt::format("RPC accept error: {}", ec.message()));
      continue;
    }
    auto executor = stream.get_executor();
    asio::co_spawn(executor, handle_connection(std::move(stream), shared), asio::detached);
  }
}

std::array<std::uint8_t, 32> derive_rpc_key(std::span<const std::uint8_t, 64> private_bytes) {
  return sha256(private_bytes);
}

void start_rpc_server(std::string_view instance, const std::shared_ptr<NodeShared>& node) {
  interfaces::InterfaceBuildContext& context = *node->interface_context;
  if (!node->transport_identity) {
    flog::warn(kRpcTarget, "Cannot derive RPC authkey (no private key: No private key "
                           "available), RPC server disabled");
    return;
  }
  RpcShared shared;
  shared.key = derive_rpc_key(node->transport_identity->private_bytes());
  // The handles live as long as the node's shared state; the AutoInterface list and the
  // interface registry belong to the host, which keeps them for the node's life.
  shared.node = std::shared_ptr<NodeDriver>(node, &node->driver);
  shared.live = node->traffic;
  shared.registry = context.core ? context.core : std::make_shared<interfaces::NodeCore>();
  if (node->autointerfaces != nullptr) {
    shared.auto_peers =
        std::shared_ptr<interfaces::AutoInterfaceRegistry>(node, node->autointerfaces);
  }
  shared.known = std::shared_ptr<const KnownDestinations>(node, &node->known_destinations);
  {
    auto lock = lock_recovering(node->driver.core_mutex);
    shared.clock_origin = node->driver.core.transport.clock.start;
  }
  shared.storage_path = node->storage_dir.string();

  const std::string socket_name = interfaces::shared_instance_rpc_socket_name(instance);
  const std::string path = interfaces::ipc_socket_path(socket_name).string();
  std::error_code removed;
  std::filesystem::remove(path, removed);  // a stale socket of an earlier run
  auto bound = interfaces::listen_owner_only(path);
  if (const auto* failure = std::get_if<interfaces::IoFailure>(&bound)) {
    flog::warn(kRpcTarget, fmt::format("Failed to start RPC server: {}", failure->text));
    fenra::crypto::secure_wipe(shared.key.data(), shared.key.size());
    return;
  }
  local_stream::acceptor listener(asio::make_strand(*context.runtime), local_stream(),
                                  std::get<int>(bound));
  flog::info(kRpcTarget, fmt::format("RPC server listening on socket {}", socket_name));
  auto executor = listener.get_executor();
  asio::co_spawn(executor, run_rpc_server(std::move(listener), std::move(shared)),
                 asio::detached);
}

}  // namespace bravindle::driver
