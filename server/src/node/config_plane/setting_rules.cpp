/*
 * Checks configuration values against one table of rules and words the messages for those that do
 * not fit. A key is first matched to its rule; the rule's kind then selects both the test and the
 * phrase describing what was expected, so a new kind needs a case in each of the two switches. A
 * misfit carries the key, a shortened value, the expectation and an optional detail, from which
 * the refusal and stored-value texts are built. The table is constant and no other state is kept,
 * so calls may come in any order.
 */
#include "node/config_plane/setting_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "node/config_plane/config_plane.hpp"
#include "node/config_plane/mesh_config.hpp"
#include "node/conformance/conformance.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::node::config_plane {

namespace json = base::json;

namespace {

using K = SettingKind;
constexpr std::int64_t kU8 = 255;
constexpr std::int64_t kU32 = 4294967295;
// Also serves as the mark for "no upper limit": integer_range leaves the maximum out of its text
// when a rule uses it.
constexpr std::int64_t kI64 = std::numeric_limits<std::int64_t>::max();
// The most whole days whose seconds a signed 64-bit count still holds.
constexpr std::int64_t kMaxDays = kI64 / 86400;

// Every setting a part of the node reads. Exact keys, then the families (a prefix ending in '.').
constexpr std::array kRules{
    SettingRule{"mode", K::NonBlankText},
    SettingRule{"net.listen_addr", K::ListenAddress},
    SettingRule{"net.bootstrap_peers", K::PeerAddresses},
    SettingRule{"net.announce_ownership", K::Bool},
    SettingRule{"net.radio.enabled", K::Bool},
    SettingRule{"net.radio.serial_port", K::Text},
    SettingRule{"net.radio.frequency_hz", K::Integer, 1, kU32},
    SettingRule{"net.radio.bandwidth_hz", K::Integer, 1, kU32},
    SettingRule{"net.radio.spreading_factor", K::Integer, 1, kU8},
    SettingRule{"net.radio.coding_rate", K::Integer, 1, kU8},
    SettingRule{"net.radio.tx_power_dbm", K::Integer, 1, kU8},
    SettingRule{"transport.node", K::Bool},
    SettingRule{"transport.store_and_forward", K::Bool},
    SettingRule{"node.alias", K::Text},
    SettingRule{"node.conformance_profiles", K::ConformanceProfiles},
    SettingRule{"auth.admin_key_ids", K::TextList},
    SettingRule{"accord.pkcs11_modules", K::AbsolutePaths},
    SettingRule{"auth.oauth_callback_base_url", K::Text},
    SettingRule{"scorer.cadence_secs", K::Integer, 1, kI64},
    SettingRule{"scorer.window", K::Integer, 1, 10000},
    SettingRule{"scorer.sample_gate", K::Integer, 0, kU32},
    SettingRule{"scorer.target_n_eff", K::PositiveNumber},
    SettingRule{"replication.reconcile_secs", K::Integer, 1, kI64},
    SettingRule{"retention.cadence_secs", K::Integer, 1, kI64},
    SettingRule{"retention.max_age_days", K::Integer, 0, kU32},
    SettingRule{"retention.max_disk_gb", K::Integer, 0, kI64},
    SettingRule{"retention.audit_log_max_age_days", K::Integer, 0, kU32},
    SettingRule{"policy.withdraws_arbitrage.ratio_threshold", K::PositiveNumber},
    SettingRule{"policy.withdraws_arbitrage.window_days", K::Integer, 1, kMaxDays},
    SettingRule{"federation.canonical_read_urls", K::TextList},
    SettingRule{"mesh_config.baseline.", K::MeshBaseline, 0, 0, true},
};

// Limits the value's own bytes; the ellipsis is added on top, so a shortened text can reach 163
// bytes in UTF-8.
constexpr std::size_t kShownValueBytes = 160;

std::string shown_value(const ConfigValue& value) {
  std::string text = value.compact();
  if (text.size() <= kShownValueBytes) return text;
  // The byte at `cut` is the first one dropped. If a two-byte character occupies bytes 159 and
  // 160, byte 160 is a continuation, so the cut moves back to 159 and the whole character goes.
  std::size_t cut = kShownValueBytes;
  // Never in the middle of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\u2026";
}

// Writes the text as a JSON string, so quotes and control characters from a bad value appear
// escaped in the message.
std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

// Both ends are inclusive. The rule for scorer.window gives "an integer from 1 to 10000", and the
// one for scorer.cadence_secs gives "an integer, 1 or more".
std::string integer_range(std::int64_t min, std::int64_t max) {
  if (max == kI64) return "an integer, " + std::to_string(min) + " or more";
  return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string knob_names() {
  std::string out;
  for (const MeshConfigKnob& knob : mesh_config_knobs()) {
    if (!out.empty()) out += ", ";
    out += knob.key;
  }
  return out;
}

// Expects the rule that matched `key`, since the family case cuts the rule's prefix off the key
// without testing for it.
std::string expectation(const SettingRule& rule, std::string_view key) {
  switch (rule.kind) {
    case K::Bool:
      return "true or false";
    case K::Integer:
      return integer_range(rule.min, rule.max);
    case K::PositiveNumber:
      return "a number above 0";
    case K::Text:
      return "a string";
    case K::NonBlankText:
      return "a string that is not blank";
    case K::TextList:
      return "a list of strings";
    case K::AbsolutePaths:
      return "a list of absolute paths (e.g. [\"/usr/lib/x86_64-linux-gnu/libykcs11.so\"])";
    case K::ListenAddress:
      return "an IP address and port as one string, \"host:port\" with port 1 to 65534 (e.g. "
             "\"127.0.0.1:4242\" or \"[::1]:4242\"; the read API takes the next port)";
    case K::PeerAddresses:
      return "a list of \"host:port\" strings, each an IP address with port 1 to 65535 (e.g. "
             "[\"203.0.113.7:4242\"])";
    case K::ConformanceProfiles:
      return "a list of conformance profile tokens (VRP, VRC, VRS; or MCP, MCC, MCS)";
    case K::MeshBaseline: {
      const std::string_view knob = key.substr(rule.key.size());
      if (const auto index = mesh_config_key_index(knob)) {
        // The range comes from the knob table; the 0 and 0 in the family's rule are not used.
        const MeshConfigKnob& bounds = mesh_config_knobs()[*index];
        return integer_range(bounds.min, bounds.max);
      }
      return "a key naming a mesh-config knob (mesh_config.baseline. followed by one of " +
             knob_names() + ") holding an integer";
    }
  }
  return {};
}

// What is wrong with an address text, or none when it fits. The host must be an IP address: the
// listener and the dialer take no names.
std::optional<std::string> address_misfit(std::string_view text, unsigned min_port,
                                          unsigned max_port) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return "a bracketed IPv6 address is followed by :port";
    }
    // For "[::1]:4242" the bracket closes at position 4, so the host is the 3 characters from
    // position 1, "::1", and the port starts at position 6.
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // Splitting at the last colon turns a bare "::1:4242" into host "::1" and port "4242"; the
    // colon left in the host then shows that brackets are needed.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return quoted(text) + " has no :port";
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return "an IPv6 address goes in brackets";
  }
  unsigned long port = 0;
  // For an unsigned type from_chars accepts neither a sign nor leading blanks, so "+80" is no
  // number. The end pointer must reach the end of the text, which rules out "42x".
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec == std::errc::invalid_argument ||
      end != port_text.data() + port_text.size()) {
    return quoted(port_text) + " is not a port number";
  }
  // A number too large for the type still has all its digits consumed, so it passes the test above
  // and is reported here as out of range instead of as malformed.
  if (ec == std::errc::result_out_of_range || port < min_port || port > max_port) {
    return "port " + std::string(port_text) + " is outside " + std::to_string(min_port) + " to " +
           std::to_string(max_port);
  }
  unsigned char buffer[16];
  const std::string host_text(host);
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host_text.c_str(), buffer) != 1) {
    return quoted(host) + " is not an IP address";
  }
  return std::nullopt;
}

