#pragma once

// The node server's starting configuration, derived from its home directory alone. The paths
// are only computed here: nothing is created or read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/server/http/socket_address.hpp"

namespace fenra::server::config {

// The node's addresses are the HTTP layer's socket addresses.
using http::SocketAddress;

inline constexpr std::string_view kDefaultListenAddr = "0.0.0.0:4242";
inline constexpr std::string_view kDefaultHome = "/var/lib/fenra";
inline constexpr std::string_view kDefaultKeyId = "fenra-server";

struct ServerConfig {
  std::filesystem::path home;
  std::filesystem::path data_dir;      // home/data
  std::filesystem::path identity_dir;  // home/identity
  std::vector<SocketAddress> bootstrap_peers;
  // The configured key id; it is also the key store alias the identity halves live under.
  std::string key_id;
  // The composition's working copies of the key id: both become the derived federation key id
  // at boot, and the serving marker and node self record carry it.
  std::string node_key_id;
  std::string federation_key_id;
  SocketAddress listen_addr;
  std::uint64_t lens_store_min_gib = 5;
  // Slice switches: the lens slice (on), the registry slice and the node slice (off).
  bool lens_slice = true;
  bool registry_slice = false;
  bool node_slice = false;

  static ServerConfig from_home(const std::filesystem::path& home, const std::string& key_id);
};

// Configured peer entries to dial addresses, in order; blank entries are skipped silently,
// invalid ones with a warning.
std::vector<SocketAddress> parse_bootstrap_peers(const std::vector<std::string>& entries);

// An unsigned decimal setting: surrounding white space trimmed, an optional leading '+', then
// digits only, within 64 bits. Nothing for any other text.
std::optional<std::uint64_t> parse_u64_setting(std::string_view text);
// The numeric environment setting `name`, or `fallback` when unset or not a number.
std::uint64_t env_u64(const char* name, std::uint64_t fallback);

}  // namespace fenra::server::config
