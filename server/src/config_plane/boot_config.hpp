#pragma once

// What a serve takes from the configuration plane before it binds: the listen address set with
// `config set net.listen_addr`. Runs on the serve task.

#include <memory>
#include <optional>

#include "fenra/server/config.hpp"

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::keyring {
class HardwareSigner;
}

namespace fenra::server::config_plane {

// Drops every snapshot an earlier serve of this process left, then reads `net.listen_addr`.
// A value that parses as host:port becomes the listen address of `config`; any other value
// keeps the configured one with a warning; an unreadable plane keeps it too (never fails).
struct ConfigEntry;

// The listen-address step alone, over the plane's `net.listen_addr` entry (none: unset).
void apply_listen_addr(const std::optional<ConfigEntry>& entry, config::ServerConfig& config);

// The `net.bootstrap_peers` step alone: a list of "host:port" texts becomes the dial set.
void apply_bootstrap_peers(const std::optional<ConfigEntry>& entry, config::ServerConfig& config);
// `node_signer` is the node's Ed25519 half (the plane's author).
void resolve_boot_config(const engine::EngineHandle& engine,
                         std::shared_ptr<const keyring::HardwareSigner> node_signer,
                         config::ServerConfig& config);

}  // namespace fenra::server::config_plane
