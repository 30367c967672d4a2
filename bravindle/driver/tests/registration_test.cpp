// Interface registration: what one configured section writes into the transport's
// per-interface tables, and the shared helpers behind it.

#include "bravindle/driver/registration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle::driver::test {
namespace {

using interfaces::InterfaceConfig;

// Only the name and the type are set, so whatever a test finds in the tables comes from the type
// or from fields it sets itself.
InterfaceConfig section(std::string type) {
  InterfaceConfig c;
  c.name = "s";
  c.type = std::move(type);
  return c;
}

// The lookup goes in two steps: the destination's path entry gives an interface id, and the
// bitrate registered under that id is the result. A destination without a path and a path over an
// interface without a bitrate both end in nullopt, so a caller cannot tell them apart by the
// result.
TEST(Registration, TheNextHopBitrateIsThatOfThePathsInterface) {
  StdNodeCore core;
  auto radio = section("RNodeInterface");
  radio.bitrate = 1200;
  register_interface(core, 2, radio);
  DestinationHash via_radio, via_plain, unknown;
  via_radio.bytes.fill(0x01);
  via_plain.bytes.fill(0x02);
  unknown.bytes.fill(0x03);
  PathEntry path;
  path.interface = 2;
  core.transport.path_table.insert(via_radio, path);
  path.interface = 5;  // no configured bitrate
  core.transport.path_table.insert(via_plain, path);
  EXPECT_EQ(next_hop_bitrate(core, via_radio), 1200u);
  EXPECT_EQ(next_hop_bitrate(core, via_plain), std::nullopt);
  EXPECT_EQ(next_hop_bitrate(core, unknown), std::nullopt);
}

// The bitrate and the mode set here leave a log line or a table entry for a radio section
// elsewhere in these tests. That the tables stay empty here is therefore decided by the listener
// type and not by a lack of settings.
TEST(Registration, AListenerRegistersNothing) {
  StdNodeCore core;
  auto c = section("TCPServerInterface");
  c.networkname = "net";
  c.bitrate = 1000;
  c.mode = "gateway";
  register_interface(core, 0, c);
  EXPECT_TRUE(core.transport.interface_ifac.empty());
  EXPECT_TRUE(core.transport.announce_airtime.empty());
  EXPECT_TRUE(core.transport.interface_modes.empty());
  EXPECT_TRUE(core.transport.interface_classes.empty());
}

TEST(Registration, TcpClientHashAndAccessCodeSizes) {
  StdNodeCore core;
  register_interface(core, 4, section("TCPClientInterface"));
  // The interface hash is SHA-256 over a readable name that ends in the interface id, 4 here,
  // without a terminating zero. Another id or another spelling of the prefix gives another hash.
  const std::string seed = "tcp_client_4";
  EXPECT_EQ(core.transport.interface_hashes.at(4),
            fenra::crypto::sha256(
                std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size())));
  EXPECT_EQ(core.transport.interface_classes.at(4), 0);

  struct Case {
    const char* type;
    std::optional<std::size_t> size;
    std::optional<std::size_t> expected;
  };
  // Without an explicit size the type decides: 8 for the radio, 16 for UDP. An explicit 0 does not
  // count as unset; it is taken as a size, found unusable, and gives no configuration even though
  // a passphrase is present.
  const Case cases[] = {{"RNodeInterface", std::nullopt, 8},
                        {"UDPInterface", std::nullopt, 16},
                        {"UDPInterface", 0, std::nullopt}};
  for (const auto& k : cases) {
    auto c = section(k.type);
    c.passphrase = "secret";
    c.ifac_size = k.size;
    const auto ifac = ifac_config_for(c);
    ASSERT_EQ(ifac.has_value(), k.expected.has_value()) << k.type;
    if (ifac) {
      EXPECT_EQ(ifac->primary.size, *k.expected) << k.type;
    }
  }
}

