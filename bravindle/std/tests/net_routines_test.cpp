/*
 * Pins the results and exact error texts of small helpers: I2P base64 and key parsing, SAM reply
 * lookups, NIC address listing and parity words. Helpers that can fail return a variant, whose
 * alternative tells success from refusal. The tests share no state and need no event loop; only
 * the address test depends on the host, through its loopback device.
 */
#include "bravindle/std/net_routines.hpp"

#include <gtest/gtest.h>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle::interfaces {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(I2pBase64, DecodesBothAlphabetsAndSkipsPadding) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  // A symbol carries 6 bits and only whole bytes come out: "AQ" is 000000 010000, giving 0x01 with
  // four bits dropped. '-' and '+' both mean 62, '~' and '/' both 63. Padding is skipped even
  // inside a group, as in "A=Q".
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
  // The hex has no zero padding, so a newline reads 0xa. White space is an error, not skipped as
  // '=' is.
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

TEST(I2pPrivateKey, GivesTheDeclaredDestinationOrRefuses) {
  auto i2p_text = [](const Bytes& bytes) {
    std::string t = fenra::base::base64_encode(bytes);
    for (auto& c : t) c = c == '+' ? '-' : c == '/' ? '~' : c;
    return t;
  };
  // Bytes 385 and 386 hold a big-endian length added to the fixed 387 bytes. Zero makes the whole
  // key the destination; 7 in the low byte makes it 387 + 7 = 394.
  Bytes exact(387, 0x11);
  exact[385] = 0;
  exact[386] = 0;
  Bytes with_cert(400, 0x22);
  with_cert[385] = 0;
  with_cert[386] = 7;  // destination of 394 bytes, followed by the private parts
  struct Case {
    Bytes key;
    std::variant<Bytes, std::string> want;
  };
  // A key of 386 bytes ends before the second length byte. One of 390 bytes that declares 9 needs
  // 387 + 9 = 396.
  const std::vector<Case> cases = {
      {exact, exact},
      {with_cert, Bytes(with_cert.begin(), with_cert.begin() + 394)},
      {Bytes(386, 0), std::string("private key too short: 386 bytes")},
      {[] {
         Bytes b(390, 0);
         b[386] = 9;
         return b;
       }(),
       std::string("private key shorter than declared destination: 390 < 396")},
  };
  for (const auto& c : cases) EXPECT_EQ(check_i2p_private_key(i2p_text(c.key)), c.want);
  EXPECT_EQ(check_i2p_private_key("AQ*"),
            (std::variant<Bytes, std::string>(std::string("invalid base64 symbol 0x2a"))));
}

TEST(I2pNames, Base32OfTheHashAndSamReplies) {
  const Bytes destination = {1, 2, 3};
  // The name is the SHA-256 digest in base32: 256 bits at 5 per character take 52 characters. Four
  // '=' fill the last group of 8 for the decoder.
  const std::string name = i2p_b32_name(destination);
  EXPECT_EQ(name.size(), 52u);
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto digest = fenra::crypto::sha256(destination);
  EXPECT_EQ(fenra::base::base32_decode(upper + "===="),
            Bytes(digest.begin(), digest.end()));  // the same 32 bytes, unpadded and lower-case
  EXPECT_TRUE(sam_reply_ok({{"RESULT", "OK"}, {"DESTINATION", "abc"}}));
  EXPECT_FALSE(sam_reply_ok({{"RESULT", "I2P_ERROR"}}));
  // Keys match by exact case, here and in the lookup below.
  EXPECT_FALSE(sam_reply_ok({{"result", "OK"}}));
  EXPECT_EQ(sam_reply_value({{"DESTINATION", "abc"}}, "DESTINATION"),
            std::optional<std::string>("abc"));
  EXPECT_EQ(sam_reply_value({{"DESTINATION", "abc"}}, "destination"), std::nullopt);
  EXPECT_EQ(short_hex(Bytes{0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5}), "deadbeef00010203");
}

TEST(KernelInterfaceAddresses, ListsEveryFamilyOfTheNamedNicOnly) {
  const auto got = kernel_interface_addresses("lo");
  ASSERT_TRUE(std::holds_alternative<std::vector<NicAddress>>(got));
  // The flag collects over the whole list, so the order of addresses does not matter.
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
  EXPECT_EQ(std::get<IoFailure>(missing).code, std::errc::no_such_file_or_directory);  // not found
  // A prefix of a real name is not that NIC.
  EXPECT_TRUE(std::holds_alternative<IoFailure>(kernel_interface_addresses("l")));
}

TEST(ParseParity, WordsAndLettersInAnyCase) {
  using P = SerialLineSettings::Parity;
  // Text that names neither even nor odd parity gives None, not an error, and so does the empty
  // string.
  const std::vector<std::pair<std::string, P>> cases = {
      {"Even", P::Even}, {"E", P::Even},    {"odd", P::Odd},   {"O", P::Odd},
      {"N", P::None},    {"none", P::None}, {"mark", P::None}, {"", P::None},
  };
  for (const auto& [text, parity] : cases) EXPECT_EQ(parse_parity(text), parity) << text;
}

}  // namespace
}  // namespace bravindle::interfaces
