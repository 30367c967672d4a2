#pragma once

// The automatic interface's link side and discovery words: the IPv6 multicast group its nodes
// share, the token that proves membership of the group, the discovery announcement each NIC
// sends and its reader, the names of discovered peers, the link-local NICs a section may use and
// the per-interface duplicate filter. All pure except the NIC enumeration, which asks the
// operating system; none keeps state beyond the filter the caller owns.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bravindle::interfaces {

using Ipv6Bytes = std::array<std::uint8_t, 16>;
using DiscoveryToken = std::array<std::uint8_t, 32>;
using AutoInstanceId = std::array<std::uint8_t, 8>;

inline constexpr std::size_t kDiscoveryAnnouncementSize = 42;
inline constexpr std::size_t kDiscoveryMinimumSize = 32;  // a bare token

// How long a peer may stay silent before the orchestrator drops it, and how often that is
// judged. Hosts run the defaults; a test shortens them to see a peer go.
struct AutoPeerTiming {
  std::chrono::milliseconds peer_timeout{22'000};
  std::chrono::milliseconds upkeep_period{4'000};
};

// The kind of multicast group address an AutoInterface joins; interface sections write it as
// "temporary" or "permanent", logs show the variant names.
enum class MulticastAddressType : std::uint8_t { Temporary, Permanent };
const char* debug_name(MulticastAddressType type) noexcept;

// An AutoInterface section's settings as its orchestrator holds them.
struct AutoInterfaceSettings {
  std::vector<std::uint8_t> group_id;  // the factory's default is the text "reticulum"
  std::string discovery_scope = "link";
  std::optional<std::string> devices;          // comma-separated NIC names that alone may be used
  std::optional<std::string> ignored_devices;  // comma-separated NIC names never used
  std::uint16_t discovery_port = 29716;
  std::uint16_t data_port = 42671;
  bool multicast_loopback = true;
  MulticastAddressType address_type = MulticastAddressType::Temporary;
  AutoPeerTiming timing;
};

// The scope digit of a multicast address: "link" 2, "admin" 4, "site" 5, "organisation" 8,
// "global" e, compared after lower-casing only (no trimming); anything else 2.
char multicast_scope_digit(std::string_view scope);

// "ff" + type digit (0 permanent, 1 temporary) + scope digit + ":0:" + the six big-endian words
// at bytes 2..13 of SHA-256(group id), lower-case hexadecimal of at least two digits, parsed as
// an IPv6 address. Throws std::system_error (invalid argument) with "derive_multicast_address
// produced invalid IPv6: {}" should the text not parse; a text built this way always does.
Ipv6Bytes derive_multicast_address(std::span<const std::uint8_t> group_id, std::string_view scope,
                                   bool permanent);

// The standard text form of an IPv6 address (lower case, no leading zeros, the longest run of
// two or more zero groups as "::", no zone).
std::string ipv6_text(const Ipv6Bytes& address);

// SHA-256 over the group id immediately followed by the address text's bytes.
DiscoveryToken discovery_token(std::span<const std::uint8_t> group_id,
                               std::string_view address_text);

// The 42-byte announcement: token, instance id, data port big-endian.
std::array<std::uint8_t, kDiscoveryAnnouncementSize> discovery_announcement(
    const DiscoveryToken& token, const AutoInstanceId& instance_id, std::uint16_t data_port);

// A received announcement: the token, the instance id when at least 40 bytes came, the data port
// when at least 42 did. Bytes past 42 are ignored.
struct DiscoveryDatagram {
  DiscoveryToken token{};
  std::optional<AutoInstanceId> instance_id;
  std::optional<std::uint16_t> data_port;

  bool operator==(const DiscoveryDatagram&) const = default;
};

// None for fewer than 32 bytes.
std::optional<DiscoveryDatagram> read_discovery_datagram(std::span<const std::uint8_t> datagram);

// Bytes as "[0a, ff, 01]": the form the discovery log lines write byte lists in.
std::string discovery_byte_list(std::span<const std::uint8_t> bytes);

// None for the default group id "reticulum", else the lower-case hexadecimal of the first 4
// bytes of SHA-256(group id).
std::optional<std::string> auto_group_tag(std::span<const std::uint8_t> group_id);

// "auto/{nic}/{peer id}", ":{port}" appended when the peer's data port is not ours, "#{tag}"
// appended with a group tag. The peer id is the hexadecimal of address bytes 12..15.
std::string auto_peer_name(std::string_view nic, const Ipv6Bytes& peer, std::uint16_t peer_port,
                           std::uint16_t own_port, const std::optional<std::string>& group_tag);

// One usable NIC: its name, first link-local IPv6 address and interface index (never 0).
struct AutoNic {
  std::string name;
  Ipv6Bytes address{};
  std::uint32_t index = 0;

  bool operator==(const AutoNic&) const = default;
};

// One address entry as the operating system lists it: IPv4 addresses fill the first 4 bytes.
struct SystemAddress {
  std::string nic;
  bool ipv6 = false;
  Ipv6Bytes bytes{};
};

// The filter of the NIC enumeration over the system's entries, in their order: loopback, IPv4,
// non-link-local IPv6 and the docker/veth/br- names are skipped before the `devices` and
// `ignored_devices` lists apply; each name is taken once (from the first entry that passes the
// lists), and a name whose `index_of` answers 0 is left out with a warning.
std::vector<AutoNic> select_link_local_nics(
    const std::vector<SystemAddress>& entries, const AutoInterfaceSettings& settings,
    const std::function<std::uint32_t(std::string_view)>& index_of);

// The same over the host's NICs; an enumeration failure is logged and gives an empty list.
std::vector<AutoNic> enumerate_link_local_nics(const AutoInterfaceSettings& settings);

// Drops the copies of a frame that arrive once per NIC: a ring of the last 48 frame digests
// with their arrival instants; a frame whose digest is in the ring and younger than 0.75 s is a
// duplicate. Owned by one interface's task.
class AutoDuplicateFilter {
 public:
  static constexpr std::size_t kCapacity = 48;
  static constexpr std::chrono::nanoseconds kWindow{750'000'000};

  // True for a duplicate (the ring is left as it was); false for a new frame, which is recorded.
  bool seen_recently(std::span<const std::uint8_t> frame,
                     std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::array<std::uint8_t, 32> digest;
  };
  std::deque<Entry> ring_;
};

}  // namespace bravindle::interfaces