TEST(Registration, BitrateCapAndRateSettings) {
  StdNodeCore core;
  auto c = section("RNodeInterface");
  // Five billion does not fit 32 bits. The stored value is held at the maximum, 4294967295; a
  // plain narrowing would wrap it to 705032704.
  c.bitrate = 5'000'000'000;
  register_interface(core, 1, c);
  EXPECT_EQ(core.transport.announce_airtime.at(1).bitrate, 4294967295u);

  struct Cap {
    float value;
    std::uint32_t percent;
  };
  // The cap is rounded to a whole percent and kept within 1 to 100: 0.4 rounds to 0 and is raised
  // to 1, 2.5 goes up to 3, -3 becomes 1 and 250 becomes 100. NaN needs its own handling, since it
  // compares false with both bounds and converting it to an integer is undefined; it ends as 1.
  for (const Cap k : {Cap{0.4f, 1}, Cap{2.5f, 3}, Cap{-3.0f, 1}, Cap{250.0f, 100}, Cap{NAN, 1}}) {
    auto capped = section("RNodeInterface");
    capped.announce_cap = k.value;
    register_interface(core, 1, capped);
    EXPECT_EQ(core.transport.announce_airtime.at(1).announce_cap, k.percent) << k.value;
  }
  auto zero = section("TCPClientInterface");
  // An explicit zero differs from an absent bitrate: after the loop above, id 1 still has an
  // airtime entry, and this registration erases it, so the cap of 5 set beside it has no effect.
  zero.bitrate = 0;
  zero.announce_cap = 5;
  register_interface(core, 1, zero);
  EXPECT_FALSE(core.transport.announce_airtime.contains(1)) << "a zero bitrate removes the cap";

  auto rate = section("UDPInterface");
  // A target of 0 is stored as no target. The penalty of 5 is still kept and the unset grace stays
  // empty, whereas with the target of 60 further down a missing penalty and grace become 0.
  rate.announce_rate_target = 0;
  rate.announce_rate_penalty = 5;
  register_interface(core, 2, rate);
  const auto& r = core.transport.announce_rate_configs.at(2);
  EXPECT_FALSE(r.target.has_value());
  EXPECT_EQ(r.penalty, 5u);
  EXPECT_FALSE(r.grace.has_value());
  rate = section("UDPInterface");
  rate.announce_rate_target = 60;
  register_interface(core, 2, rate);
  EXPECT_EQ(core.transport.announce_rate_configs.at(2).target, 60u);
  EXPECT_EQ(core.transport.announce_rate_configs.at(2).penalty, 0u);
  EXPECT_EQ(core.transport.announce_rate_configs.at(2).grace, 0u);
}

// Registering an id again does not treat all settings alike. Transit is remembered when the new
// section leaves it out, while mode and egress control are cleared unless the new section sets
// them.
TEST(Registration, TransitModeIngressAndEgressFollowTheLatestSection) {
  StdNodeCore core;
  auto c = section("RNodeInterface");
  c.transit = false;
  c.mode = " GW ";
  c.egress_control = true;
  register_interface(core, 3, c);
  EXPECT_EQ(core.transport.interface_transit.at(3), false);
  EXPECT_EQ(core.transport.interface_modes.at(3), InterfaceMode::Gateway);
  EXPECT_EQ(core.transport.egress_control.at(3), 1);
  // A missing entry stands for ingress control being on, the radio default; the UDP section below
  // stores an explicit false.
  EXPECT_FALSE(core.transport.ingress_control.contains(3)) << "radios keep ingress control";

  auto later = section("UDPInterface");  // no transit key: still a leaf
  later.mode = "full";
  register_interface(core, 3, later);
  EXPECT_EQ(core.transport.interface_transit.at(3), false);
  EXPECT_FALSE(core.transport.interface_modes.contains(3));
  EXPECT_FALSE(core.transport.egress_control.contains(3));
  EXPECT_EQ(core.transport.ingress_control.at(3), false) << "UDP has ingress control off";
  // Turning transit on removes the stored false instead of storing true, so an interface with
  // transit is one that has no entry.
  later.transit = true;
  later.mode = "point-to-point";
  register_interface(core, 3, later);
  EXPECT_FALSE(core.transport.interface_transit.contains(3));
  EXPECT_FALSE(core.transport.interface_modes.contains(3)) << "an unknown mode runs as Full";
}

