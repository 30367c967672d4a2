#include "bravindle/core/ifac.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/tests/test_support.hpp"

namespace bravindle {
namespace {

using fenra::crypto::test::bytes_member;
using fenra::crypto::test::bytes_of;
using fenra::crypto::test::hex;
using fenra::crypto::test::integer_member;
using fenra::crypto::test::load_vectors;
using fenra::crypto::test::member;

IfacConfig config_of(std::optional<std::string> name, std::optional<std::string> pass,
                     std::size_t size) {
  std::optional<ByteView> n, p;
  if (name) n = bytes_of(*name);
  if (pass) p = bytes_of(*pass);
  return IfacConfig::create(n, p, size).value();
}

std::optional<std::string> opt_text(const fenra::base::json::Value& c, const char* key) {
  const auto& v = member(c, key);
  if (v.is_null()) return std::nullopt;
  return v.as_string();
}

// Keys and coded frames recomputed with python3-cryptography (HKDF) and python3-nacl (Ed25519).
TEST(Ifac, MatchesIndependentVectorsBothWays) {
  const auto doc = load_vectors("transport.json");
  for (const auto& c : member(doc, "ifac").as_array()) {
    const auto size = static_cast<std::size_t>(integer_member(c, "size"));
    const IfacConfig config =
        config_of(opt_text(c, "network_name"), opt_text(c, "passphrase"), size);
    EXPECT_EQ(hex(config.primary.key), hex(bytes_member(c, "key")));
    const auto frame = bytes_member(c, "frame");
    const auto coded = ifac_apply(config, frame);
    ASSERT_TRUE(coded.ok());
    EXPECT_EQ(hex(coded.value()), hex(bytes_member(c, "coded")));
    ASSERT_EQ(coded->size(), frame.size() + size);
    EXPECT_NE(coded.value()[0] & 0x80, 0);
    const auto bare = ifac_verify(config.primary, coded.value());
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(hex(bare.value()), hex(frame));
  }
}

TEST(Ifac, TwoByteFrameCarriesTheSignatureTail) {
  const IfacConfig config = config_of("fenra-mesh", "correct horse", 8);
  const std::vector<std::uint8_t> frame{0x00, 0x07};
  const auto coded = ifac_apply(config, frame).value();
  ASSERT_EQ(coded.size(), 10u);
  const auto sig = config.primary.signing->sign(frame).value();
  EXPECT_EQ(hex(std::span(coded).subspan(2, 8)), hex(std::span(sig).last(8)));
  // Exactly size + 2 bytes verifies to the 2-byte frame; one byte less is too short.
  EXPECT_EQ(hex(ifac_verify(config.primary, coded).value()), "0007");
  EXPECT_EQ(ifac_verify(config.primary, std::span(coded).first(9)).error(),
            IfacError::PacketTooShort);
}

TEST(Ifac, RefusalsTable) {
  const IfacConfig config = config_of("fenra-mesh", "correct horse", 8);
  const std::vector<std::uint8_t> frame(30, 0x11);
  const auto coded = ifac_apply(config, frame).value();
  auto flag_clear = coded;
  flag_clear[0] &= 0x7F;
  auto tampered = coded;
  tampered.back() ^= 0x01;
  const IfacConfig other_pass = config_of("fenra-mesh", "wrong horse", 8);
  const IfacConfig other_name = config_of("other-mesh", "correct horse", 8);
  IfacCode keyless = config.primary;
  keyless.signing.reset();

  struct Case {
    const char* name;
    const IfacCode& code;
    std::vector<std::uint8_t> frame;
    IfacError expected;
  };
  const Case cases[] = {
      {"flag clear", config.primary, flag_clear, IfacError::MissingIfacFlag},
      {"tampered body", config.primary, tampered, IfacError::VerificationFailed},
      {"other passphrase", other_pass.primary, coded, IfacError::VerificationFailed},
      {"other network name", other_name.primary, coded, IfacError::VerificationFailed},
      {"shorter than code", config.primary, {0x80, 0x00, 0x01}, IfacError::PacketTooShort},
      {"no signing key", keyless, coded, IfacError::IdentityError},
  };
  for (const auto& c : cases) {
    const auto r = ifac_verify(c.code, c.frame);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
  EXPECT_EQ(ifac_apply(config, std::vector<std::uint8_t>{0x01}).error(), IfacError::PacketTooShort);
  EXPECT_EQ(ifac_apply(keyless, frame).error(), IfacError::IdentityError);
  EXPECT_EQ(IfacConfig::create(std::nullopt, std::nullopt, 0).error(), IfacError::SizeTooSmall);
  EXPECT_EQ(IfacConfig::create(std::nullopt, std::nullopt, 65).error(), IfacError::SizeTooSmall);
  EXPECT_STREQ(to_string(IfacError::VerificationFailed), "VerificationFailed");
}

TEST(Ifac, RotationAcceptsBothCodesAndSendsUnderThePrimary) {
  IfacConfig config = config_of("mesh", "old", 8);
  const IfacConfig next = config_of("mesh", "new", 8);
  const std::vector<std::uint8_t> frame(25, 0x42);
  const auto under_old = ifac_apply(config, frame).value();
  const auto under_new = ifac_apply(next, frame).value();

  config.activate_next();  // nothing installed: no change
  EXPECT_EQ(hex(ifac_apply(config, frame).value()), hex(under_old));

  config.install_next(next);
  EXPECT_EQ(hex(ifac_apply(config, frame).value()), hex(under_old));
  EXPECT_TRUE(ifac_verify(*config.alternate, under_new).ok());

  config.activate_next();
  EXPECT_EQ(hex(ifac_apply(config, frame).value()), hex(under_new));
  EXPECT_TRUE(ifac_verify(config.primary, under_new).ok());
  EXPECT_TRUE(ifac_verify(*config.alternate, under_old).ok());

  config.seal();
  EXPECT_FALSE(config.alternate.has_value());
}

}  // namespace
}  // namespace bravindle
