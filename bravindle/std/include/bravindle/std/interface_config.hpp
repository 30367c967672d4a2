#pragma once

// One interface section of a node's configuration, as the configuration readers hand it over.
// Only `type` is required; `name`, `enabled`, `outgoing` and `subinterfaces` always hold a
// value; every other key is absent unless written. The interface builders interpret the values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::base::json {
class Object;
}

namespace bravindle::interfaces {

// One virtual port of an RNodeMultiInterface section.
struct SubinterfaceConfig {
  std::string name;
  bool enabled = true;
  bool outgoing = true;
  std::optional<std::uint8_t> vport;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::int8_t> tx_power;
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;

  bool operator==(const SubinterfaceConfig&) const = default;
};

struct InterfaceConfig {
  std::string name;
  std::string type;
  bool enabled = true;
  std::optional<std::string> mode;  // also written `interface_mode`
  std::optional<bool> transit;
  bool outgoing = true;
  std::optional<std::uint64_t> bitrate;
  std::optional<bool> discoverable;
  std::optional<bool> bootstrap_only;
  std::optional<std::string> discovery_name;
  std::optional<std::string> reachable_on;
  std::optional<bool> discovery_encrypt;
  std::optional<bool> publish_ifac;
  std::optional<std::uint64_t> announce_interval;
  std::optional<std::uint64_t> discovery_announce_interval_secs;
  std::optional<std::string> device;
  std::optional<bool> prefer_ipv6;
  std::optional<std::string> listen_ip;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::string> target_host;
  std::optional<std::uint16_t> target_port;
  std::optional<std::string> forward_ip;
  std::optional<std::uint16_t> forward_port;
  std::optional<std::string> port;
  std::optional<std::uint32_t> speed;
  std::optional<std::uint8_t> databits;
  std::optional<std::string> parity;
  std::optional<std::uint8_t> stopbits;
  std::optional<std::string> command;
  std::optional<double> respawn_delay;
  std::optional<std::uint32_t> preamble;
  std::optional<std::uint32_t> txtail;
  std::optional<std::uint32_t> persistence;
  std::optional<std::uint32_t> slottime;
  std::optional<std::uint32_t> id_interval;
  std::optional<std::string> id_callsign;
  std::optional<std::string> callsign;
  std::optional<std::uint8_t> ssid;
  std::optional<std::vector<std::string>> peers;
  std::optional<bool> connectable;
  std::optional<std::size_t> buffer_size;
  std::optional<std::uint64_t> reconnect_interval_secs;
  std::optional<std::uint64_t> max_reconnect_tries;
  std::optional<std::string> group_id;
  std::optional<std::string> discovery_scope;
  std::optional<std::uint16_t> discovery_port;
  std::optional<std::uint16_t> data_port;
  std::optional<std::string> devices;
  std::optional<std::string> ignored_devices;
  std::optional<bool> multicast_loopback;
  std::optional<std::string> multicast_address_type;
  std::optional<std::uint32_t> announce_rate_target;
  std::optional<std::uint32_t> announce_rate_penalty;
  std::optional<std::uint32_t> announce_rate_grace;
  std::optional<float> announce_cap;
  std::optional<bool> ingress_control;
  std::optional<bool> egress_control;
  std::optional<std::string> networkname;
  std::optional<std::string> passphrase;
  std::optional<std::size_t> ifac_size;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::int8_t> tx_power;
  std::optional<std::uint16_t> preamble_symbols;
  std::optional<bool> flow_control;
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;
  std::optional<bool> csma_enabled;
  std::optional<bool> test_drop_direct_ingress;
  std::vector<SubinterfaceConfig> subinterfaces;
  std::optional<std::size_t> max_connections;
  std::optional<std::int16_t> min_rssi;
  std::optional<double> discovery_interval;
  std::optional<bool> enable_central;
  std::optional<bool> enable_peripheral;
  std::optional<std::vector<std::string>> initiate_only;
  std::optional<std::vector<std::string>> accept_only;

  bool operator==(const InterfaceConfig&) const = default;
};

// A section the readers refuse: "missing field `type`", "duplicate field `mode`", or a value of
// the wrong kind or width ("invalid type: string \"x\", expected u16", "invalid value: integer
// `300`, expected u8"), prefixed by nothing: the reader adds the position.
class InterfaceConfigError : public fenra::base::Error {
 public:
  using Error::Error;
};

// Reads one section from the format-neutral tree the TOML and INI readers build (members in file
// order, a repeated key kept as a second member). Unknown keys are ignored.
InterfaceConfig read_interface_config(const fenra::base::json::Object& section);

}  // namespace bravindle::interfaces
