#include "fenra/lens/node.hpp"

#include <filesystem>

#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::lens {

LensNode::LensNode(std::optional<RelayRuntime> relay, std::unique_ptr<ReadApiHandle> read_api)
    : relay_(std::move(relay)), read_api_(std::move(read_api)) {}

LensNode::~LensNode() = default;

bool LensNode::running() const {
  std::lock_guard lock(mutex_);
  return read_api_ != nullptr;
}

void LensNode::shutdown() {
  std::optional<RelayRuntime> relay;
  std::unique_ptr<ReadApiHandle> read_api;
  {
    std::lock_guard lock(mutex_);
    if (!read_api_) return;
    relay = std::move(relay_);
    relay_.reset();
    read_api = std::move(read_api_);
  }
  drain_read_api(std::move(read_api));
  if (!relay) return;
  try {
    relay->shutdown();
  } catch (const RelayError& e) {
    throw NodeError(std::string("node shutdown: relay: ") + e.what());
  }
}

std::unique_ptr<LensNode> start_node(std::shared_ptr<const engine::EngineHandle> engine,
                                     const NodeSettings& settings) {
  // Created as mkdir creates it (the umask applies), never widened: the directory holds the
  // relay's signing seed, so one writable by others would let them choose the relay's key.
  std::error_code ignored;
  std::filesystem::create_directories(settings.relay_seed_dir, ignored);
  const server::http::SocketAddress relay_addr = settings.listen_addr.next_port();
  std::optional<RelayRuntime> relay;
  try {
    relay.emplace(start_relay(
        engine, {settings.relay_key_id, settings.relay_seed_dir,
                 settings.relay_transport ? settings.relay_transport(relay_addr) : nullptr}));
  } catch (const RelayError& e) {
    throw NodeError(std::string("node mode: relay: ") + e.what());
  }
  std::unique_ptr<ReadApiHandle> read_api;
  try {
    read_api = start_read_api(*engine->runtime_share().get(), settings.listen_addr,
                              settings.read_api, engine);
  } catch (const std::exception& e) {
    // The relay goes with the failure: its run loop is signalled and waited for.
    throw NodeError(std::string("node mode: http server: ") + e.what());
  }
  return std::make_unique<LensNode>(std::move(relay), std::move(read_api));
}

}  // namespace fenra::lens
