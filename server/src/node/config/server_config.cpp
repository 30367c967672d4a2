/*
 * Derives a server configuration from a home directory and a key id, and turns setting texts into
 * peer addresses and numbers. Bad text does not stop the caller: an invalid peer is skipped with a
 * warning, and an unreadable number gives no value or the caller's fallback. Both parsers trim
 * surrounding whitespace first.
 */
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "fenra/base/log.hpp"
#include "fenra/server/config.hpp"

namespace fenra::server::config {

namespace {

constexpr std::string_view kTarget = "fenra_server::config";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Blank text has to return here, before the positions are used. For "  a b " they are 2 and 4,
  // so three characters remain and the inner space is kept.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

ServerConfig ServerConfig::from_home(const std::filesystem::path& home, const std::string& key_id) {
  ServerConfig config;
  config.home = home;
  config.data_dir = home / "data";
  config.identity_dir = home / "identity";
  config.key_id = key_id;
  config.node_key_id = key_id;
  config.federation_key_id = key_id;
  auto listen = SocketAddress::parse(kDefaultListenAddr);
  if (!listen) std::abort();  // "baked DEFAULT_LISTEN_ADDR is a valid host:port"
  config.listen_addr = *listen;
  return config;
}

std::vector<SocketAddress> parse_bootstrap_peers(const std::vector<std::string>& entries) {
  std::vector<SocketAddress> out;
  for (const std::string& entry : entries) {
    const std::string_view peer = trim(entry);
    if (peer.empty()) continue;
    std::string error;
    if (auto address = SocketAddress::parse(peer, &error)) {
      out.push_back(*address);
    } else {
      base::log::warn(kTarget, "skipping invalid bootstrap peer (must be host:port)",
                      {{"peer", peer}, {"error", error}});
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_u64_setting(std::string_view text) {
  text = trim(text);
  // `from_chars` accepts no leading plus, so one is removed: "+42" gives 42, while "++42" is
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must reach the end of the text: "12ms" stops at the `m` and is refused, as is a
  // number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  return parse_u64_setting(raw).value_or(fallback);
}

}  // namespace fenra::server::config
