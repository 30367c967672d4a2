#include "bravindle/std/net_routines.hpp"

#include <gtest/gtest.h>

namespace bravindle::interfaces {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(I2pBase64, DecodesBothAlphabetsAndSkipsPadding) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"AQID", {1, 2, 3}},
      {"AQ", {1}},
      {"AQ==", {1}},
      {"A=Q", {1}},
      {"AQIDB", {1, 2, 3}},  // a lone trailing character carries no whole byte
      {"", {}},
      {"===", {}},
      {"-~-~", {0xFB, 0xFF, 0xBF}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
  };
  for (const auto& c : cases) {
    const auto got = decode_i2p_base64(c.text);
    ASSERT_TRUE(std::holds_alternative<Bytes>(got)) << c.text;
    EXPECT_EQ(std::get<Bytes>(got), c.bytes) << c.text;
  }
}

TEST(I2pBase64, NamesTheFirstInvalidSymbolInHex) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AQ ID", "invalid base64 symbol 0x20"},
      {"AQ\nID", "invalid base64 symbol 0xa"},
      {"AQ.D", "invalid base64 symbol 0x2e"},
      {"*", "invalid base64 symbol 0x2a"},
  };
  for (const auto& [text, error] : cases) {
    const auto got = decode_i2p_base64(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << text;
    EXPECT_EQ(std::get<std::string>(got), error);
  }
}

TEST(KernelInterfaceAddresses, ListsEveryFamilyOfTheNamedNicOnly) {
  const auto got = kernel_interface_addresses("lo");
  ASSERT_TRUE(std::holds_alternative<std::vector<NicAddress>>(got));
  bool v4 = false;
  for (const auto& e : std::get<std::vector<NicAddress>>(got)) {
    EXPECT_EQ(e.nic, "lo");
    EXPECT_TRUE(e.index.has_value());
    v4 |= !e.ipv6 && e.address == "127.0.0.1";
  }
  EXPECT_TRUE(v4);

  const auto missing = kernel_interface_addresses("nosuchnic0");
  ASSERT_TRUE(std::holds_alternative<IoFailure>(missing));
  EXPECT_EQ(std::get<IoFailure>(missing).text,
            "No addresses available on specified kernel interface \"nosuchnic0\" to bind to");
  // A prefix of a real name is not that NIC.
  EXPECT_TRUE(std::holds_alternative<IoFailure>(kernel_interface_addresses("l")));
}

TEST(ParseParity, WordsAndLettersInAnyCase) {
  using P = SerialLineSettings::Parity;
  const std::vector<std::pair<std::string, P>> cases = {
      {"Even", P::Even}, {"E", P::Even},    {"odd", P::Odd},   {"O", P::Odd},
      {"N", P::None},    {"none", P::None}, {"mark", P::None}, {"", P::None},
  };
  for (const auto& [text, parity] : cases) EXPECT_EQ(parse_parity(text), parity) << text;
}

}  // namespace
}  // namespace bravindle::interfaces
