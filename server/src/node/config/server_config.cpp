#include <arpa/inet.h>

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
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<SocketAddress> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("invalid socket address syntax");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("invalid socket address syntax");
    }
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address syntax");
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail("invalid socket address syntax");
  }
  const std::string host_text(host);
  unsigned char buf[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host_text.c_str(), buf) != 1) {
    return fail("invalid socket address syntax");
  }
  char out[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, buf, out, sizeof out);
  return SocketAddress{out, static_cast<std::uint16_t>(port), v6};
}

std::string SocketAddress::to_string() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

SocketAddress SocketAddress::next_port() const {
  SocketAddress next = *this;
  if (next.port < 65535) ++next.port;
  return next;
}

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
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  return parse_u64_setting(raw).value_or(fallback);
}

}  // namespace fenra::server::config
