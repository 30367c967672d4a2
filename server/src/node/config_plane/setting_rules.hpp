#pragma once

// What each setting the node reads may hold: its type and range, in one table that every writer
// of the configuration plane and the boot consult. A write whose value does not fit is refused
// before anything is signed; a boot that finds a stored value that does not fit stops. Keys the
// table does not name hold any JSON value; so do the per-peer sidebands kept under
// "federation.peer_sideband.", which only their own route writes and whose reader takes an
// undecodable one for none.
//
// Threads: any; the table is constant.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenra::server::node::config_plane {

class ConfigValue;

enum class SettingKind : std::uint8_t {
  Bool,
  Integer,           // an integer from `min` to `max`
  PositiveNumber,    // an integer or a float, finite and above 0
  Text,              // any string, the empty one too
  NonBlankText,      // a string with something left once white space is trimmed
  TextList,          // an array of strings (for federation.canonical_read_urls the reader
                     // itself reports each entry that is no "key_id=url" as refused)
  AbsolutePaths,     // an array of absolute file paths
  ListenAddress,     // "ip:port", port 1 to 65534 (the read API takes the next port)
  PeerAddresses,     // an array of "ip:port" strings, ports 1 to 65535
  ConformanceProfiles,  // an array of profile tokens
  MeshBaseline,         // an integer within the bounds of the knob the key names
};

struct SettingRule {
  std::string_view key;  // the key, or with `prefix` the beginning shared by a family of keys
  SettingKind kind;
  std::int64_t min = 0;
  std::int64_t max = 0;
  bool prefix = false;
};

// The whole table, exact keys first, then the key families.
std::span<const SettingRule> setting_rules();
// The rule of `key`: its exact row, else the family it begins with; none for other keys.
const SettingRule* setting_rule(std::string_view key);
// What a value of `key` must be, as the refusals say it; none for a key without a rule.
std::optional<std::string> setting_expectation(std::string_view key);

// Why `value` cannot be kept under `key`: the key, the value and what is expected. None when it
// fits, when it is null (null ends a key) or when no rule names the key.
struct SettingMisfit {
  std::string key;
  std::string value;     // compact JSON, shortened when long
  std::string expected;
  std::string detail;    // what in the value is wrong, when more can be said; may be empty
};
std::optional<SettingMisfit> setting_misfit(std::string_view key, const ConfigValue& value);

// "config {key} = {value} refused: expected {expected}" and " — {detail}" when there is one.
std::string refusal_text(const SettingMisfit& misfit);
// The same value found stored, at a start: names the key, the value and the expectation, and
// the command that writes a good value into `home`.
std::string stored_misfit_text(const SettingMisfit& misfit, std::string_view home);

// Throws NodeError with refusal_text when `value` does not fit `key`.
void require_setting_fits(std::string_view key, const ConfigValue& value);

}  // namespace fenra::server::node::config_plane
