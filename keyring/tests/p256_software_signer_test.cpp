/*
 * Checks a software-held P-256 key at two levels: the bare signing key, and the signer that keeps
 * such a key in a file. Key tests compare hex output with JSON vectors and pass signatures to an
 * OpenSSL verifier, while signer tests construct on a temporary directory and then compare file
 * bytes, log events and exact error texts. The texts are matched word for word, so a changed
 * message in the signer breaks tests here. Two scenarios replace the process-wide random source
 * and therefore run in child processes that end through exit codes.
 */
#include "fenra/keyring/p256_software_signer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "plugin/plugin_fixture.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using base::hex_decode;
using base::hex_encode;

// The order n of the P-256 group in big-endian hex. Valid private scalars run from 1 to n - 1, so
// n itself is the smallest value that is too large.
constexpr const char* kGroupOrderHex =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Parses the file afresh on each call. Callers keep the returned value in a local, because the
// lookups below hand out references into it.
base::json::Value load_vectors() {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/p256_rfc6979.json");
  std::stringstream text;
  text << in.rdbuf();
  return base::json::parse(text.str());
}

// The key must be present and hold a string, as the lookup result is dereferenced directly. The
// reference points into `v`, so `v` has to outlive it.
const std::string& str(const base::json::Value& v, std::string_view key) {
  return v.find(key)->as_string();
}

// Meant for known good scalars: the hex must decode to 32 bytes, since the span takes exactly that
// many from the buffer, and the value must be in range, since the non-fatal check is followed by
// the dereference.
P256SigningKey key_of(std::string_view hex) {
  const Bytes scalar = hex_decode(hex);
  auto key = P256SigningKey::from_scalar(std::span<const std::uint8_t, 32>(scalar.data(), 32));
  EXPECT_TRUE(key.has_value()) << hex;
  return std::move(*key);
}

// Keeps the order of events and drops level, target and fields, so one comparison checks both
// which messages were logged and their sequence.
std::vector<std::string> messages_of(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) out.push_back(event.message);
  return out;
}

// An exact match is possible because RFC 6979 derives the nonce from key and message instead of
// drawing it. The raw signature is r followed by s, so the expected hex is the two vector strings
// joined, and both must keep their leading zeros.
TEST(P256SigningKey, MatchesTheRfc6979Vectors) {
  const auto vectors = load_vectors();
  const auto& rfc = *vectors.find("rfc6979");
  const P256SigningKey key = key_of(str(rfc, "private_key"));
  EXPECT_EQ(hex_encode(key.public_key()), str(rfc, "public_key"));
  for (const auto& c : rfc.find("cases")->as_array()) {
    SCOPED_TRACE(str(c, "message"));
    const auto signature = key.sign(test::bytes_of(str(c, "message")));
    EXPECT_EQ(hex_encode(signature), str(c, "r") + str(c, "s"));
    EXPECT_TRUE(
        test::p256_verifies(key.public_key(), test::bytes_of(str(c, "message")), signature, true));
  }
}

TEST(P256SigningKey, MatchesIndependentlyMadeVectorsAndVerifiesWithOpenSsl) {
  const auto vectors = load_vectors();
  for (const auto& c : vectors.find("generated")->as_array()) {
    SCOPED_TRACE(str(c, "d"));
    const P256SigningKey key = key_of(str(c, "d"));
    const Bytes message = hex_decode(str(c, "message_hex"));
    EXPECT_EQ(hex_encode(key.public_key()), str(c, "public_key"));
    const auto signature = key.sign(message);
    EXPECT_EQ(hex_encode(signature), str(c, "r") + str(c, "s"));
    EXPECT_TRUE(test::p256_verifies(key.public_key(), message, signature, true));
    // One extra zero byte makes a different message. The refusal shows that the verifier does tell
    // messages apart, which gives the positive check above its worth.
    Bytes other = message;
    other.push_back(0);
    EXPECT_FALSE(test::p256_verifies(key.public_key(), other, signature, true));
  }
}

