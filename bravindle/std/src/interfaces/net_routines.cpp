#include "bravindle/std/net_routines.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <memory>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle::interfaces {

namespace {

std::optional<std::string> numeric_address(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf.data(), buf.size()) == nullptr) return std::nullopt;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf.data(), buf.size()) == nullptr) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return std::string(buf.data());
}

int i2p_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '~' || c == '/') return 63;
  return -1;
}

}  // namespace

std::variant<std::vector<NicAddress>, IoFailure> kernel_interface_addresses(
    std::string_view device) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const std::error_code code(errno, std::system_category());
    return IoFailure{code, code.message()};
  }
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<NicAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || device != it->ifa_name) continue;
    const auto address = numeric_address(it->ifa_addr);
    if (!address) continue;  // link-layer and other families carry no bindable address
    NicAddress entry;
    entry.nic = it->ifa_name;
    entry.ipv6 = it->ifa_addr->sa_family == AF_INET6;
    entry.address = *address;
    entry.netmask = numeric_address(it->ifa_netmask);
    if (!entry.ipv6 && (it->ifa_flags & IFF_BROADCAST) != 0) {
      entry.broadcast = numeric_address(it->ifa_broadaddr);
    }
    if (const unsigned index = ::if_nametoindex(it->ifa_name); index != 0) entry.index = index;
    out.push_back(std::move(entry));
  }
  if (out.empty()) {
    return IoFailure{std::make_error_code(std::errc::no_such_file_or_directory),
                     fmt::format("No addresses available on specified kernel interface \"{}\" "
                                 "to bind to",
                                 device)};
  }
  return out;
}

std::variant<std::vector<std::uint8_t>, std::string> decode_i2p_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4 + 3);
  std::uint32_t group = 0;
  int count = 0;
  auto flush = [&] {
    // count characters of 6 bits each, left-aligned in 24 bits.
    const std::uint32_t bits = group << (6 * (4 - count));
    for (int i = 0; i < count - 1; ++i)
      out.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * i)));
    group = 0;
    count = 0;
  };
  for (const char c : text) {
    if (c == '=') continue;
    const int value = i2p_value(c);
    if (value < 0) {
      return fmt::format("invalid base64 symbol {:#x}", static_cast<unsigned char>(c));
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) flush();
  }
  if (count > 0) flush();
  return out;
}

std::variant<std::vector<std::uint8_t>, std::string> check_i2p_private_key(std::string_view text) {
  auto decoded = decode_i2p_base64(text);
  if (std::holds_alternative<std::string>(decoded)) return decoded;
  auto& bytes = std::get<std::vector<std::uint8_t>>(decoded);
  if (bytes.size() <= 386) return fmt::format("private key too short: {} bytes", bytes.size());
  const std::size_t declared = 387 + ((static_cast<std::size_t>(bytes[385]) << 8) | bytes[386]);
  if (bytes.size() < declared) {
    return fmt::format("private key shorter than declared destination: {} < {}", bytes.size(),
                       declared);
  }
  bytes.resize(declared);
  return decoded;
}

std::string i2p_b32_name(std::span<const std::uint8_t> destination) {
  std::string name = fenra::base::base32_encode(fenra::crypto::sha256(destination));
  std::erase(name, '=');
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

bool sam_reply_ok(const SamReply& reply) {
  const auto it = reply.find("RESULT");
  return it != reply.end() && it->second == "OK";
}

std::optional<std::string> sam_reply_value(const SamReply& reply, std::string_view key) {
  const auto it = reply.find(std::string(key));
  if (it == reply.end()) return std::nullopt;
  return it->second;
}

std::string short_hex(std::span<const std::uint8_t> hash) {
  return fenra::base::hex_encode(hash.first(std::min<std::size_t>(hash.size(), 8)));
}

SerialLineSettings::Parity parse_parity(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "even" || lower == "e") return SerialLineSettings::Parity::Even;
  if (lower == "odd" || lower == "o") return SerialLineSettings::Parity::Odd;
  return SerialLineSettings::Parity::None;
}

}  // namespace bravindle::interfaces