// An empty array passes, so the list kinds built on this accept an empty list.
bool all_strings(const json::Value& value) {
  return value.is_array() && std::all_of(value.as_array().begin(), value.as_array().end(),
                                         [](const json::Value& item) { return item.is_string(); });
}

// The kind's verdict: none when the value fits, else what is wrong ("" when the expectation
// says it all).
std::optional<std::string> misfit_of(const SettingRule& rule, std::string_view key,
                                     const ConfigValue& value) {
  using VK = ConfigValue::Kind;
  const json::Value as_json = value.to_json();
  switch (rule.kind) {
    case K::Bool:
      if (value.kind() == VK::Bool) return std::nullopt;
      return "";
    case K::Integer:
      // The kind is tested before the number is read, and a floating-point value does not fit even
      // when it is whole.
      if (value.kind() != VK::Integer) return "";
      if (value.integer() < rule.min || value.integer() > rule.max) return "out of range";
      return std::nullopt;
    case K::PositiveNumber: {
      // Integers and floats are both welcome. Any other kind becomes NaN, which fails the finite
      // test below together with infinities.
      const double number = value.kind() == VK::Integer ? static_cast<double>(value.integer())
                            : value.kind() == VK::Float ? value.real()
                                                        : std::nan("");
      if (std::isfinite(number) && number > 0) return std::nullopt;
      return "";
    }
    case K::Text:
      if (value.kind() == VK::String) return std::nullopt;
      return "";
    case K::NonBlankText:
      // The trimming serves only the test: the value itself is neither changed nor returned.
      if (value.kind() == VK::String && !base::trim_unicode_white(as_json.as_string()).empty()) {
        return std::nullopt;
      }
      return "";
    case K::TextList:
      if (all_strings(as_json)) return std::nullopt;
      return "";
    case K::AbsolutePaths:
      if (!all_strings(as_json)) return "";
      for (const json::Value& item : as_json.as_array()) {
        // The empty test must stay first, because front() on an empty string is undefined.
        if (item.as_string().empty() || item.as_string().front() != '/') {
          return quoted(item.as_string()) + " is not an absolute path";
        }
      }
      return std::nullopt;
    case K::ListenAddress:
      if (value.kind() != VK::String) return "";
      // The upper limit is one less than for peers because the read API listens on the next port:
      // 65534 leaves it 65535.
      return address_misfit(as_json.as_string(), 1, 65534);
    case K::PeerAddresses: {
      if (!all_strings(as_json)) return "";
      for (const json::Value& item : as_json.as_array()) {
        // The dialer reads each entry trimmed.
        if (auto wrong = address_misfit(base::trim_unicode_white(item.as_string()), 1, 65535)) {
          return wrong;
        }
      }
      return std::nullopt;
    }
    case K::ConformanceProfiles: {
      if (!all_strings(as_json)) return "";
      for (const json::Value& item : as_json.as_array()) {
        // Entries are compared trimmed and in ASCII upper case, so " vrp " counts as VRP, while
        // the message below quotes the entry as it was written.
        std::string token(base::trim_unicode_white(item.as_string()));
        for (char& c : token) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        bool known = false;
        for (const auto profile : {node::conformance::ConformanceProfile::VRP,
                                   node::conformance::ConformanceProfile::VRC,
                                   node::conformance::ConformanceProfile::VRS}) {
          // Either of a profile's two tokens will do.
          known = known || token == node::conformance::profile_token(profile) ||
                  token == node::conformance::peering_token(profile);
        }
        if (!known) return quoted(item.as_string()) + " is not a profile token";
      }
      return std::nullopt;
    }
    case K::MeshBaseline: {
      const auto index = mesh_config_key_index(key.substr(rule.key.size()));
      // An unknown knob is reported before the value's type is looked at, since without the knob
      // there are no bounds to apply.
      if (!index) return "no such knob";
      if (value.kind() != VK::Integer) return "";
      if (!mesh_config_value_in_bounds(*index, value.integer())) return "out of range";
      return std::nullopt;
    }
  }
  return "";
}

}  // namespace