TEST(P256SigningKey, AcceptsExactlyTheScalarsBetweenZeroAndTheOrder) {
  // The order ends in byte 0x51, so changing the last byte gives n - 1 (0x50) and n + 1 (0x52)
  // with no borrow or carry into the other bytes.
  Bytes order = hex_decode(kGroupOrderHex);
  Bytes below = order;
  below.back() -= 1;
  Bytes above = order;
  above.back() += 1;
  // Both edges are tested from each side: 0 fails and 1 passes, n - 1 passes and n fails. The
  // scalar one is written as 63 zero digits and a 1, which makes 64 hex digits or 32 bytes.
  const struct {
    const char* name;
    Bytes scalar;
    bool valid;
  } cases[] = {{"zero", Bytes(32, 0), false}, {"one", hex_decode(std::string(63, '0') + "1"), true},
               {"n - 1", below, true},        {"n", order, false},
               {"n + 1", above, false},       {"all ones", Bytes(32, 0xff), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(P256SigningKey::from_scalar(std::span<const std::uint8_t, 32>(c.scalar.data(), 32))
                  .has_value(),
              c.valid);
  }
}

TEST(P256SigningKey, MintedKeysAreFreshAndUsable) {
  const P256SigningKey a = mint_p256_signing_key();
  const P256SigningKey b = mint_p256_signing_key();
  // Different scalars in the valid range give different public points, so comparing public keys is
  // enough to show that the private keys differ.
  EXPECT_NE(a.public_key(), b.public_key());
  const auto message = test::bytes_of("minted");
  EXPECT_TRUE(test::p256_verifies(a.public_key(), message, a.sign(message), true));
}

// A random source reports success with 0 and failure with an error number. This one leaves the
// buffer untouched.
int failing_source(std::uint8_t*, std::size_t) { return EIO; }

// Reports success but delivers the same byte each time, so the return code reveals nothing and
// only a test of the output itself can catch it.
int constant_source(std::uint8_t* out, std::size_t len) {
  std::memset(out, 0, len);
  return 0;
}

// In a fresh child: fails (exit code) unless `body` throws KeyGenerationFailed starting `prefix`.
template <typename Body>
void expect_mint_refusal(Body body, std::string_view prefix, int code) {
  // Returns normally only when the refusal is the expected one, and the caller then goes on to its
  // own exit. Success of the body and a wrong kind or text both end the child with `code`, after a
  // line on stderr that tells them apart.
  try {
    body();
    std::fprintf(stderr, "call %d succeeded\n", code);
    std::exit(code);
  } catch (const KeyringError& e) {
    // Only the start is compared because the rest of the text may carry the system's wording. A
    // text shorter than the prefix is no special case: substr clips it and the comparison fails.
    if (e.kind() != KeyringError::Kind::KeyGenerationFailed ||
        std::string_view(e.what()).substr(0, prefix.size()) != prefix) {
      std::fprintf(stderr, "call %d: %s\n", code, e.what());
      std::exit(code);
    }
  }
}

void draw_fails_after_the_gate_passed() {
  ensure_rng_healthy();  // the real source passes the start-up test
  // Must come after the health check above. Installed earlier, the failing source would be met by
  // the start-up test and not by the minting call this scenario is about.
  crypto::testing::set_os_random_source(&failing_source);
  expect_mint_refusal([] { (void)mint_p256_signing_key(); },
                      "Key generation failed: RNG health check failed; refusing to mint a P-256 "
                      "key: Serialization error: OsRng fill: ",
                      1);
  // EXPECT_EXIT needs the statement to end the process; returning from here would count as a
  // failed death test.
  std::exit(0);
}

// Here the bad source is in place before anything asks for random bytes, so the start-up check
// itself must refuse. The directory holds no key, which forces the constructor to mint. Exit code
// 1 means a missing or wrong refusal, 2 means a key file was left behind in spite of it.
void gate_closed(const std::filesystem::path& dir) {
  crypto::testing::set_os_random_source(&constant_source);
  expect_mint_refusal([&] { SoftwareSigner signer("node", dir); },
                      "Key generation failed: SP 800-90B startup health check FAILED", 1);
  if (std::filesystem::exists(dir / "node.p256.key")) std::exit(2);
  std::exit(0);
}

TEST(P256SigningKeyDeathTest, MintingRefusalsKeepTheirTexts) {
  // This style starts the test binary again for each death test instead of only forking. The child
  // thus begins without a health check result from earlier tests, and the source it replaces stays
  // its own. It also reruns this body up to its own EXPECT_EXIT, so it creates its own temporary
  // directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(draw_fails_after_the_gate_passed(), ::testing::ExitedWithCode(0), "");
  test::TempDir dir;
  EXPECT_EXIT(gate_closed(dir.path()), ::testing::ExitedWithCode(0), "");
}

// Each test gets a new fixture object and with it a new directory, so no key file passes from one
// test to another. The path holds only for signers built with the alias "node", as the alias forms
// the file name.
class SoftwareSignerTest : public ::testing::Test {
 protected:
  std::filesystem::path key_path() const { return dir_ / "node.p256.key"; }
  test::TempDir dir_;
};

TEST_F(SoftwareSignerTest, FirstConstructionWritesThe32ByteKeyAndLaterOnesLoadIt) {
  // The capture has to exist before the signer, since the messages checked below are logged during
  // construction.
  base::log::Capture capture;
  const SoftwareSigner first("node", dir_.path());
  EXPECT_EQ(test::read_bytes(key_path()).size(), 32u);
  EXPECT_EQ(test::mode_of(key_path()), 0600u);
  EXPECT_EQ(messages_of(capture),
            (std::vector<std::string>{"SoftwareSigner: initializing with persistent storage",
                                      "SoftwareSigner: generating new ECDSA P-256 key",
                                      "SoftwareSigner: new key generated and saved to disk"}));
  const Bytes stored = test::read_bytes(key_path());
  // The file is the scalar itself: the key it gives has the signer's public key.
  const P256SigningKey from_file = key_of(hex_encode(stored));
  // The bare key's public key is copied into Bytes so that it has the same type as the signer's
  // before the comparison.
  EXPECT_EQ(Bytes(from_file.public_key().begin(), from_file.public_key().end()),
            first.public_key());

  // Drops the events of the first construction, so that the list below shows the loading path
  // alone: no message about generating or saving.
  capture.clear();
  const SoftwareSigner second("node", dir_.path());
  EXPECT_EQ(second.public_key(), first.public_key());
  EXPECT_EQ(test::read_bytes(key_path()), stored);
  EXPECT_EQ(messages_of(capture),
            (std::vector<std::string>{"SoftwareSigner: initializing with persistent storage",
                                      "SoftwareSigner: loaded existing key from disk"}));
  // Index 1 is the loading event, after the initializing one.
  const base::log::Event loaded = capture.events()[1];
  EXPECT_EQ(loaded.target, "fenra_keyring::software");
  EXPECT_EQ(loaded.fields, (std::vector<base::log::EventField>{{"alias", "node"},
                                                               {"key_path", key_path().string()}}));
}

// Covers two kinds of damage with separate texts: a wrong length (0, 31 or 33 bytes) and 32 bytes
// that are no valid scalar (zero, or the order n). Both have to end in InvalidKey with the file
// left as it was, because replacing it would silently change the node's identity.
TEST_F(SoftwareSignerTest, AnUnusableKeyFileStopsConstructionAndIsKept) {
  const std::string path = key_path().string();
  const std::string kept = "; it is kept: repair or remove it";
  const struct {
    const char* name;
    Bytes content;
    std::string text;
  } cases[] = {
      {"31 bytes", Bytes(31, 7),
       "Invalid key: key file " + path + " must be 32 bytes, got 31 bytes" + kept},
      {"33 bytes", Bytes(33, 7),
       "Invalid key: key file " + path + " must be 32 bytes, got 33 bytes" + kept},
      {"empty", Bytes(), "Invalid key: key file " + path + " must be 32 bytes, got 0 bytes" + kept},
      {"zero scalar", Bytes(32, 0),
       "Invalid key: key file " + path +
           " does not hold a valid P-256 key (scalar is zero or not below the P-256 group "
           "order)" +
           kept},
      {"the order", hex_decode(kGroupOrderHex),
       "Invalid key: key file " + path +
           " does not hold a valid P-256 key (scalar is zero or not below the P-256 group "
           "order)" +
           kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the same file in each round, so the directory listing below should hold this one
    // name and nothing else.
    test::write_bytes(key_path(), c.content);
    base::log::Capture capture;
    const auto e =
        test::expect_throws<KeyringError>([&] { SoftwareSigner signer("node", dir_.path()); });
    EXPECT_EQ(e.kind(), KeyringError::Kind::InvalidKey);
    EXPECT_EQ(e.what(), c.text);
    // The file is the node's key whatever it holds: never rewritten, nothing minted beside it.
    EXPECT_EQ(test::read_bytes(key_path()), c.content);
    EXPECT_EQ(test::names_in(dir_.path()), std::vector<std::string>{"node.p256.key"});
    const auto events = capture.events();
    // The initializing event comes first and the error second. The fatal form guards the indexing
    // that follows.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].level, base::log::Level::kError);
    EXPECT_EQ(events[1].message, "SoftwareSigner: key file unusable, kept unchanged");
    // The logged error field must equal the exception's full text, so log and caller report the
    // same thing.
    EXPECT_EQ(events[1].fields, (std::vector<base::log::EventField>{
                                    {"alias", "node"}, {"key_path", path}, {"error", c.text}}));
  }
}

TEST_F(SoftwareSignerTest, StorageFailuresAreStorageErrorsWithTheSystemText) {
  // Takes the text without its prefix: the exception carries "Storage failed: " in front of it,
  // while the log event holds the bare text.
  const auto expect_failure = [](const std::filesystem::path& dir, const std::string& text) {
    base::log::Capture capture;
    try {
      SoftwareSigner signer("node", dir);
      // Non-fatal, so the log checks below still run when the constructor wrongly succeeds.
      ADD_FAILURE() << "constructed";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.kind(), KeyringError::Kind::StorageFailed);
      EXPECT_EQ(e.what(), "Storage failed: " + text);
    }
    const auto events = capture.events();
    ASSERT_FALSE(events.empty());
    // Looks at the last event, so the check holds however many messages were logged before the
    // failure.
    EXPECT_EQ(events.back().level, base::log::Level::kError);
    EXPECT_EQ(events.back().message, text);
  };
  // A file where the key directory should be.
  test::write_bytes(dir_ / "file", Bytes{1});
  // A regular file stands in the middle of the path, so the system refuses to create "keys" under
  // it.
  expect_failure(dir_ / "file" / "keys", "Failed to create key directory: Not a directory");
}

TEST_F(SoftwareSignerTest, AKeyPathThatCannotBeReadIsAnErrorNamingIt) {
  // A directory where the key file belongs is not a missing key: nothing is minted.
  std::filesystem::create_directory(key_path());
  const auto e =
      test::expect_throws<KeyringError>([&] { SoftwareSigner signer("node", dir_.path()); });
  EXPECT_EQ(e.kind(), KeyringError::Kind::StorageFailed);
  EXPECT_EQ(e.what(),
            "Storage failed: Failed to read key file " + key_path().string() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(key_path()));
  EXPECT_EQ(test::names_in(dir_.path()), std::vector<std::string>{"node.p256.key"});
}

// Fixes the outer formats: a public key of 65 bytes, 0x04 followed by two 32-byte coordinates, and
// a signature of 64 bytes, r and s with 32 each. The empty message is signed too, as it is a valid
// input.
TEST_F(SoftwareSignerTest, SignaturesAreDeterministicRawAndVerify) {
  const SoftwareSigner signer("node", dir_.path());
  EXPECT_EQ(signer.algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_EQ(signer.hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ(signer.key_id(), "node");
  const Bytes public_key = signer.public_key();
  ASSERT_EQ(public_key.size(), 65u);
  EXPECT_EQ(public_key[0], 0x04);
  for (const std::string_view text : {std::string_view(), std::string_view("record")}) {
    const Bytes a = signer.sign(test::bytes_of(text));
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(signer.sign(test::bytes_of(text)), a);
    EXPECT_TRUE(test::p256_verifies(public_key, test::bytes_of(text), a, true));
  }
}

TEST_F(SoftwareSignerTest, HasKeyAndDeleteKeyFollowTheFile) {
  SoftwareSigner signer("node", dir_.path());
  EXPECT_TRUE(signer.has_key("node"));
  // As long as the key file exists, an alias the signer was not built with is reported as present
  // as well. After the deletion below, only the signer's own alias still is.
  EXPECT_TRUE(signer.has_key("other"));

  // Deleting is stricter than has_key: an alias that was just reported as present is refused when
  // it is not the signer's own, and the file stays.
  try {
    signer.delete_key("other");
    FAIL() << "deleted";
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.kind(), KeyringError::Kind::KeyNotFound);
    EXPECT_STREQ(e.what(), "Key not found: other");
  }
  EXPECT_TRUE(std::filesystem::exists(key_path()));

  base::log::Capture capture;
  signer.delete_key("node");
  EXPECT_FALSE(std::filesystem::exists(key_path()));
  EXPECT_EQ(messages_of(capture), std::vector<std::string>{"Software key deleted from disk"});
  // The signer keeps its key in memory, so after the file is gone it still reports its own alias
  // and still signs. Deletion takes effect for later constructions, not for this object.
  EXPECT_TRUE(signer.has_key("node"));
  EXPECT_FALSE(signer.has_key("other"));
  const auto message = test::bytes_of("after delete");
  EXPECT_TRUE(test::p256_verifies(signer.public_key(), message, signer.sign(message), true));

  capture.clear();
  // Deleting again is a quiet success: no exception and no second log message.
  EXPECT_NO_THROW(signer.delete_key("node"));
  EXPECT_TRUE(capture.events().empty());

  // The next construction makes a new key.
  const SoftwareSigner next("node", dir_.path());
  EXPECT_NE(next.public_key(), signer.public_key());
}

TEST_F(SoftwareSignerTest, AnAliasWithASeparatorIsRefusedAndNothingIsCreated) {
  // The directory "keys" does not exist yet. The empty listing below therefore proves that the
  // alias is checked before the directory is created.
  const auto e =
      test::expect_throws<KeyringError>([&] { SoftwareSigner signer("team/node", dir_ / "keys"); });
  EXPECT_EQ(e.kind(), KeyringError::Kind::InvalidConfiguration);
  EXPECT_STREQ(e.what(),
               "Invalid configuration: alias must not hold a path separator ('/' or '\\'): "
               "\"team/node\"");
  EXPECT_TRUE(test::names_in(dir_.path()).empty());
}

TEST_F(SoftwareSignerTest, AttestationIsTheSoftwareFormWhateverTheChallenge) {
  const SoftwareSigner signer("node", dir_.path());
  const PlatformAttestation attestation = signer.attestation();
  ASSERT_TRUE(std::holds_alternative<SoftwareAttestation>(attestation));
  const auto& software = std::get<SoftwareAttestation>(attestation);
  EXPECT_EQ(software.key_derivation, "random");
  EXPECT_EQ(software.storage, "file:" + key_path().string());
  // A search limited to position 0 works as a starts-with test, which leaves the rest of the
  // warning free to change.
  EXPECT_EQ(software.security_warning.rfind("SOFTWARE_ONLY: No hardware binding available.", 0),
            0u);
  EXPECT_NE(software.security_warning.find("without encryption"), std::string::npos);
  // The challenge leaves no trace in the result, so a caller cannot take this attestation as proof
  // of freshness.
  EXPECT_EQ(signer.attestation_with_challenge(Bytes{1, 2, 3}), attestation);
}

TEST_F(SoftwareSignerTest, GenerateKeyNeverReplacesTheKey) {
  const SoftwareSigner signer("node", dir_.path());
  const Bytes stored = test::read_bytes(key_path());
  try {
    // The second option demands hardware, which this signer refuses outright instead of falling
    // back to software.
    signer.generate_key({"node", true});
    FAIL() << "generated";
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareError);
    EXPECT_STREQ(e.what(),
                 "Hardware security error: Hardware required but SoftwareSigner has no hardware "
                 "support");
  }
  base::log::Capture capture;
  // The alias in the options reaches only the log field. The key path stays that of "node", and
  // the unchanged bytes below show that the call writes no new key.
  signer.generate_key({"named-in-options", false});
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "Software key already generated and persisted");
  EXPECT_EQ(capture.events()[0].fields,
            (std::vector<base::log::EventField>{{"alias", "named-in-options"},
                                                {"key_path", key_path().string()}}));
  EXPECT_EQ(test::read_bytes(key_path()), stored);
}

}  // namespace
}  // namespace fenra::keyring
