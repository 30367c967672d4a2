/*
 * Builds JSON sections in memory and checks how read_interface_config turns them into an
 * InterfaceConfig or refuses them with an InterfaceConfigError. Good input is checked field by
 * field against typed optionals; bad input is checked by its exact message. This reader is strict
 * where the INI reader is lenient: a wrong type, a number out of range or a repeated key ends the
 * read instead of leaving a field unset.
 */
#include "bravindle/std/interface_config.hpp"

#include <gtest/gtest.h>

#include "fenra/base/json/value.hpp"

namespace bravindle::interfaces {
namespace {

using fenra::base::json::Array;
using fenra::base::json::Object;
using fenra::base::json::Value;

// A section as a reader builds it: members in file order, repeats kept.
Object section(std::initializer_list<std::pair<std::string, Value>> members) {
  Object o;
  for (const auto& [k, v] : members) o.push_back(k, v);
  return o;
}

// Only InterfaceConfigError counts as a refusal; another exception leaves the helper and fails the
// test.
std::string refusal(const Object& s) {
  try {
    read_interface_config(s);
  } catch (const InterfaceConfigError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(InterfaceConfig, OnlyATypeLoadsWithTheDefaults) {
  const auto c = read_interface_config(section({{"type", "UDPInterface"}}));
  // The expected record is a default one with the type filled in, so a field set without being
  // asked for breaks the equality. The checks after it pin some defaults by value.
  InterfaceConfig expected;
  expected.type = "UDPInterface";
  EXPECT_EQ(c, expected);
  EXPECT_TRUE(c.enabled);
  EXPECT_TRUE(c.outgoing);
  EXPECT_EQ(c.name, "");
  EXPECT_TRUE(c.subinterfaces.empty());
  EXPECT_FALSE(c.listen_port);
}

TEST(InterfaceConfig, ValuesOfEveryKindAndTheModeAlias) {
  // The values are chosen to cover integer widths, signs and fractions. The speed below,
  // 4294967295, is the highest a 32-bit field can hold, and respawn_delay is given as the integer
  // 3 but must arrive as the decimal 3.0.
  Object sub_a = section({{"name", "lo"},
                          {"vport", 0},
                          {"frequency", std::uint64_t{868'100'000}},
                          {"bandwidth", 125'000},
                          {"spreading_factor", 7},
                          {"coding_rate", 5},
                          {"tx_power", -3},
                          {"airtime_limit_long", 1.5}});
  Object sub_b = section({{"name", "off"}, {"enabled", false}});
  // The mode is given as interface_mode here and as mode in the last check, and both fill the same
  // field. some_future_key shows that an unknown key is passed over, not refused.
  const auto c = read_interface_config(section({
      {"name", "radio one"},
      {"type", "RNodeMultiInterface"},
      {"interface_mode", "gateway"},
      {"port", "/dev/ttyUSB0"},
      {"speed", std::uint64_t{4'294'967'295}},
      {"buffer_size", 128},
      {"min_rssi", -120},
      {"announce_cap", 2.5},
      {"respawn_delay", 3},
      {"peers", Array{Value("a.b32.i2p"), Value("c.b32.i2p")}},
      {"some_future_key", "ignored"},
      {"subinterfaces", Array{Value(sub_a), Value(sub_b)}},
  }));
  EXPECT_EQ(c.name, "radio one");
  EXPECT_EQ(c.mode, std::optional<std::string>("gateway"));
  EXPECT_EQ(c.speed, std::optional<std::uint32_t>(4'294'967'295U));
  EXPECT_EQ(c.buffer_size, std::optional<std::size_t>(128));
  EXPECT_EQ(c.min_rssi, std::optional<std::int16_t>(-120));
  EXPECT_EQ(c.announce_cap, std::optional<float>(2.5f));
  EXPECT_EQ(c.respawn_delay, std::optional<double>(3.0));
  EXPECT_EQ(c.peers, (std::optional<std::vector<std::string>>({"a.b32.i2p", "c.b32.i2p"})));
  ASSERT_EQ(c.subinterfaces.size(), 2u);
  EXPECT_EQ(c.subinterfaces[0].tx_power, std::optional<std::int8_t>(-3));
  EXPECT_EQ(c.subinterfaces[0].frequency, std::optional<std::uint64_t>(868'100'000));
  EXPECT_EQ(c.subinterfaces[0].airtime_limit_long, std::optional<double>(1.5));
  EXPECT_FALSE(c.subinterfaces[1].enabled);
  EXPECT_FALSE(c.subinterfaces[1].vport);  // a disabled port may lack its radio keys
  EXPECT_EQ(
      read_interface_config(section({{"type", "TCPServerInterface"}, {"mode", "gateway"}})).mode,
      std::optional<std::string>("gateway"));
}

TEST(InterfaceConfig, ReaderRefusals) {
  struct Case {
    Object s;
    std::string text;
  };
  // Range and type faults have different texts: 300 for a u8 is an invalid value, while "4242" or
  // 1.5 for a port is an invalid type. The two names of the mode count as one field, so giving
  // both is a duplicate. The missing name in the last row belongs to the subinterface, since the
  // section itself has its type.
  const std::vector<Case> cases = {
      {section({{"name", "x"}}), "missing field `type`"},
      {section({{"type", "A"}, {"mode", "full"}, {"interface_mode", "gateway"}}),
       "duplicate field `mode`"},
      {section({{"type", "A"}, {"port", "a"}, {"port", "b"}}), "duplicate field `port`"},
      {section({{"type", "A"}, {"ssid", 300}}), "invalid value: integer `300`, expected u8"},
      {section({{"type", "A"}, {"speed", -1}}), "invalid value: integer `-1`, expected u32"},
      {section({{"type", "A"}, {"tx_power", 128}}), "invalid value: integer `128`, expected i8"},
      // 64-bit counts and machine-word sizes are named apart, though both are 64 bits here.
      {section({{"type", "A"}, {"bitrate", "fast"}}),
       "invalid type: string \"fast\", expected u64"},
      {section({{"type", "A"}, {"buffer_size", "big"}}),
       "invalid type: string \"big\", expected usize"},
      {section({{"type", "A"}, {"announce_interval", -5}}),
       "invalid value: integer `-5`, expected u64"},
      {section({{"type", "A"}, {"listen_port", "4242"}}),
       "invalid type: string \"4242\", expected u16"},
      {section({{"type", "A"}, {"listen_port", 1.5}}),
       "invalid type: floating point `1.5`, expected u16"},
      {section({{"type", "A"}, {"enabled", "yes"}}),
       "invalid type: string \"yes\", expected a boolean"},
      {section({{"type", 7}}), "invalid type: integer `7`, expected a string"},
      {section({{"type", "A"}, {"peers", "one"}}),
       "invalid type: string \"one\", expected a sequence"},
      {section({{"type", "A"}, {"subinterfaces", Array{Value(section({{"vport", 1}}))}}}),
       "missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.s), c.text);
}

}  // namespace
}  // namespace bravindle::interfaces