// What each registration decision writes to the log, one section per row: every line names the
// interface by its id and the driver's target.
TEST(Registration, EachDecisionLogsItsLine) {
  using fenra::base::log::Level;
  struct Case {
    const char* what;
    std::function<void(InterfaceConfig&)> edit;
    const char* type;
    std::vector<std::pair<Level, std::string>> lines;
  };
  const Case cases[] = {
      {"a listener",
       [](InterfaceConfig& c) {
         c.networkname = "net";
         c.bitrate = 1000;
         c.mode = "gateway";
       },
       "TCPServerInterface",
       {}},
      {"an access code at the type's size",
       [](InterfaceConfig& c) { c.passphrase = "secret"; },
       "RNodeInterface",
       {{Level::kInfo, "IFAC enabled on interface 7 (size=8)"}}},
      {"an access code too small",
       [](InterfaceConfig& c) {
         c.passphrase = "secret";
         c.ifac_size = 0;
       },
       "RNodeInterface",
       {{Level::kWarn, "Failed to create IFAC config: SizeTooSmall"}}},
      {"a bitrate above 32 bits and a cap",
       [](InterfaceConfig& c) {
         c.bitrate = 5'000'000'000;
         c.announce_cap = 2.5f;
       },
       "RNodeInterface",
       {{Level::kInfo, "Interface 7 configured bitrate: 4294967295 bps"},
        {Level::kInfo, "Interface 7 announce cap: 3%"}}},
      {"a zero bitrate and a cap",
       [](InterfaceConfig& c) {
         c.bitrate = 0;
         c.announce_cap = 5;
       },
       "RNodeInterface",
       {{Level::kInfo, "Interface 7 configured bitrate: 0 bps"},
        {Level::kWarn,
         "Interface 7 announce_cap ignored: the key needs a configured bitrate to take a share "
         "of"}}},
      {"a leaf in access point mode",
       [](InterfaceConfig& c) {
         c.transit = false;
         c.mode = "AccessPoint";
       },
       "RNodeInterface",
       {{Level::kInfo, "Interface 7 declared no-transit (leaf only)"},
        {Level::kInfo, "Interface 7 mode: Access Point"}}},
      {"point-to-point and gateway display names",
       [](InterfaceConfig& c) { c.mode = "ptp"; },
       "RNodeInterface",
       {{Level::kInfo, "Interface 7 mode: Point-to-Point"}}},
      {"an unknown mode", [](InterfaceConfig& c) { c.mode = "point-to-point"; }, "RNodeInterface",
       {{Level::kWarn, "Interface 7: unknown mode 'point-to-point', using Full"}}},
      {"full is silent", [](InterfaceConfig& c) { c.mode = "full"; }, "RNodeInterface", {}},
      {"ingress off by default", [](InterfaceConfig&) {}, "UDPInterface",
       {{Level::kInfo, "Interface 7 ingress control: off"}}},
      {"ingress asked for", [](InterfaceConfig& c) { c.ingress_control = true; },
       "UDPInterface", {}},
      {"a connectable I2P peer", [](InterfaceConfig& c) { c.connectable = true; },
       "I2PInterface", {}},
      {"egress on", [](InterfaceConfig& c) { c.egress_control = true; }, "RNodeInterface",
       {{Level::kInfo, "Interface 7 egress control: on"}}},
  };
  for (const Case& k : cases) {
    // A new core for each row keeps remembered state, such as an earlier row's no-transit setting,
    // out of the next one.
    StdNodeCore core;
    auto c = section(k.type);
    k.edit(c);
    fenra::base::log::Capture capture;
    register_interface(core, 7, c);
    std::vector<std::pair<Level, std::string>> got;
    for (const auto& e : capture.events()) {
      EXPECT_EQ(e.target, "bravindle_std::driver") << k.what;
      got.emplace_back(e.level, e.message);
    }
    EXPECT_EQ(got, k.lines) << k.what;
  }
}

