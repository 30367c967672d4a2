/*
 * Overlays the listen address and the bootstrap peers kept in the configuration plane onto a
 * ServerConfig at boot. resolve_boot_config drops old snapshots, reads both keys on the engine and
 * passes the two entries to the apply steps, which change `config` in place. A failed read is
 * logged and not rethrown, so the apply steps still run, with whatever entries were read by then.
 */
#include "config_plane/boot_config.hpp"

#include <string>

#include "config_plane/config_plane.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::config_plane {

namespace {
constexpr std::string_view kTarget = "fenra_server::compose";
}

void apply_listen_addr(const std::optional<ConfigEntry>& entry, config::ServerConfig& config) {
  // An unset key, or a value that is not a string, resolves to the built-in default.
  const std::string text = entry && entry->value.kind() == ConfigValue::Kind::String
                               ? entry->value.to_json().as_string()
                               : std::string(config::kDefaultListenAddr);
  base::log::info(
      kTarget,
      "resolved initial config:* snapshot (Server 0.5 \u2014 knobs now live in MRG, not env)",
      {{"listen_addr", text}});
  std::string error;
  // `error` is filled by a failed parse and goes into the warning below.
  if (const std::optional<config::SocketAddress> parsed =
          config::SocketAddress::parse(text, &error)) {
    config.listen_addr = *parsed;
    return;
  }
  base::log::warn(
      kTarget, "config:* net.listen_addr is not a valid host:port \u2014 keeping the baked default",
      {{"value", text}, {"error", error}});
}

void apply_bootstrap_peers(const std::optional<ConfigEntry>& entry, config::ServerConfig& config) {
  // A list of "host:port" strings; anything else leaves the configured peers as they are.
  if (!entry) return;
  const base::json::Value value = entry->value.to_json();
  if (!value.is_array()) return;
  std::vector<std::string> texts;
  for (const base::json::Value& item : value.as_array()) {
    // Items of other types are dropped one by one: ["a:1", 5] passes on one text. An empty list
    // still reaches the parser, and its result replaces the configured peers.
    if (item.is_string()) texts.push_back(item.as_string());
  }
  config.bootstrap_peers = config::parse_bootstrap_peers(texts);
}

void resolve_boot_config(const engine::EngineHandle& engine,
                         std::shared_ptr<const keyring::HardwareSigner> node_signer,
                         config::ServerConfig& config) {
  clear_config_snapshots();
  std::optional<ConfigEntry> entry;
  std::optional<ConfigEntry> peers;
  try {
    const ConfigPlane plane = config_plane_of(engine, std::move(node_signer));
    // The listen address is read first: if the peers read throws, `entry` keeps its value and is
    // still applied.
    entry = engine.run([&] { return read_config_value(plane, "net.listen_addr"); });
    peers = engine.run([&] { return read_config_value(plane, "net.bootstrap_peers"); });
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "config resolve: snapshot failed \u2014 baked defaults this tick",
                    {{"error", failure_text(e)}});
  }
  apply_listen_addr(entry, config);
  apply_bootstrap_peers(peers, config);
}

}  // namespace fenra::server::config_plane
