/*
 * Applies the stored settings that a node needs before it starts listening. The stored entries are
 * read once through the engine, all of them are checked, and only then are the listen address and
 * the bootstrap peers written into the caller's configuration. The resulting addresses go to the
 * log and to standard error. A failed read or a misfit leaves as a `NodeError`, while a missing
 * entry keeps what the configuration already held.
 */
#include "node/config_plane/boot_config.hpp"

#include <string>

#include "node/config_plane/config_plane.hpp"
#include "node/config_plane/setting_rules.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/error.hpp"
#include "node/process/signals.hpp"

namespace fenra::server::node::config_plane {

namespace {

constexpr std::string_view kTarget = "fenra_server::compose";

// Compares the address text itself, so just these two spellings of the wildcard address count.
bool every_interface(const config::SocketAddress& address) {
  return address.ip == "0.0.0.0" || address.ip == "::";
}

}  // namespace

void check_stored_settings(const std::map<std::string, ConfigEntry>& entries,
                           const std::filesystem::path& home) {
  for (const auto& [key, entry] : entries) {
    if (const std::optional<SettingMisfit> misfit = setting_misfit(key, entry.value)) {
      throw NodeError(stored_misfit_text(*misfit, home.string()));
    }
  }
}

void apply_listen_addr(const std::optional<ConfigEntry>& entry, config::ServerConfig& config) {
  if (entry) {
    // Checked like every stored setting, so a value that got past no write check still stops.
    if (const std::optional<SettingMisfit> misfit = setting_misfit(entry->key, entry->value)) {
      throw NodeError(stored_misfit_text(*misfit, config.home.string()));
    }
    // A value that is not a string becomes `nullopt` and so ends in the same error as a string
    // that does not parse.
    const std::optional<config::SocketAddress> parsed =
        entry->value.kind() == ConfigValue::Kind::String
            ? config::SocketAddress::parse(entry->value.to_json().as_string())
            : std::nullopt;
    if (!parsed) {
      throw NodeError(stored_misfit_text(
          {"net.listen_addr", entry->value.compact(),
           setting_expectation("net.listen_addr").value_or("a host:port"), ""},
          config.home.string()));
    }
    config.listen_addr = *parsed;
  }
  base::log::info(
      kTarget,
      "resolved initial config:* snapshot (Server 0.5 \u2014 knobs now live in MRG, not env)",
      {{"listen_addr", config.listen_addr.to_string()}});
}

void apply_bootstrap_peers(const std::optional<ConfigEntry>& entry, config::ServerConfig& config) {
  // A list of "host:port" strings; anything else leaves the configured peers as they are.
  if (!entry) return;
  const base::json::Value value = entry->value.to_json();
  if (!value.is_array()) return;
  std::vector<std::string> texts;
  for (const base::json::Value& item : value.as_array()) {
    // Items that are not strings are dropped without a log line; strings that are no valid address
    // are dropped later, with a warning, by `parse_bootstrap_peers`.
    if (item.is_string()) texts.push_back(item.as_string());
  }
  // Replaces the configured peers instead of adding to them, so a stored empty list leaves none.
  config.bootstrap_peers = config::parse_bootstrap_peers(texts);
}

// With port 4000 configured, the line names 4000 for the mesh transport and 4001 for the read API.
std::string listen_addresses_line(const config::ServerConfig& config) {
  std::string line = "fenra-server: listen addresses: " + config.listen_addr.to_string() +
                     " (mesh transport, TCP), http://" +
                     config.listen_addr.next_port().to_string() + " (read API)";
  if (every_interface(config.listen_addr)) line += " \u2014 on every interface";
  return line;
}

void resolve_boot_config(const engine::EngineHandle& engine,
                         std::shared_ptr<const keyring::HardwareSigner> node_signer,
                         config::ServerConfig& config) {
  // Snapshots are reused for a limited time, so without this a recent one could answer the read
  // below in place of a new scan.
  clear_config_snapshots();
  std::map<std::string, ConfigEntry> entries;
  try {
    const ConfigPlane plane = config_plane_of(engine, std::move(node_signer));
    // Yields one live entry per key. A key whose live value is null is left out, so the steps
    // below treat it as unset.
    entries = engine.run([&] { return config_snapshot(plane); });
  } catch (const std::exception& e) {
    // Without the plane the node cannot know where it was told to listen.
    throw NodeError::context("read the configuration plane at start", e);
  }
  // Stays outside the `try`, so a misfit keeps its own text instead of being reported as a failed
  // read. It also precedes both apply steps, so a misfit found here leaves `config` unchanged.
  check_stored_settings(entries, config.home);
  const auto entry_of = [&entries](const char* key) -> std::optional<ConfigEntry> {
    const auto found = entries.find(key);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  };
  apply_listen_addr(entry_of("net.listen_addr"), config);
  apply_bootstrap_peers(entry_of("net.bootstrap_peers"), config);
  base::log::info(kTarget, "listen addresses resolved \u2014 mesh transport (TCP) and read API",
                  {{"mesh_transport", config.listen_addr.to_string()},
                   {"read_api", config.listen_addr.next_port().to_string()},
                   {"every_interface", every_interface(config.listen_addr)}});
  node::process::stderr_line(listen_addresses_line(config) + "\n");
}

}  // namespace fenra::server::node::config_plane