std::span<const SettingRule> setting_rules() { return kRules; }

// The first match wins. An exact rule needs the whole key, so "scorer.window.x" does not match
// "scorer.window"; a family rule takes whatever starts with its prefix. The pointer refers to the
// constant table and stays valid for the life of the program.
const SettingRule* setting_rule(std::string_view key) {
  for (const SettingRule& rule : kRules) {
    if (rule.prefix ? key.starts_with(rule.key) : key == rule.key) return &rule;
  }
  return nullptr;
}

// None means that no rule covers the key, not that any value was checked.
std::optional<std::string> setting_expectation(std::string_view key) {
  const SettingRule* rule = setting_rule(key);
  if (rule == nullptr) return std::nullopt;
  return expectation(*rule, key);
}

// None covers three cases: the value fits, it is null, or the key has no rule. A caller that must
// refuse unknown keys therefore has to ask setting_rule as well.
std::optional<SettingMisfit> setting_misfit(std::string_view key, const ConfigValue& value) {
  if (value.is_null()) return std::nullopt;
  const SettingRule* rule = setting_rule(key);
  if (rule == nullptr) return std::nullopt;
  std::optional<std::string> wrong = misfit_of(*rule, key, value);
  if (!wrong) return std::nullopt;
  return SettingMisfit{std::string(key), shown_value(value), expectation(*rule, key),
                       std::move(*wrong)};
}

// A value of 0 for scorer.window reads "config scorer.window = 0 refused: expected an integer from
// 1 to 10000", followed by a dash and "out of range". With an empty detail the dash is dropped
// too.
std::string refusal_text(const SettingMisfit& misfit) {
  std::string out =
      "config " + misfit.key + " = " + misfit.value + " refused: expected " + misfit.expected;
  if (!misfit.detail.empty()) out += " \u2014 " + misfit.detail;
  return out;
}

// Words the same misfit for a value that is already stored, and ends with the command that
// replaces it, filled in with the key and `home`.
std::string stored_misfit_text(const SettingMisfit& misfit, std::string_view home) {
  std::string out = "config " + misfit.key + " = " + misfit.value +
                    " as stored cannot be used: expected " + misfit.expected;
  if (!misfit.detail.empty()) out += " \u2014 " + misfit.detail;
  out += "; the node does not start on it (write a good value with `fenra-server config set " +
         misfit.key + " <json-value> --home " + std::string(home) + "`)";
  return out;
}

// Turns a misfit into a NodeError with the refusal text, so calling this before a write keeps the
// bad value out. Null and keys without a rule pass, as in setting_misfit.
void require_setting_fits(std::string_view key, const ConfigValue& value) {
  if (auto misfit = setting_misfit(key, value)) throw NodeError(refusal_text(*misfit));
}

}  // namespace fenra::server::node::config_plane
