/*
 * Holds the groundwork of the automatic interface: it picks usable NICs, derives the multicast
 * address, builds and reads discovery datagrams, names peers and drops repeated frames. The group
 * id goes through SHA-256 into the multicast address and the discovery token, so nodes with equal
 * settings find each other without an earlier exchange. The system's address list is gathered by
 * one function and judged by another, which takes the list and the index lookup as arguments. Only
 * the duplicate filter keeps state between calls; the rest work from their arguments or ask the
 * system afresh.
 */
#include "bravindle/std/auto_interface.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle::interfaces {

namespace {

namespace flog = fenra::base::log;

constexpr std::string_view kNicTarget = "bravindle_std::interfaces::auto_interface";

// Only a view is returned, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string address_text(const SystemAddress& entry) {
  if (entry.ipv6) return ipv6_text(entry.bytes);
  // An IPv4 address fills the first four bytes only; the rest of the array has no meaning then.
  return fmt::format("{}.{}.{}.{}", entry.bytes[0], entry.bytes[1], entry.bytes[2], entry.bytes[3]);
}

bool is_loopback(const SystemAddress& entry) {
  if (!entry.ipv6) return entry.bytes[0] == 127;
  return std::all_of(entry.bytes.begin(), entry.bytes.end() - 1,
                     [](std::uint8_t b) { return b == 0; }) &&
         entry.bytes[15] == 1;
}

bool is_link_local_v6(const SystemAddress& entry) {
  // Tests for fe80::/10. The mask keeps the top two bits of the second byte, so fe80 to febf match
  // (0xbf & 0xc0 is 0x80) and fec0 does not.
  return entry.ipv6 && entry.bytes[0] == 0xfe && (entry.bytes[1] & 0xc0) == 0x80;
}

// Split at every comma, each piece trimmed of Unicode white space; empty pieces stay (and match
// no NIC name).
std::vector<std::string> name_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = std::string_view(text).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    out.emplace_back(fenra::base::trim_unicode_white(piece));
    // The piece is stored before this check, so the text after the last comma is kept: "eth0,
    // wlan0" gives two names, "eth0," gives "eth0" and an empty one, and an empty text gives one
    // empty piece.
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const char* debug_name(MulticastAddressType type) noexcept {
  return type == MulticastAddressType::Permanent ? "Permanent" : "Temporary";
}

char multicast_scope_digit(std::string_view scope) {
  std::string lower(scope);
  // Lowers ASCII letters by hand, so the result does not depend on the process locale.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (lower == "link") return '2';
  if (lower == "admin") return '4';
  if (lower == "site") return '5';
  if (lower == "organisation") return '8';
  if (lower == "global") return 'e';
  // An unknown scope word is no error: it falls back to the link digit.
  return '2';
}

Ipv6Bytes derive_multicast_address(std::span<const std::uint8_t> group_id, std::string_view scope,
                                   bool permanent) {
  // Nodes meet only if group id, scope and permanence all agree, since each of them changes the
  // address. With a permanent address and scope "link" the text starts "ff02:0", and six hash
  // groups complete the eight.
  const auto h = fenra::crypto::sha256(group_id);
  std::string text = fmt::format("ff{}{}:0", permanent ? '0' : '1', multicast_scope_digit(scope));
  for (std::size_t k = 0; k < 6; ++k) {
    // Each pass joins two hash bytes into one group, from h[2] and h[3] up to h[12] and h[13]; the
    // other bytes play no part. The width of two is only a minimum: 0x0005 becomes "05" and 0x1a2b
    // stays "1a2b", and inet_pton takes both.
    text += fmt::format(":{:02x}", (h[2 + 2 * k] << 8) | h[3 + 2 * k]);
  }
  Ipv6Bytes out{};
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1) {
    throw std::system_error(
        std::make_error_code(std::errc::invalid_argument),
        fmt::format("derive_multicast_address produced invalid IPv6: {}", text));
  }
  return out;
}

// This text is hashed into discovery tokens, so a change of spelling, even to another valid form
// of the same address, would change the tokens.
std::string ipv6_text(const Ipv6Bytes& address) {
  // The eight groups; the longest run of two or more zero groups (the first of equal runs)
  // becomes "::".
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (address[2 * i] << 8) | address[2 * i + 1];
  // Index 8 stands for "no run", since the loops below stop at 7.
  std::size_t best_at = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0" instead of being shortened.
  if (best_len < 2) best_at = 8;
  std::string out;
  for (std::size_t i = 0; i < 8;) {
    if (i == best_at) {
      out += "::";
      i += best_len;
      continue;
    }
    // After "::" no further colon may follow. For fe80::1 the run starts at group 1 with length 6:
    // "fe80", then "::", then "1" straight after it. Eight zero groups give just "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
    ++i;
  }
  return out;
}