TEST(RegistrationHelpers, TheEu868DefaultAndAnExplicitLimitAboveItAreLogged) {
  using fenra::base::log::Level;
  struct Case {
    std::optional<double> limit;
    std::uint32_t hz;
    std::optional<std::pair<Level, std::string>> line;
  };
  // The message depends on the comparison with the band's default. An unset limit at 865 MHz takes
  // 1.0%, written as lt_alock=100 in hundredths of a percent. An explicit 5.0 exceeds 1.0 and is
  // warned about. An explicit 0 means unlimited, so it counts as exceeding 10.0 although the
  // number is smaller. A frequency with no default, such as 100 MHz, gives no line.
  const Case cases[] = {
      {std::nullopt, 865000000,
       std::pair{Level::kInfo,
                 std::string("RNode: no airtime_limit_long set; applying ETSI EU868 lawful default "
                             "for 865000000 Hz -> 1.0% duty cycle (lt_alock=100)")}},
      {std::nullopt, 868600000, std::nullopt},
      {5.0, 865000000,
       std::pair{Level::kWarn,
                 std::string("airtime_limit_long 5.00% exceeds the ETSI EU868 lawful default 1.0% "
                             "for 865000000 Hz; honouring the explicit value")}},
      {0.0, 433050000,
       std::pair{Level::kWarn,
                 std::string("airtime_limit_long 0% (unlimited) exceeds the ETSI EU868 lawful "
                             "default 10.0% for 433050000 Hz; honouring the explicit value")}},
      {0.5, 865000000, std::nullopt},  // within the band's cap
      {5.0, 100000000, std::nullopt},
  };
  for (const Case& k : cases) {
    fenra::base::log::Capture capture;
    (void)eu868_default_airtime(k.limit, k.hz);
    const auto events = capture.events();
    if (!k.line) {
      EXPECT_TRUE(events.empty()) << k.hz;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << k.hz;
    EXPECT_EQ(events[0].level, k.line->first);
    EXPECT_EQ(events[0].message, k.line->second);
  }
}

TEST(RegistrationHelpers, ModesIngressDefaultsAndEu868Airtime) {
  struct Mode {
    const char* text;
    std::optional<InterfaceMode> mode;
  };
  // Surrounding spaces and letter case do not matter, but separators do: access_point is known
  // while access-point and point_to_point are not, and the empty text has no mode either.
  const Mode modes[] = {{" GW ", InterfaceMode::Gateway},
                        {"Gateway", InterfaceMode::Gateway},
                        {"PtP", InterfaceMode::PointToPoint},
                        {"access_point", InterfaceMode::AccessPoint},
                        {"point_to_point", std::nullopt},
                        {"access-point", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& m : modes) EXPECT_EQ(parse_interface_mode(m.text), m.mode) << m.text;

  struct Ingress {
    const char* type;
    std::optional<bool> connectable;
    std::optional<bool> explicit_on;
    bool on;
  };
  // An explicit ingress_control key overrides the type, as the last row shows for UDP. Without it
  // the type decides, and I2P is the one type here whose default is shown to depend on
  // connectable: off when unset, on when true.
  const Ingress ingress[] = {{"UDPInterface", {}, {}, false},
                             {"TCPClientInterface", {}, {}, false},
                             {"BackboneClientInterface", {}, {}, false},
                             {"I2PInterface", {}, {}, false},
                             {"I2PInterface", true, {}, true},
                             {"RNodeInterface", {}, {}, true},
                             {"UDPInterface", {}, true, true}};
  for (const auto& k : ingress) {
    auto c = section(k.type);
    c.connectable = k.connectable;
    c.ingress_control = k.explicit_on;
    EXPECT_EQ(ingress_control_enabled(c), k.on) << k.type;
  }

  struct Air {
    std::optional<double> limit;
    std::uint32_t hz;
    std::optional<std::uint16_t> lock;
  };
  // The lock is the percentage times 100: 5.0 gives 500, and the default at 869.4 MHz gives 1000,
  // that is 10%. An explicit limit is used even where it exceeds the default or no default exists.
  // Nullopt means no lock was derived, whereas 0 comes from an explicit unlimited setting.
  const Air air[] = {{std::nullopt, 865000000, 100},
                     {std::nullopt, 868600000, std::nullopt},
                     {std::nullopt, 869400000, 1000},
                     {5.0, 865000000, 500},
                     {0.0, 433050000, 0},
                     {5.0, 100000000, 500}};
  for (const auto& a : air) EXPECT_EQ(eu868_default_airtime(a.limit, a.hz), a.lock) << a.hz;
}

}  // namespace
}  // namespace bravindle::driver::test
