/*
 * Pins down how configuration text becomes a ConfigFile, and the exact wording given when it is
 * refused. Most tests pass literal text to parse_toml_config through one of two small helpers, one
 * for text that must parse and one for text that must not. The last test goes through
 * load_config_file instead, with real files in a temporary directory, because there the file name
 * and the content both decide which reader's result or error comes back. Error texts are compared
 * literally, in full or by their head, so rewording a message in the parser means changing it here
 * too.
 */
#include "bravindle/std/toml_config.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bravindle::interfaces {
namespace {

// A refused text is recorded as a failure carrying the parser's message, but the test goes on with
// a default ConfigFile, so the caller's later expectations still run. The error is touched only
// when there is no value.
ConfigFile read_ok(const std::string& text) {
  auto r = parse_toml_config(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : ConfigFile{};
}

// Accepted text comes back as "(accepted)", which matches no expected message, so a case that
// wrongly parses shows up as an ordinary string mismatch.
std::string refusal(const std::string& text) {
  auto r = parse_toml_config(text);
  return r.ok() ? "(accepted)" : r.error();
}

TEST(TomlConfig, AnEmptyFileAndALoneKeyGiveTheDefaults) {
  EXPECT_EQ(read_ok(""), ConfigFile{});
  const ConfigFile c = read_ok("[reticulum]\nenable_transport = false\n");
  ConfigFile expected;
  expected.enable_transport = false;
  EXPECT_EQ(c, expected);
  // The comparisons above would hold whatever the defaults were, since both sides start from
  // ConfigFile{}. The literals from here on fix the values themselves.
  EXPECT_TRUE(c.use_implicit_proof);
  EXPECT_TRUE(c.discover_interfaces);
  EXPECT_EQ(c.instance_name, "default");
  EXPECT_EQ(c.flush_interval_secs, 3600u);
  EXPECT_EQ(c.control_channel_capacity, 256u);
  EXPECT_EQ(c.data_channel_capacity, 128u);
  EXPECT_EQ(c.discovery_job_interval_secs, 60u);
  EXPECT_EQ(c.autoconnect_discovered_interfaces, 0u);
  EXPECT_TRUE(c.remote_management_allowed.empty());
  EXPECT_FALSE(c.loglevel || c.max_links || c.storage_path || c.destination_cap);
}

TEST(TomlConfig, EveryNodeKeyIsReadAndOtherTablesAndKeysAreIgnored) {
  // The loglevel of 7 under [logging] must not reach the node's 4, and the array of mixed types
  // under not_a_key must be skipped without an error. Of the two sharing keys, shared_instance is
  // the one that sets share_instance.
  const ConfigFile c = read_ok(R"(
[logging]
loglevel = 7

[reticulum]
share_instance = true
shared_instance = true
loglevel = 4
instance_name = "lab"
shared_instance_type = "tcp"
shared_instance_port = 37428
instance_control_port = 37429
remote_management_allowed = ["aa", "bb"]
storage_path = "/var/lib/node"
network_identity = "/var/lib/node/netid"
flush_interval_secs = 30
max_links = 0
keepalive_interval = 360
destination_cap = 9
storage_profile = "compact"
not_a_key = [1, "x"]
)");
  EXPECT_TRUE(c.share_instance);
  EXPECT_EQ(c.loglevel, std::uint8_t{4});
  EXPECT_EQ(c.instance_name, "lab");
  EXPECT_EQ(c.shared_instance_type, "tcp");
  EXPECT_EQ(c.shared_instance_port, 37428);
  EXPECT_EQ(c.instance_control_port, 37429);
  EXPECT_EQ(c.remote_management_allowed, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(c.storage_path, "/var/lib/node");
  EXPECT_EQ(c.network_identity, "/var/lib/node/netid");
  EXPECT_EQ(c.flush_interval_secs, 30u);
  EXPECT_EQ(c.max_links, 0u);
  EXPECT_EQ(c.keepalive_interval, 360u);
  EXPECT_EQ(c.destination_cap, 9u);
  EXPECT_EQ(c.storage_profile, "compact");
  // Reticulum's own spelling is the INI reader's, not this one's.
  EXPECT_FALSE(read_ok("[reticulum]\nshare_instance = true\n").share_instance);
  // The positional form: the first fields in declaration order, the rest at their defaults.
  const ConfigFile p = read_ok("reticulum = [false, false, 3]\n");
  // The three array elements land in enable_transport, use_implicit_proof and loglevel, in that
  // order. Reordering those fields in the struct would change what such a file means.
  EXPECT_FALSE(p.enable_transport);
  EXPECT_FALSE(p.use_implicit_proof);
  EXPECT_EQ(p.loglevel, std::uint8_t{3});
  EXPECT_EQ(p.instance_name, "default");
}

TEST(TomlConfig, InterfaceSectionsByNameWithInlineSubinterfaces) {
  const ConfigFile c = read_ok(R"(
[interfaces.uplink]
type = "TCPClientInterface"
enabled = false

[interfaces.radio]
type = "RNodeMultiInterface"
interface_mode = "gateway"
announce_cap = 2
subinterfaces = [{ name = "low", vport = 0, frequency = 868100000, tx_power = 40 }]
)");
  ASSERT_EQ(c.interfaces.size(), 2u);
  const InterfaceConfig& up = c.interfaces.at("uplink");
  EXPECT_EQ(up.type, "TCPClientInterface");
  EXPECT_FALSE(up.enabled);
  // The section's key, "uplink", is only the map key: it is not copied into the name field, which
  // stays empty unless the section sets it.
  EXPECT_EQ(up.name, "");
  EXPECT_FALSE(up.target_host);
  const InterfaceConfig& radio = c.interfaces.at("radio");
  // The file says interface_mode, and the value arrives in mode.
  EXPECT_EQ(radio.mode, "gateway");
  // The file holds the integer 2, which a floating-point field accepts. The reverse is refused:
  // 2.0 for an integer field is an error in the table of refusals below.
  EXPECT_EQ(radio.announce_cap, 2.0f);
  ASSERT_EQ(radio.subinterfaces.size(), 1u);
  EXPECT_EQ(radio.subinterfaces[0].frequency, 868'100'000u);
  EXPECT_EQ(radio.subinterfaces[0].tx_power, std::int8_t{40});
}

TEST(TomlConfig, RefusalsNameTheValueTheTypeAndWhereItSits) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A number of the right kind but outside the range is an "invalid value" (300 for a u8, which
  // ends at 255), while a wrong kind is an "invalid type", even for 2.0. The second line gives the
  // path to the key; for a fault inside a subinterface it stops at the array and gives no index.
  // The 79 in the last case is part of the compared text, so it has to follow the count the parser
  // reports.
  for (const Case& c : {
           Case{"[reticulum]\nloglevel = 300\n",
                "invalid value: integer `300`, expected u8\nin `reticulum.loglevel`"},
           Case{"[reticulum]\nloglevel = -1\n",
                "invalid value: integer `-1`, expected u8\nin `reticulum.loglevel`"},
           Case{"[reticulum]\nflush_interval_secs = \"1h\"\n",
                "invalid type: string \"1h\", expected u64\nin `reticulum.flush_interval_secs`"},
           Case{"[reticulum]\nmax_links = \"many\"\n",
                "invalid type: string \"many\", expected usize\nin `reticulum.max_links`"},
           Case{"[reticulum]\nenable_transport = 1\n",
                "invalid type: integer `1`, expected a boolean\nin `reticulum.enable_transport`"},
           Case{"[reticulum]\nstorage_path = 5\n",
                "invalid type: integer `5`, expected path string\nin `reticulum.storage_path`"},
           Case{"[reticulum]\nflush_interval_secs = 2.0\n",
                "invalid type: floating point `2.0`, expected u64\nin "
                "`reticulum.flush_interval_secs`"},
           Case{"reticulum = 3\n",
                "invalid type: integer `3`, expected struct ReticulumConfig\nin `reticulum`"},
           Case{"interfaces = 3\n", "invalid type: integer `3`, expected a map\nin `interfaces`"},
           Case{"[interfaces.a]\nname = \"x\"\n", "missing field `type`\nin `interfaces.a`"},
           Case{"[interfaces.a]\ntype = \"A\"\nfrequency = 868.1\n",
                "invalid type: floating point `868.1`, expected u64\nin `interfaces.a.frequency`"},
           Case{"[interfaces.a]\ntype = \"A\"\ntx_power = -200\n",
                "invalid value: integer `-200`, expected i8\nin `interfaces.a.tx_power`"},
           Case{"[interfaces.a]\ntype = \"A\"\npeers = \"one\"\n",
                "invalid type: string \"one\", expected a sequence\nin `interfaces.a.peers`"},
           Case{"[interfaces.a]\ntype = \"A\"\nsubinterfaces = [{ vport = 1 }]\n",
                "missing field `name`\nin `interfaces.a.subinterfaces`"},
           Case{"[interfaces.a]\ntype = \"A\"\nsubinterfaces = [3]\n",
                "invalid type: integer `3`, expected struct SubinterfaceConfig\nin "
                "`interfaces.a.subinterfaces`"},
           Case{"[interfaces]\na = 3\n",
                "invalid type: integer `3`, expected struct InterfaceConfig\nin `interfaces.a`"},
           Case{"[interfaces]\na = [\"only a name\"]\n",
                "invalid length 1, expected struct InterfaceConfig with 79 elements\nin "
                "`interfaces.a`"},
       }) {
    EXPECT_EQ(refusal(c.text), c.message) << c.text;
  }
  // Both spellings of the mode: the message names `mode`, whichever of the two came second.
  EXPECT_EQ(
      refusal("[interfaces.a]\ntype = \"A\"\nmode = \"full\"\ninterface_mode = \"gateway\"\n")
          .rfind("duplicate field `mode`\nin `interfaces.a.", 0),
      0u);
  // A positional section that reaches `type` is read.
  EXPECT_EQ(read_ok("[interfaces]\na = [\"n\", \"AutoInterface\"]\n").interfaces.at("a").type,
            "AutoInterface");
}

TEST(TomlConfig, ASyntaxErrorGivesItsPositionAndLine) {
  const std::string m = refusal("[reticulum]\nenable_transport = \n");
  EXPECT_EQ(m.rfind("TOML parse error at line 2, column ", 0), 0u) << m;
  EXPECT_NE(m.find("\n  | enable_transport = \n"), std::string::npos) << m;
  // An array-of-tables header is TOML, too.
  EXPECT_EQ(read_ok("[[x]]\na = 1\n"), ConfigFile{});
}

// Gives each test its own fresh directory, so files with fixed names such as "config" cannot
// collide with those of another run.
class ConfigFileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the name to end in six X characters and overwrites them in place, so the
    // string must be writable and is read back only after the call succeeds.
    std::string tmpl = (std::filesystem::temp_directory_path() / "cfgload.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writing the same name again replaces the earlier content. The stream is a temporary, so it is
  // flushed and closed before the path is returned and the loader sees the whole text.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFileLoad, TheNameAndTheTextChooseTheReader) {
  // Valid INI, not TOML; broken for both; TOML with an array-of-tables header.
  const std::string ini_only = "[reticulum]\nenable_transport = no\n";
  // A line without an equals sign is an entry in neither format.
  const std::string neither = "[reticulum]\njust words\n";
  const std::string toml_tables = "[[x]]\njust words\n";
  // False for a file that loaded, so the error is read only when there is one.
  const auto starts = [](const Result<ConfigFile, std::string>& r, const std::string& head) {
    return !r.ok() && r.error().rfind(head, 0) == 0;
  };

  // A missing file is not an error: it gives the defaults, as an empty one does.
  EXPECT_EQ(load_config_file(dir_ / "absent").value(), ConfigFile{});
  const auto empty = load_config_file(write("config", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), ConfigFile{});

  // Tried as TOML, then as INI.
  const auto fallback = load_config_file(write("config", ini_only));
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  // The bare word no is not a TOML value, so a false here shows that the INI reader supplied the
  // result.
  EXPECT_FALSE(fallback.value().enable_transport);
  // A name whose only dot leads it has no extension.
  EXPECT_TRUE(load_config_file(write(".toml", ini_only)).ok());

  // The same text that loaded as "config" must fail under this name: the .toml extension rules out
  // the fall back to INI, and the message speaks of TOML alone.
  const auto toml_path = write("node.toml", ini_only);
  const auto toml_only = load_config_file(toml_path);
  EXPECT_TRUE(starts(toml_only, "Failed to parse TOML config " + toml_path.string() +
                                    ": TOML parse error at line 2, column "))
      << toml_only.error();

  const auto both_path = write("config", neither);
  const auto both = load_config_file(both_path);
  ASSERT_FALSE(both.ok());
  EXPECT_TRUE(starts(both, "Failed to parse config " + both_path.string() +
                               ": not valid Reticulum INI ("));
  // With no extension to go by, the message has to carry both readers' reasons, the INI one first.
  EXPECT_NE(both.error().find(") and not valid TOML (TOML parse error at line 2"),
            std::string::npos)
      << both.error();

  // The second line is as broken as in the case before, but under a [[x]] header the message opens
  // as a plain INI failure instead of naming both formats.
  const auto tables_path = write("config", toml_tables);
  EXPECT_TRUE(starts(load_config_file(tables_path),
                     "Failed to parse INI config " + tables_path.string() + ": "));
}

}  // namespace
}  // namespace bravindle::interfaces