DiscoveryToken discovery_token(std::span<const std::uint8_t> group_id,
                               std::string_view address_text) {
  // The group id and the address text are hashed back to back with nothing between them. The
  // receiver repeats this with the address a datagram came from, so a token fits one group and one
  // sender address.
  std::vector<std::uint8_t> input(group_id.begin(), group_id.end());
  const auto text = bytes_of(address_text);
  input.insert(input.end(), text.begin(), text.end());
  return fenra::crypto::sha256(input);
}

std::array<std::uint8_t, kDiscoveryAnnouncementSize> discovery_announcement(
    const DiscoveryToken& token, const AutoInstanceId& instance_id, std::uint16_t data_port) {
  std::array<std::uint8_t, kDiscoveryAnnouncementSize> out{};
  // The layout is fixed by offset: token in bytes 0 to 31, instance id in 32 to 39, data port in
  // 40 and 41. read_discovery_datagram uses the same offsets, so both must change together.
  std::copy(token.begin(), token.end(), out.begin());
  std::copy(instance_id.begin(), instance_id.end(), out.begin() + 32);
  // High byte first, whatever the host's byte order: port 4660 (0x1234) is sent as 0x12, 0x34.
  out[40] = static_cast<std::uint8_t>(data_port >> 8);
  out[41] = static_cast<std::uint8_t>(data_port & 0xff);
  return out;
}

std::optional<DiscoveryDatagram> read_discovery_datagram(std::span<const std::uint8_t> datagram) {
  // The unconditional copy of 32 token bytes below relies on this minimum.
  if (datagram.size() < kDiscoveryMinimumSize) return std::nullopt;
  DiscoveryDatagram out;
  std::copy_n(datagram.begin(), 32, out.token.begin());
  // The later fields are optional. A datagram of 41 bytes yields an instance id but no port, since
  // half a port is not read; bytes past 42 are ignored.
  if (datagram.size() >= 40) {
    AutoInstanceId id{};
    std::copy_n(datagram.begin() + 32, 8, id.begin());
    out.instance_id = id;
  }
  if (datagram.size() >= 42) {
    out.data_port = static_cast<std::uint16_t>((datagram[40] << 8) | datagram[41]);
  }
  return out;
}

std::string discovery_byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += ']';
  return out;
}

std::optional<std::string> auto_group_tag(std::span<const std::uint8_t> group_id) {
  constexpr std::string_view kDefault = "reticulum";
  // The four-iterator form also compares lengths, so a group id that merely starts with the
  // default name still gets a tag.
  if (std::equal(group_id.begin(), group_id.end(), kDefault.begin(), kDefault.end())) {
    return std::nullopt;
  }
  const auto h = fenra::crypto::sha256(group_id);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", h[0], h[1], h[2], h[3]);
}

std::string auto_peer_name(std::string_view nic, const Ipv6Bytes& peer, std::uint16_t peer_port,
                           std::uint16_t own_port, const std::optional<std::string>& group_tag) {
  std::string name =
      fmt::format("auto/{}/{:02x}{:02x}{:02x}{:02x}", nic, peer[12], peer[13], peer[14], peer[15]);
  // The port and the group tag appear only where they differ from the usual. A peer ending in
  // bytes 01 02 03 04 on eth0 with our own port is "auto/eth0/01020304"; with port 5000 instead,
  // ":5000" follows.
  if (peer_port != own_port) name += fmt::format(":{}", peer_port);
  if (group_tag) name += "#" + *group_tag;
  return name;
}

