// The settings table: which values each setting the node reads may hold, the texts a refusal
// and a start that finds a stored misfit give, and the start's listen-address step.

#include "node/config_plane/setting_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/tests/refusal_of.hpp"
#include "node/config_plane/boot_config.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/server/config.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::node::config_plane {
namespace {

// The tests hand the setting rules JSON texts, parsed here into configuration values. One table
// goes through setting_misfit, which answers nothing for a value that fits and the key, value and
// expectation for one that does not. The later tests check how a misfit is worded where it
// surfaces: as a refusal by require_setting_fits, and as a stop of the start by
// check_stored_settings and apply_listen_addr, the latter also moving a good stored address into
// the server configuration. The last test checks the line that announces the listen address and
// the port after it.
ConfigValue value_of(const std::string& json) { return ConfigValue::read(base::json::parse(json)); }

using base::test::refusal_of;

// A row holds a key, a value as JSON text and whether it fits. The JSON type counts as much as the
// number: 600.0 and "600" are both refused for scorer.window although 600 lies within 1 to 10000.
TEST(SettingRules, EachKindTakesItsTypeAndRangeAndNothingElse) {
  struct Case {
    const char* key;
    const char* json;
    bool fits;
  };
  // Several limits come in pairs, the last value that fits and the first that does not. For
  // window_days the limit is on the seconds: 106751991167300 days times 86400 is
  // 9223372036854720000, which a signed 64-bit integer holds, and one more day gives
  // 9223372036854806400, above its maximum of 9223372036854775807. A listen port ends at 65534
  // because the port after it must exist too, while a bootstrap peer may be on 65535.
  const std::vector<Case> cases = {
      // Booleans.
      {"net.announce_ownership", "true", true},
      {"transport.node", "false", true},
      {"net.radio.enabled", "1", false},
      {"transport.store_and_forward", "\"true\"", false},
      // Integers: bounds inclusive, floats and texts never taken.
      {"scorer.window", "1", true},
      {"scorer.window", "10000", true},
      {"scorer.window", "0", false},
      {"scorer.window", "10001", false},
      {"scorer.window", "600.0", false},
      {"scorer.window", "\"600\"", false},
      {"scorer.sample_gate", "0", true},
      {"scorer.sample_gate", "4294967295", true},
      {"scorer.sample_gate", "4294967296", false},
      {"scorer.sample_gate", "-1", false},
      {"net.radio.tx_power_dbm", "255", true},
      {"net.radio.tx_power_dbm", "256", false},
      {"net.radio.frequency_hz", "0", false},
      {"retention.max_disk_gb", "0", true},
      {"retention.max_disk_gb", "-1", false},
      {"retention.cadence_secs", "9223372036854775807", true},
      {"retention.cadence_secs", "9223372036854775808", false},  // reads as a float
      {"replication.reconcile_secs", "0", false},
      {"policy.withdraws_arbitrage.window_days", "30", true},
      {"policy.withdraws_arbitrage.window_days", "2.5", false},
      {"policy.withdraws_arbitrage.window_days", "106751991167300", true},
      {"policy.withdraws_arbitrage.window_days", "106751991167301", false},  // its seconds overflow
      // Positive numbers: an integer or a float above 0.
      {"scorer.target_n_eff", "12", true},
      {"scorer.target_n_eff", "0.5", true},
      {"scorer.target_n_eff", "0", false},
      {"scorer.target_n_eff", "-2.0", false},
      {"policy.withdraws_arbitrage.ratio_threshold", "\"5\"", false},
      // Texts.
      {"node.alias", "\"\"", true},
      {"node.alias", "7", false},
      {"auth.oauth_callback_base_url", "\"https://node.example\"", true},
      {"net.radio.serial_port", "\"\"", true},
      {"mode", "\" relay \"", true},
      {"mode", "\"   \"", false},
      {"mode", "null", true},  // null ends a key, whatever its rule
      // Lists of texts.
      {"auth.admin_key_ids", "[]", true},
      {"auth.admin_key_ids", "[\"k1\", \"k2\"]", true},
      {"auth.admin_key_ids", "[\"k1\", 5]", false},
      {"auth.admin_key_ids", "\"k1\"", false},
      // The token modules the operator allows: absolute paths only.
      {"accord.pkcs11_modules", "[\"/usr/lib/libykcs11.so\"]", true},
      {"accord.pkcs11_modules", "[]", true},
      {"accord.pkcs11_modules", "[\"libykcs11.so\"]", false},
      {"accord.pkcs11_modules", "\"/usr/lib/libykcs11.so\"", false},
      // Addresses: an IP host and a port the listener (or the dialer) can take.
      {"net.listen_addr", "\"127.0.0.1:4242\"", true},
      {"net.listen_addr", "\"[::1]:4242\"", true},
      {"net.listen_addr", "\"0.0.0.0:65534\"", true},
      {"net.listen_addr", "\"127.0.0.1:65535\"", false},  // the read API takes the next port
      {"net.listen_addr", "\"127.0.0.1:0\"", false},
      {"net.listen_addr", "\"127.0.0.1:99999\"", false},
      {"net.listen_addr", "\"garbage:99999\"", false},
      {"net.listen_addr", "\"localhost:4242\"", false},
      {"net.listen_addr", "\"127.0.0.1\"", false},
      {"net.listen_addr", "\"::1:4242\"", false},
      {"net.listen_addr", "\"[::1]4242\"", false},
      {"net.listen_addr", "\"127.0.0.1:+42\"", false},
      {"net.listen_addr", "12", false},
      {"net.listen_addr", "[\"127.0.0.1:4242\"]", false},
      {"net.bootstrap_peers", "[]", true},
      {"net.bootstrap_peers", "[\"203.0.113.7:4242\", \" [2001:db8::1]:65535 \"]", true},
      {"net.bootstrap_peers", "[\"203.0.113.7:4242\", 5]", false},
      {"net.bootstrap_peers", "[\"peer.example:4242\"]", false},
      {"net.bootstrap_peers", "[\"203.0.113.7:0\"]", false},
      {"net.bootstrap_peers", "\"203.0.113.7:4242\"", false},
      // Conformance profiles, in either spelling and any case, trimmed.
      {"node.conformance_profiles", "[\"VRP\", \" vrc \", \"MCS\"]", true},
      {"node.conformance_profiles", "[]", true},
      {"node.conformance_profiles", "[\"VRX\"]", false},
      {"node.conformance_profiles", "\"VRP\"", false},
      // Canonical read URLs: texts; the roster reports each that is no key_id=url itself.
      {"federation.canonical_read_urls", "[\"k1=http://10.0.0.1:4243\", \"http://bare\"]", true},
      {"federation.canonical_read_urls", "[{\"k\": \"v=http://a\"}]", false},
      {"federation.canonical_read_urls", "\"k1=http://10.0.0.1:4243\"", false},
      // Mesh-config baselines: a knob the registry names, within its bounds.
      {"mesh_config.baseline.antientropy.page_limit", "500", true},
      {"mesh_config.baseline.antientropy.page_limit", "0", false},
      {"mesh_config.baseline.antientropy.page_limit", "10001", false},
      {"mesh_config.baseline.no.such.knob", "1", false},
      // A key no rule names holds any JSON value.
      {"ui.layout", "{\"b\": [1, 2], \"a\": 2.5}", true},
      {"peers", "[\"203.0.113.7:4242\", 5]", true},
      {"net.listen_addr_extra", "12", true},
      {"federation.peer_sideband.peer-1", "{\"trust\": 7}", true},  // its reader takes it for none
  };
  for (const Case& c : cases) {
    // An empty result covers three cases: the value is within its rule, no rule names the key, or
    // the value is null.
    const std::optional<SettingMisfit> misfit = setting_misfit(c.key, value_of(c.json));
    EXPECT_EQ(!misfit, c.fits) << c.key << " = " << c.json;
    if (misfit) {
      EXPECT_EQ(misfit->key, c.key);
      EXPECT_EQ(misfit->value, value_of(c.json).compact());
      EXPECT_EQ(misfit->expected, setting_expectation(c.key));
    }
  }
}

TEST(SettingRules, EveryRuleNamesAKeyOnceAndAKeyCanName) {
  std::set<std::string_view> seen;
  for (const SettingRule& rule : setting_rules()) {
    EXPECT_TRUE(seen.insert(rule.key).second) << rule.key;
    // refusal_of gives an empty text when the call does not throw, so a rule whose key could not
    // be set would show its refusal here.
    EXPECT_EQ(refusal_of([&] { validate_config_key(rule.key); }), "") << rule.key;
    // The closing dot and the prefix flag have to agree. A rule for a whole key must not reach
    // longer names: net.listen_addr_extra takes 12 in the table above although net.listen_addr
    // refuses it.
    EXPECT_EQ(rule.prefix, rule.key.ends_with('.')) << rule.key;
    EXPECT_TRUE(setting_expectation(rule.key)) << rule.key;
  }
}

TEST(SettingRules, ARefusalNamesTheKeyTheValueAndWhatIsExpected) {
  // A value of the wrong type gets the expectation and nothing more; the next case has the right
  // type and gains the words after the dash.
  EXPECT_EQ(refusal_of([] { require_setting_fits("scorer.window", value_of("\"600\"")); }),
            "config scorer.window = \"600\" refused: expected an integer from 1 to 10000");
  EXPECT_EQ(refusal_of([] { require_setting_fits("retention.max_disk_gb", value_of("-1")); }),
            "config retention.max_disk_gb = -1 refused: expected an integer, 0 or more \u2014 out "
            "of range");
  // Both halves of garbage:99999 are wrong, and the text gives the port as the reason. With port
  // 1, which is in range, the complaint moves to the host in the check after this.
  const std::string listen =
      refusal_of([] { require_setting_fits("net.listen_addr", value_of("\"garbage:99999\"")); });
  EXPECT_EQ(listen,
            "config net.listen_addr = \"garbage:99999\" refused: expected an IP address and port "
            "as one string, \"host:port\" with port 1 to 65534 (e.g. \"127.0.0.1:4242\" or "
            "\"[::1]:4242\"; the read API takes the next port) \u2014 port 99999 is outside 1 to "
            "65534");
  EXPECT_NE(refusal_of([] { require_setting_fits("net.listen_addr", value_of("\"nohost:1\"")); })
                .find("\"nohost\" is not an IP address"),
            std::string::npos);
  // The key says ceilng, so a match for load.ceiling cannot come from the key being echoed.
  EXPECT_NE(refusal_of([] {
              require_setting_fits("mesh_config.baseline.load.ceilng", value_of("1"));
            }).find("load.ceiling"),
            std::string::npos);  // an unknown knob's refusal lists the knobs there are

  // A long value is shortened, never cut inside a character.
  const std::string alias = "\"" + std::string(157, 'a') + "\u00e9\u00e9\"";
  // node.alias takes texts, so the text is put in a list to get a misfit. The bracket, the quote
  // and 157 letters make 159 bytes, and the first accented letter fills bytes 160 and 161; a cut
  // after byte 160 would split it, so the ellipsis comes right after the plain letters.
  const std::optional<SettingMisfit> misfit = setting_misfit("node.alias", value_of("[" + alias + "]"));
  ASSERT_TRUE(misfit);
  EXPECT_EQ(misfit->value, "[\"" + std::string(157, 'a') + "\u2026");
}

TEST(SettingRules, AStoredMisfitStopsTheStartNamingKeyValueAndTheFix) {
  std::map<std::string, ConfigEntry> stored;
  for (const auto& [key, json] : std::vector<std::pair<std::string, std::string>>{
           {"net.listen_addr", "\"127.0.0.1:4242\""},
           {"scorer.window", "{\"a\": 1}"},
           {"ui.layout", "[1]"}}) {
    stored[key].key = key;
    stored[key].value = value_of(json);
  }
  // The wording differs from a refused write: it speaks of the value as stored and gives the
  // command that replaces it, built from the key and the home directory passed in.
  EXPECT_EQ(refusal_of([&] { check_stored_settings(stored, "/srv/node"); }),
            "config scorer.window = {\"a\":1} as stored cannot be used: expected an integer from 1 "
            "to 10000; the node does not start on it (write a good value with `fenra-server config "
            "set scorer.window <json-value> --home /srv/node`)");
  // With the misfit gone the same map passes, so neither the good address nor ui.layout, which has
  // no rule, had a part in the stop.
  stored.erase("scorer.window");
  EXPECT_EQ(refusal_of([&] { check_stored_settings(stored, "/srv/node"); }), "");
}

// A stored address that fits replaces the configured one, an unset entry leaves it in place, and a
// misfit stops the start. A misfit treated like an unset entry would bring the node up on an
// address other than the stored one.
TEST(SettingRules, TheStartTakesAStoredListenAddressOrStopsNeverFallingBack) {
  struct Case {
    const char* name;
    std::optional<const char*> value;  // JSON of the stored value; none: unset
    const char* listen;                // empty: the start stops
  };
  const std::vector<Case> cases = {
      {"an IPv4 address", "\"127.0.0.1:5000\"", "127.0.0.1:5000"},
      {"an IPv6 address in brackets", "\"[::1]:7000\"", "[::1]:7000"},
      {"unset: the configured address", std::nullopt, "10.0.0.1:9"},
      {"a host name is never resolved", "\"localhost:4242\"", ""},
      {"no port", "\"127.0.0.1\"", ""},
      {"not a string", "12", ""},
      {"a port past the range", "\"garbage:99999\"", ""},
  };
  for (const Case& c : cases) {
    config::ServerConfig server = config::ServerConfig::from_home("/h", "node");
    // No row stores this address, so finding it afterwards shows that the stored value was not
    // taken over.
    server.listen_addr = *config::SocketAddress::parse("10.0.0.1:9");
    std::optional<ConfigEntry> entry;
    if (c.value) {
      entry.emplace();
      entry->key = "net.listen_addr";
      entry->value = value_of(*c.value);
    }
    base::log::Capture quiet;
    const std::string refusal = refusal_of([&] { apply_listen_addr(entry, server); });
    if (*c.listen == '\0') {
      // The rows that expect a stop all have a stored value, so entry can be dereferenced here.
      // rfind with position 0 tests for a prefix, which leaves the detail after it unchecked.
      EXPECT_EQ(refusal.rfind("config net.listen_addr = " + entry->value.compact() +
                                  " as stored cannot be used: expected an IP address",
                              0),
                0u)
          << c.name << ": " << refusal;
      EXPECT_EQ(server.listen_addr.to_string(), "10.0.0.1:9") << c.name;
    } else {
      EXPECT_EQ(refusal, "") << c.name;
      EXPECT_EQ(server.listen_addr.to_string(), c.listen) << c.name;
    }
  }
}

TEST(SettingRules, TheListenLineNamesBothAddressesAndEveryInterface) {
  config::ServerConfig server = config::ServerConfig::from_home("/h", "node");
  EXPECT_EQ(listen_addresses_line(server),
            "fenra-server: listen addresses: 0.0.0.0:4242 (mesh transport, TCP), "
            "http://0.0.0.0:4243 (read API) \u2014 on every interface");
  // A single address loses those closing words; 7000 gives 7001 for the read API, and the IPv6
  // host keeps its brackets in the URL.
  server.listen_addr = *config::SocketAddress::parse("[::1]:7000");
  EXPECT_EQ(listen_addresses_line(server),
            "fenra-server: listen addresses: [::1]:7000 (mesh transport, TCP), http://[::1]:7001 "
            "(read API)");
}

}  // namespace
}  // namespace fenra::server::node::config_plane
