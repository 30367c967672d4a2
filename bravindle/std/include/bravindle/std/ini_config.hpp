#pragma once

// The node's configuration file in its INI layout: a `[reticulum]` section of node settings, a
// `[logging]` section and an `[interfaces]` section whose `[[name]]` subsections are the
// interfaces and whose `[[[name]]]` subsections are the radio ports of the interface above.
//
// The reader is a pure function of the text: it opens no file and reads no clock. Its only side
// effect is log events (target "bravindle_std::ini_config"). It is forgiving by design: only a
// line that is neither a header nor a key line, and a header nested four deep or more, fail the
// file; every other flaw is logged or ignored and leaves the field as the key tables say.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bravindle/core/result.hpp"
#include "bravindle/std/interface_config.hpp"

namespace bravindle::interfaces {

// What the file sets, starting from the defaults below. The node settings the driver takes are
// copied from here by whoever builds the node.
struct IniConfig {
  std::string instance_name = "default";
  bool enable_transport = true;
  bool use_implicit_proof = true;
  bool share_instance = false;
  bool respond_to_probes = false;
  bool remote_management_enabled = false;
  bool path_entries_dump = false;
  bool discover_interfaces = true;
  std::optional<std::string> shared_instance_type;  // "tcp" or "unix"
  std::optional<std::string> shared_instance_socket;
  std::optional<std::uint16_t> shared_instance_port;
  std::optional<std::uint16_t> instance_control_port;
  std::optional<std::string> storage_path;
  std::optional<std::string> network_identity;
  std::optional<std::string> storage_profile;  // "desktop" or "compact"
  std::vector<std::string> remote_management_allowed;
  std::uint64_t flush_interval_secs = 3600;
  std::optional<std::uint64_t> keepalive_interval;
  std::uint64_t autoconnect_discovered_interfaces = 0;
  // Counts: set only to a number above zero.
  std::optional<std::uint64_t> max_links;
  std::optional<std::uint64_t> path_table_cap;
  std::optional<std::uint64_t> reverse_table_cap;
  std::optional<std::uint64_t> link_table_cap;
  std::optional<std::uint64_t> announce_table_cap;
  std::optional<std::uint64_t> destination_cap;
  std::optional<std::uint8_t> loglevel;
  // No key sets these.
  std::uint64_t control_channel_capacity = 256;
  std::uint64_t data_channel_capacity = 128;
  std::uint64_t discovery_job_interval_secs = 60;
  // By subsection name; every record's `name` is its key.
  std::map<std::string, InterfaceConfig> interfaces;

  bool operator==(const IniConfig&) const = default;
};

// The whole file's text -> its settings, or the one message of the line that failed it
// (without the file's name, which the caller adds).
Result<IniConfig, std::string> parse_ini_config(std::string_view text);

// True exactly for "1", "on", "yes" and "true", trimmed, in any ASCII letter case.
bool parse_config_bool(std::string_view value);
// A trimmed decimal above zero that fits 64 bits, with an optional "+"; else none.
std::optional<std::uint64_t> parse_positive_count(std::string_view value);
// Split at commas, each piece trimmed, empty pieces dropped, order kept.
std::vector<std::string> parse_comma_list(std::string_view value);

// A discoverable interface with no mode of its own gets "access_point" (radio types) or
// "gateway" (all others), logged at INFO. Applying it twice changes nothing more.
void apply_discovery_mode_defaults(std::map<std::string, InterfaceConfig>& interfaces);

}  // namespace bravindle::interfaces