std::vector<AutoNic> select_link_local_nics(
    const std::vector<SystemAddress>& entries, const AutoInterfaceSettings& settings,
    const std::function<std::uint32_t(std::string_view)>& index_of) {
  // An absent list and a list that names nothing are different cases, hence the optionals.
  std::optional<std::vector<std::string>> devices;
  std::optional<std::vector<std::string>> ignored;
  if (settings.devices) devices = name_list(*settings.devices);
  if (settings.ignored_devices) ignored = name_list(*settings.ignored_devices);
  // Holds the NICs already tried, so a NIC with several link-local addresses is represented by the
  // first one in the list.
  std::set<std::string> taken;
  std::vector<AutoNic> out;
  for (const auto& entry : entries) {
    const std::string text = address_text(entry);
    const bool loopback = is_loopback(entry);
    flog::trace(kNicTarget, fmt::format("AutoInterface: evaluating iface '{}' addr={} loopback={}",
                                        entry.nic, text, loopback));
    if (loopback) {
      flog::trace(kNicTarget, fmt::format("AutoInterface: '{}' skipped (loopback)", entry.nic));
      continue;
    }
    if (!is_link_local_v6(entry)) {
      flog::trace(kNicTarget, fmt::format("AutoInterface: '{}' skipped (not link-local v6: {})",
                                          entry.nic, text));
      continue;
    }
    // Before the lists: such a NIC cannot be brought in through `devices`.
    const std::string_view name = entry.nic;
    if (name.starts_with("docker") || name.starts_with("veth") || name.starts_with("br-")) {
      flog::trace(kNicTarget,
                  fmt::format("AutoInterface: '{}' skipped (default-ignored prefix)", entry.nic));
      continue;
    }
    // Without a device list every NIC passes; with one, only the named NICs do. A NIC on both
    // lists is dropped, because the ignored list is asked afterwards.
    if (devices && !listed(*devices, entry.nic)) continue;
    if (ignored && listed(*ignored, entry.nic)) continue;
    // Taken from here on, also when the index lookup fails: one try per NIC and enumeration.
    if (!taken.insert(entry.nic).second) continue;
    // The lookup may need a C string, which would end at an embedded NUL and could name another
    // NIC. Such a name is treated like a failed lookup, index 0, which if_nametoindex never gives
    // for a real interface.
    const std::uint32_t index = entry.nic.find('\0') == std::string::npos ? index_of(entry.nic) : 0;
    if (index == 0) {
      flog::warn(kNicTarget,
                 fmt::format("Could not get interface index for {}, skipping", entry.nic));
      continue;
    }
    out.push_back({entry.nic, entry.bytes, index});
  }
  return out;
}

std::vector<AutoNic> enumerate_link_local_nics(const AutoInterfaceSettings& settings) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    flog::warn(kNicTarget, fmt::format("Failed to enumerate network interfaces: {}",
                                       std::error_code(errno, std::system_category()).message()));
    return {};
  }
  // Names and addresses are copied out of the system's list, because it is freed before the
  // selection runs.
  std::vector<SystemAddress> entries;
  std::size_t listed_entries = 0;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Counted before any filter, so the debug line shows what the system reported, including
    // entries without an IP address.
    ++listed_entries;
    // getifaddrs gives a null address for an interface that has none.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    SystemAddress entry;
    entry.nic = it->ifa_name;
    if (it->ifa_addr->sa_family == AF_INET6) {
      entry.ipv6 = true;
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::memcpy(entry.bytes.data(), &a->sin6_addr, 16);
    } else if (it->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::memcpy(entry.bytes.data(), &a->sin_addr, 4);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    entries.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  flog::debug(kNicTarget, fmt::format("AutoInterface: {} address entries", listed_entries));
  return select_link_local_nics(entries, settings, [](std::string_view name) {
    // The string_view need not end in a NUL, so a string is built for the C call.
    return static_cast<std::uint32_t>(::if_nametoindex(std::string(name).c_str()));
  });
}

bool AutoDuplicateFilter::seen_recently(std::span<const std::uint8_t> frame,
                                        std::chrono::steady_clock::time_point now) {
  // Digests are compared and stored rather than frames, so an entry has the same size however long
  // the frame is.
  const auto digest = fenra::crypto::sha256(frame);
  for (const auto& entry : ring_) {
    // A clock reading before the entry's instant counts as no time elapsed.
    const auto elapsed = now > entry.at ? now - entry.at : std::chrono::nanoseconds(0);
    // A repeat does not renew the entry: the window runs from the first sighting, and once it is
    // over the same frame passes again and is recorded anew.
    if (entry.digest == digest && elapsed < kWindow) return true;
  }
  // The oldest entry makes room, so the ring never grows past its capacity. Under heavy traffic an
  // entry can leave before its window is over.
  if (ring_.size() == kCapacity) ring_.pop_front();
  ring_.push_back({now, digest});
  return false;
}

}  // namespace bravindle::interfaces
