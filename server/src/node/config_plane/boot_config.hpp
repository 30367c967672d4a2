#pragma once

// What a serve takes from the configuration plane before it binds: the listen address set with
// `config set net.listen_addr` and the peers of `net.bootstrap_peers`. Runs on the serve task.
//
// A start never falls back past a setting it cannot use: a plane that cannot be read, or any
// stored setting that does not fit its rule (setting_rules.hpp), stops the start with a text that
// names the key, the value and what is expected. Only an unset key takes its built-in default.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fenra/server/config.hpp"

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::keyring {
class HardwareSigner;
}

namespace fenra::server::node::config_plane {

struct ConfigEntry;

// Throws NodeError naming the first stored setting (in key order) that does not fit its rule and
// how to write a good one into `home`.
void check_stored_settings(const std::map<std::string, ConfigEntry>& entries,
                           const std::filesystem::path& home);

// The listen-address step alone, over the plane's `net.listen_addr` entry (none: unset, which
// keeps the configured address). A value that is no listen address throws NodeError.
void apply_listen_addr(const std::optional<ConfigEntry>& entry, config::ServerConfig& config);

// The `net.bootstrap_peers` step alone: a list of "host:port" texts becomes the dial set.
void apply_bootstrap_peers(const std::optional<ConfigEntry>& entry, config::ServerConfig& config);

// The line a start writes to standard error once its addresses are known: the mesh
// transport's TCP listener and the read API, which takes the next port.
std::string listen_addresses_line(const config::ServerConfig& config);

// Drops every snapshot an earlier serve of this process left, reads the whole plane, checks
// every stored setting, then applies the listen address and the bootstrap peers and names the
// addresses the node listens on. `node_signer` is the node's Ed25519 half (the plane's author).
// Throws NodeError when the plane cannot be read or a stored setting does not fit.
void resolve_boot_config(const engine::EngineHandle& engine,
                         std::shared_ptr<const keyring::HardwareSigner> node_signer,
                         config::ServerConfig& config);

}  // namespace fenra::server::node::config_plane
