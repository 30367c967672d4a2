/*
 * These tests drive the quote parser and the plug-in wrapper from the outside. The parser tests
 * feed hand-framed bytes straight to parse_tpm_quote. The load tests steer TpmPlugin::load through
 * FENRA_TPM_PLUGIN and check which error kind and text come back. The remaining tests hold a
 * loaded plug-in next to a state record: a test writes the behaviour it wants into the record,
 * makes a call, then reads the counters. Settings that load reads, such as the ABI version, have
 * to be written before load is called.
 */
#include "fenra/keyring/tpm_plugin.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/keyring/error.hpp"
#include "plugin/plugin_fixture.hpp"

namespace fenra::keyring {
namespace {

using test::PluginBuild;
using test::TestPlugin;

// Runs `body`, expecting a KeyringError of `kind` whose text starts with `prefix`.
template <typename Body>
void expect_error(Body body, KeyringError::Kind kind, std::string_view prefix) {
  try {
    body();
    // Reached when body returns normally. The failure is non-fatal, so a caller with several
    // checks still runs the rest; an exception of another type passes through to the test
    // framework.
    ADD_FAILURE() << "expected a KeyringError starting with: " << prefix;
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.kind(), kind) << e.debug_string();
    // substr clamps its length, so a message shorter than the prefix compares unequal instead of
    // being read past its end.
    EXPECT_EQ(std::string_view(e.what()).substr(0, prefix.size()), prefix) << e.what();
  }
}

// Builds the framing that parse_tpm_quote reads: each field is a four-byte length, low byte first,
// followed by its bytes. {1, 2, 3} becomes 3, 0, 0, 0, 1, 2, 3, and an empty field is four zero
// bytes.
Bytes frame(const std::vector<Bytes>& fields) {
  Bytes out;
  for (const auto& field : fields) {
    const auto n = static_cast<std::uint32_t>(field.size());
    // Shifts of 0, 8, 16 and 24 emit the length from its lowest byte up, so 65 is written as 0x41,
    // 0, 0, 0 whatever the host byte order.
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

TEST(ParseTpmQuote, SplitsExactlyFourFields) {
  // Sixteen zero bytes are four zero lengths, hence four empty fields, which equals a
  // default-constructed result. Empty fields are valid framing.
  EXPECT_EQ(parse_tpm_quote(Bytes(16, 0)), (TpmQuoteFields{}));
  // All four sizes differ (3, 1, 0 and 65 bytes), so fields stored in the wrong order would show
  // up below.
  const TpmQuoteFields fields = parse_tpm_quote(frame({{1, 2, 3}, {4}, {}, Bytes(65, 0x04)}));
  EXPECT_EQ(fields.quoted, (Bytes{1, 2, 3}));
  EXPECT_EQ(fields.signature, (Bytes{4}));
  EXPECT_TRUE(fields.pcr_selection.empty());
  EXPECT_EQ(fields.ak_public_key, Bytes(65, 0x04));
}

TEST(ParseTpmQuote, RefusesEveryOtherShape) {
  // Two texts separate two failures: a length that promises more bytes than remain is truncated,
  // while a wrong field count or a leftover too short to hold a length is malformed.
  constexpr std::string_view kMalformed =
      "Hardware security error: fenra-tpm-plugin quote framing malformed (expected 4 fields)";
  constexpr std::string_view kTruncated =
      "Hardware security error: fenra-tpm-plugin quote framing truncated";
  Bytes four = frame({{1}, {2}, {3}, {4}});
  // Appends to a copy, so each case starts from the same valid 20-byte input of four one-byte
  // fields.
  auto plus = [&four](Bytes tail) {
    Bytes out = four;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  Bytes long_last = four;
  // The input is 20 bytes long, so index 15 is the low byte of the last length, which occupies
  // bytes 15 to 18; the single data byte is at 19.
  long_last[four.size() - 5] = 2;  // the fourth length says 2; one byte follows

  // The cases with a fifth field show that parsing goes on after the fourth: a fifth length of 9
  // with no data is truncated, a fifth length of 0 is malformed. For the length 0xffffffff, a
  // 32-bit sum with offset 4 would wrap to 3 and seem to fit the five-byte input.
  const struct {
    const char* name;
    Bytes output;
    std::string_view text;
  } cases[] = {
      {"empty", {}, kMalformed},
      {"three bytes", {0, 0, 0}, kMalformed},
      {"one empty field", Bytes(4, 0), kMalformed},
      {"three fields", frame({{1}, {2}, {3}}), kMalformed},
      {"five fields", frame({{1}, {2}, {3}, {4}, {5}}), kMalformed},
      {"empty fifth field", plus(Bytes(4, 0)), kMalformed},
      {"one trailing byte", plus({0}), kMalformed},
      {"three trailing bytes", plus({0, 0, 0}), kMalformed},
      {"length past the end", long_last, kTruncated},
      {"first length past the end", Bytes{5, 0, 0, 0, 1}, kTruncated},
      {"fifth length past the end", plus({9, 0, 0, 0}), kTruncated},
      {"length near 2^32", Bytes{0xff, 0xff, 0xff, 0xff, 0}, kTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)parse_tpm_quote(c.output);
      ADD_FAILURE() << "parsed";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareError);
      // The expected text is a string_view, so this compares characters and not pointers, and it
      // compares the whole message where expect_error would accept extra text after the prefix.
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

TEST(TpmPluginLoad, UnsetVariableAsksForTheDefaultLibrary) {
  test::ScopedEnv unset("FENRA_TPM_PLUGIN", nullptr);
  // The expectation holds where the loader cannot find the default library. The text after the
  // last colon is the loader's own and is left unchecked.
  expect_error([] { (void)TpmPlugin::load(); }, KeyringError::Kind::NotSupported,
               std::string("Operation not supported: fenra-tpm-plugin not loadable (") +
                   kDefaultTpmPluginName + "): ");
}

TEST(TpmPluginLoad, MissingFileIsNotLoadableWithTheLoadersText) {
  const std::string path = "/nonexistent/fenra/libplugin.so";
  test::ScopedEnv env("FENRA_TPM_PLUGIN", path.c_str());
  try {
    (void)TpmPlugin::load();
    FAIL() << "loaded";
  } catch (const KeyringError& e) {
    // field() is the message without the "Operation not supported: " lead-in that what() puts in
    // front, so the expected prefix starts at the plug-in name.
    EXPECT_EQ(e.kind(), KeyringError::Kind::NotSupported);
    const std::string prefix = "fenra-tpm-plugin not loadable (" + path + "): ";
    EXPECT_EQ(e.field().substr(0, prefix.size()), prefix);
    EXPECT_NE(e.field().find("No such file or directory"), std::string::npos) << e.what();
  }
}

// Version 1 gives neither optional group, version 2 adds the signer and version 3 adds
// attestation. Both neighbours of that range, 0 and 4, are refused, and so is the largest 32-bit
// value, which must be printed unsigned as 4294967295.
TEST(TpmPluginLoad, AbiVersionDecidesTheGroups) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  const struct {
    std::uint32_t version;
    bool loads;
    bool signer;
    bool attestation;
  } cases[] = {{0, false, false, false}, {1, true, false, false},
               {2, true, true, false},   {3, true, true, true},
               {4, false, false, false}, {0xffffffff, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Written before load, which asks the library for its version afresh each time; one TestPlugin
    // can therefore serve all the cases.
    plugin.state().abi_version = c.version;
    if (!c.loads) {
      try {
        (void)TpmPlugin::load();
        ADD_FAILURE() << "loaded";
      } catch (const KeyringError& e) {
        EXPECT_EQ(e.kind(), KeyringError::Kind::NotSupported);
        EXPECT_EQ(e.field(), "fenra-tpm-plugin ABI v" + std::to_string(c.version) +
                                 " unsupported (this build speaks v1..=v3)");
      }
      continue;
    }
    const TpmPlugin loaded = TpmPlugin::load();
    EXPECT_EQ(loaded.abi_version(), c.version);
    EXPECT_EQ(loaded.has_signer(), c.signer);
    EXPECT_EQ(loaded.has_attestation(), c.attestation);
  }
}

// A library that opens but lacks a required symbol is a HardwareError, unlike a file that cannot
// be opened or an unsupported version, which are NotSupported.
TEST(TpmPluginLoad, MissingRequiredSymbolsAreHardwareErrors) {
  FENRA_REQUIRE_TEST_PLUGINS();
  const struct {
    PluginBuild build;
    const char* prefix;
  } cases[] = {
      {PluginBuild::NoAbiVersion, "plugin missing abi_version symbol: "},
      {PluginBuild::NoUnseal, "plugin missing unseal symbol: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    test::ScopedEnv env("FENRA_TPM_PLUGIN", test::plugin_path(c.build));
    try {
      (void)TpmPlugin::load();
      ADD_FAILURE() << "loaded";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareError);
      const std::string_view prefix = c.prefix;
      EXPECT_EQ(e.field().substr(0, prefix.size()), prefix);
      // The loader's own text follows, naming the symbol it could not find.
      EXPECT_GT(e.field().size(), prefix.size());
    }
    // The refused library was closed again.
    EXPECT_EQ(::dlopen(test::plugin_path(c.build), RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
}

TEST(TpmPluginLoad, AGroupWithAMemberMissingIsAbsentAsAWhole) {
  FENRA_REQUIRE_TEST_PLUGINS();
  {
    TestPlugin plugin(PluginBuild::NoSignerSign);
    // The plug-in reports version 2, yet without the sign symbol the signer group is dropped and
    // load still succeeds.
    plugin.state().abi_version = 2;
    const TpmPlugin loaded = TpmPlugin::load();
    EXPECT_FALSE(loaded.has_signer());
    // The refusal carries the same text a version 1 plug-in would give, because it depends on the
    // group being absent and not on the reported number.
    expect_error([&] { (void)loaded.signer_create(); }, KeyringError::Kind::NotSupported,
                 "Operation not supported: fenra-tpm-plugin has no signer path (ABI v1)");
    // Zero calls shows that the wrapper refuses before entering the plug-in, although this build
    // does have a create function.
    EXPECT_EQ(plugin.calls(FENRA_TEST_TPM_SIGNER_CREATE), 0);
  }
  {
    // Losing one attestation symbol leaves the signer group in place, so the two groups are judged
    // separately.
    TestPlugin plugin(PluginBuild::NoEkCertificate);
    const TpmPlugin loaded = TpmPlugin::load();
    EXPECT_TRUE(loaded.has_signer());
    EXPECT_FALSE(loaded.has_attestation());
    const Bytes nonce{1, 2, 3};
    expect_error([&] { (void)loaded.quote({}, nonce); }, KeyringError::Kind::NotSupported,
                 "Operation not supported: fenra-tpm-plugin has no quote path (ABI < v3)");
    EXPECT_EQ(plugin.calls(FENRA_TEST_TPM_QUOTE), 0);
  }
}

TEST(TpmPlugin, DroppingTheLastOwnerClosesTheLibrary) {
  FENRA_REQUIRE_TEST_PLUGINS();
  const char* path = test::plugin_path(PluginBuild::Full);
  test::ScopedEnv env("FENRA_TPM_PLUGIN", path);
  {
    TpmPlugin first = TpmPlugin::load();
    // After the move one object owns the handle. The moved-from object is destroyed later in the
    // same scope and must not close the library a second time.
    TpmPlugin moved = std::move(first);
    EXPECT_EQ(moved.abi_version(), 3u);
    void* probe = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(probe, nullptr);
    // A successful dlopen raises the reference count even with RTLD_NOLOAD. Without this dlclose
    // the library would stay loaded and the check after the scope would fail.
    if (probe != nullptr) ::dlclose(probe);  // the probe's own reference
  }
  EXPECT_EQ(::dlopen(path, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(TpmPlugin, SealAndUnsealRoundTripThroughThePlugin) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  const TpmPlugin loaded = TpmPlugin::load();
  EXPECT_EQ(loaded.available(), 1);
  for (const Bytes& secret : {Bytes{}, Bytes{0x42}, Bytes(4096, 0xa5)}) {
    const Bytes sealed = loaded.seal(secret);
    // The test plug-in's sealed form is 28 bytes longer than the secret, so sizes 0, 1 and 4096
    // give 28, 29 and 4124.
    EXPECT_EQ(sealed.size(), secret.size() + 28);
    EXPECT_EQ(loaded.unseal(sealed), secret);
  }
  // Every non-empty answer went back to the plug-in, the empty unseal had nothing to return.
  EXPECT_EQ(plugin.state().frees, 5);

  Bytes tampered = loaded.seal(Bytes{1, 2, 3});
  // Flipping one bit of the last byte is enough for the plug-in to refuse the blob, and its status
  // 2 appears in the error text.
  tampered.back() ^= 1;
  expect_error([&] { (void)loaded.unseal(tampered); }, KeyringError::Kind::HardwareError,
               "Hardware security error: fenra-tpm-plugin unseal failed (code 2)");
}

TEST(TpmPlugin, StatusCheckCarriesTheSignedCodeAndReleasesOnlyReturnedBytes) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  const TpmPlugin loaded = TpmPlugin::load();

  // A negative status checks that the code is printed as signed.
  plugin.state().fail_status[FENRA_TEST_TPM_SEAL] = -5;
  expect_error([&] { (void)loaded.seal(Bytes{1}); }, KeyringError::Kind::HardwareError,
               "Hardware security error: fenra-tpm-plugin seal failed (code -5)");
  plugin.state().fail_status[FENRA_TEST_TPM_SEAL] = 0;
  // A failed call hands back no buffer, so nothing may be released for it.
  EXPECT_EQ(plugin.state().frees, 0);

  // Success with no bytes is a valid answer: the wrapper returns an empty result and has nothing
  // to release.
  plugin.state().empty_output[FENRA_TEST_TPM_SIGNER_CREATE] = 1;
  EXPECT_TRUE(loaded.signer_create().empty());
  EXPECT_EQ(plugin.state().frees, 0);

  const struct {
    fenra_test_tpm_op op;
    const char* name;
  } named[] = {{FENRA_TEST_TPM_SIGNER_PUBLIC, "signer_public"},
               {FENRA_TEST_TPM_SIGNER_SIGN, "signer_sign"},
               {FENRA_TEST_TPM_AK_CREATE, "ak_create"},
               {FENRA_TEST_TPM_QUOTE, "quote"},
               {FENRA_TEST_TPM_EK_CERTIFICATE, "ek_certificate"}};
  // All five operations fail with the same code at once, so a wrapper that called the wrong
  // function or reported the wrong name would be caught by the name in the text.
  for (const auto& n : named) plugin.state().fail_status[n.op] = 7;
  const Bytes blob{1};
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"signer_public", [&] { (void)loaded.signer_public(blob); }},
      {"signer_sign", [&] { (void)loaded.signer_sign(blob, blob); }},
      {"ak_create", [&] { (void)loaded.ak_create(); }},
      {"quote", [&] { (void)loaded.quote(blob, blob); }},
      {"ek_certificate", [&] { (void)loaded.ek_certificate(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    expect_error(
        call, KeyringError::Kind::HardwareError,
        std::string("Hardware security error: fenra-tpm-plugin ") + name + " failed (code 7)");
  }
}

TEST(TpmPlugin, SignsThroughThePluginWithItsOwnKey) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  const TpmPlugin loaded = TpmPlugin::load();
  const Bytes blob = loaded.signer_create();
  const Bytes public_key = loaded.signer_public(blob);
  // Fatal on mismatch, because the next line indexes into the key. An uncompressed P-256 point is
  // 65 bytes: the marker 0x04 and two 32-byte coordinates.
  ASSERT_EQ(public_key.size(), 65u);
  EXPECT_EQ(public_key[0], 0x04);

  const auto message = test::bytes_of("federation record");
  const Bytes signature = loaded.signer_sign(blob, message);
  EXPECT_TRUE(test::p256_verifies(public_key, message, signature));
  // The same signature must fail for other bytes, which shows that the check above depends on the
  // message.
  EXPECT_FALSE(test::p256_verifies(public_key, test::bytes_of("another record"), signature));
  // The plug-in must receive the message itself; a SHA-256 digest would have arrived as 32 bytes.
  EXPECT_EQ(plugin.state().last_input_len[FENRA_TEST_TPM_SIGNER_SIGN], message.size());
}

TEST(TpmPlugin, QuoteIsParsedFromThePluginsFraming) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  const TpmPlugin loaded = TpmPlugin::load();
  const Bytes ak = loaded.ak_create();
  const Bytes nonce{9, 8, 7};

  const TpmQuoteFields quote = loaded.quote(ak, nonce);
  const std::string magic = "fenra-test-quote:";
  // The test plug-in quotes its 17-byte marker followed by the nonce, so the expected value is 20
  // bytes long here.
  Bytes expected_quoted(magic.begin(), magic.end());
  expected_quoted.insert(expected_quoted.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(quote.quoted, expected_quoted);
  EXPECT_TRUE(test::p256_verifies(quote.ak_public_key, quote.quoted, quote.signature));
  EXPECT_FALSE(quote.pcr_selection.empty());

  // Four empty fields are well framed, so quote() returns them without an error. It judges the
  // framing and not whether the fields have content.
  plugin.state().quote_framing = FENRA_TEST_TPM_FRAMING_FOUR_EMPTY;
  EXPECT_EQ(loaded.quote(ak, nonce), TpmQuoteFields{});
  // The parser's two error texts reach the caller of quote() with the same kind and wording as in
  // the direct parser tests.
  const struct {
    int framing;
    const char* text;
  } refused[] = {
      {FENRA_TEST_TPM_FRAMING_THREE_FIELDS, "quote framing malformed (expected 4 fields)"},
      {FENRA_TEST_TPM_FRAMING_FIVE_FIELDS, "quote framing malformed (expected 4 fields)"},
      {FENRA_TEST_TPM_FRAMING_TRAILING_BYTE, "quote framing malformed (expected 4 fields)"},
      {FENRA_TEST_TPM_FRAMING_TRUNCATED, "quote framing truncated"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.framing);
    // The plug-in follows this setting on each quote, so the cases can share one loaded library
    // and one AK.
    plugin.state().quote_framing = r.framing;
    expect_error([&] { (void)loaded.quote(ak, nonce); }, KeyringError::Kind::HardwareError,
                 std::string("Hardware security error: fenra-tpm-plugin ") + r.text);
  }
}

}  // namespace
}  // namespace fenra::keyring
