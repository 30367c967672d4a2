/*
 * Exercises the device's Ed25519 key and the platform signer's key through the C functions, with
 * the checks made in C++. Each test builds a temporary home first and opens a handle inside it, so
 * stored keys do not pass from one test to the next. Signatures are compared with outside vectors,
 * and persistence is shown by closing one handle and opening another over the same directory. The
 * remaining tests cover refused arguments and key files in an older location, which are picked up
 * without an explicit import.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "ffi_test_support.hpp"

namespace fenra::verify_ffi::test {
namespace {

// The vectors belong to the crypto tests and are reached by a relative path from this module's
// data directory.
const std::string kVectors = std::string(FENRA_TEST_DATA_DIR) + "/../../crypto/tests/vectors/";

// Device-key signatures through the C boundary against python3-nacl's answers (the RFC 8032
// test vectors among them).
TEST(DeviceKey, SignaturesMatchTheIndependentImplementation) {
  // Declared before the handle, so it is destroyed after it and the directories outlast their
  // user.
  TempHome home;
  Handle handle;
  ASSERT_NE(handle.h, nullptr);
  const auto vectors = read_vectors(kVectors + "ed25519.json");
  // One handle serves all vectors, so each import must replace the key of the vector before it.
  for (const auto& v : vectors.find("signatures")->as_array()) {
    const Bytes seed = hex(v.find("seed")->as_string());
    const Bytes message = hex(v.find("message")->as_string());
    ASSERT_EQ(fenra_verify_import_key(handle.h, seed.data(), seed.size()), 0);
    Buffer pub;
    ASSERT_EQ(fenra_verify_get_ed25519_public_key(handle.h, &pub.data, &pub.size), 0);
    // Checked before signing, so a wrongly imported seed is not mistaken for a signing error.
    EXPECT_EQ(pub.bytes(), hex(v.find("public_key")->as_string()));
    Buffer sig;
    // data() of an empty vector may be null. The address of this byte with length 0 passes an
    // empty message through a valid pointer.
    const std::uint8_t empty = 0;
    ASSERT_EQ(fenra_verify_sign_ed25519(handle.h, message.empty() ? &empty : message.data(),
                                        message.size(), &sig.data, &sig.size),
              0);
    EXPECT_EQ(sig.bytes(), hex(v.find("signature")->as_string()));
  }
}

// Follows one key through three handles on the same home: made in the first, loaded and deleted in
// the second, still absent in the third.
TEST(DeviceKey, GenerateImportQueryDeleteAndPersistAcrossHandles) {
  TempHome home;
  // Outlives the first handle's scope, so the second handle's key can be compared with it.
  Bytes first_key;
  {
    Handle handle;
    EXPECT_EQ(fenra_verify_has_key(handle.h), 0);
    base::log::Capture capture;
    base::log::set_level(base::log::Level::kDebug);
    ASSERT_EQ(fenra_verify_generate_key(handle.h), 0);
    EXPECT_EQ(fenra_verify_has_key(handle.h), 1);
    Buffer pub;
    ASSERT_EQ(fenra_verify_get_ed25519_public_key(handle.h, &pub.data, &pub.size), 0);
    first_key = pub.bytes();
    // The success event carries the SHA-256 of the public key.
    bool fingerprint_seen = false;
    for (const auto& e : capture.events()) {
      if (e.message != "Ed25519 key generated successfully") continue;
      for (const auto& f : e.fields) {
        if (f.name == "fingerprint") {
          EXPECT_EQ(f.value, base::hex_encode(crypto::sha256(first_key)));
          // Without this flag the test would pass when the event or its field is missing, because
          // the comparison inside the loop would never run.
          fingerprint_seen = true;
        }
      }
    }
    EXPECT_TRUE(fingerprint_seen);
    // A second generation keeps the key.
    ASSERT_EQ(fenra_verify_generate_key(handle.h), 0);
    Buffer again;
    ASSERT_EQ(fenra_verify_get_ed25519_public_key(handle.h, &again.data, &again.size), 0);
    EXPECT_EQ(again.bytes(), first_key);
    // The key file: 32 raw bytes, owner-only.
    const auto key_file = home.data() / "agent_signing.key";
    ASSERT_TRUE(std::filesystem::exists(key_file));
    EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
    // The mask keeps the nine read, write and execute bits, and equality then means mode 0600: any
    // bit for group or others fails.
    EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  {
    Handle handle;  // a new handle loads the stored key
    Buffer pub;
    ASSERT_EQ(fenra_verify_get_ed25519_public_key(handle.h, &pub.data, &pub.size), 0);
    EXPECT_EQ(pub.bytes(), first_key);
    ASSERT_EQ(fenra_verify_delete_key(handle.h), 0);
    EXPECT_EQ(fenra_verify_has_key(handle.h), 0);
    // A made-up non-null address and size stand in for a caller's old values, so a write by the
    // refused call can be noticed.
    Buffer none{reinterpret_cast<std::uint8_t*>(0x1), 7};
    EXPECT_EQ(fenra_verify_get_ed25519_public_key(handle.h, &none.data, &none.size), -3);
    EXPECT_EQ(none.size, 7u);  // untouched
    // Clears the made-up address before the buffer is destroyed.
    none.data = nullptr;
    std::uint8_t sig_data[1] = {0};
    Buffer sig;
    // Signing without a key gives the same -3 as asking for its public half.
    EXPECT_EQ(fenra_verify_sign_ed25519(handle.h, sig_data, 1, &sig.data, &sig.size), -3);
    EXPECT_FALSE(std::filesystem::exists(home.data() / "agent_signing.key"));
  }
  // Also shows that opening a handle does not create a key by itself.
  Handle handle;
  EXPECT_EQ(fenra_verify_has_key(handle.h), 0);
}

TEST(DeviceKey, WrongLengthsAndNullsAreRefused) {
  TempHome home;
  Handle handle;
  // 33 bytes long, so even the call with the largest length stays inside the vector.
  const Bytes key(33, 7);
  EXPECT_EQ(fenra_verify_import_key(handle.h, key.data(), 31), -1);
  EXPECT_EQ(fenra_verify_import_key(handle.h, key.data(), 33), -1);
  EXPECT_EQ(fenra_verify_import_key(handle.h, nullptr, 32), -1);
  EXPECT_EQ(fenra_verify_import_key(nullptr, key.data(), 32), -1);
  EXPECT_EQ(fenra_verify_has_key(nullptr), -1);
  EXPECT_EQ(fenra_verify_generate_key(nullptr), -1);
  EXPECT_EQ(fenra_verify_delete_key(nullptr), -1);
  // None of the refused imports may have left a key behind.
  EXPECT_EQ(fenra_verify_has_key(handle.h), 0);
}

// An older key file in the user's home is moved into the signer's storage in each of its three
// forms; the file itself stays as it was.
TEST(DeviceKey, OlderKeyFileFormsAreMigrated) {
  const Bytes seed = hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const Bytes expected_pub =
      hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string b64 = base::base64_encode(seed);
  // 32 bytes make 44 base64 characters with one "=", so the unpadded form has 43.
  std::string b64_unpadded = b64;
  while (!b64_unpadded.empty() && b64_unpadded.back() == '=') b64_unpadded.pop_back();
  std::string upper_hex = base::hex_encode(seed);
  // The cast to unsigned char is required, since toupper is undefined for negative values.
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The raw form is exactly 32 bytes without a newline; the text forms end with one, as an editor
  // or shell would leave it.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"raw", std::string(seed.begin(), seed.end())},
      {"base64 padded", b64 + "\n"},
      {"base64 unpadded", b64_unpadded + "\n"},
      {"hex upper case", upper_hex + "\n"},
  };
  for (const auto& [name, content] : forms) {
    SCOPED_TRACE(name);
    // A new home for each form, otherwise the key migrated in the round before would be found and
    // the older file not needed.
    TempHome home;
    std::filesystem::create_directories(home.home() / ".fenra");
    const auto older = home.home() / ".fenra" / "agent_signing.key";
    { std::ofstream(older, std::ios::binary) << content; }
    Handle handle;
    Buffer pub;
    ASSERT_EQ(fenra_verify_get_ed25519_public_key(handle.h, &pub.data, &pub.size), 0);
    EXPECT_EQ(pub.bytes(), expected_pub);
    std::ifstream in(older, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    // Whatever the older form was, the stored copy is the 32 raw bytes.
    EXPECT_EQ(std::filesystem::file_size(home.data() / "agent_signing.key"), 32u);
  }
  // 63 hexadecimal digits are none of the forms.
  TempHome home;
  // All 63 characters are base64 digits as well, but 32 bytes need 43 of them or 44 with padding,
  // so that reading fails too.
  std::filesystem::create_directories(home.home() / ".fenra");
  { std::ofstream(home.home() / ".fenra" / "agent_signing.key") << std::string(63, 'a') << "\n"; }
  // Starts before the handle is opened, so a refusal logged during opening is captured.
  base::log::Capture capture;
  Handle handle;
  EXPECT_EQ(fenra_verify_has_key(handle.h), 0);
  bool refused = false;
  for (const auto& line : capture.lines()) {
    refused |= line.find("(tried raw, base64, hex formats)") != std::string::npos;
  }
  EXPECT_TRUE(refused);
}

TEST(PlatformKey, PublicKeyAndSignatureComeFromThePlatformSigner) {
  TempHome home;
  Handle handle;
  Buffer key, algorithm;
  ASSERT_EQ(
      fenra_verify_get_public_key(handle.h, &key.data, &key.size, &algorithm.data, &algorithm.size),
      0);
  EXPECT_EQ(algorithm.text(), "EcdsaP256");
  // An uncompressed P-256 point: one prefix byte and two coordinates of 32 bytes each.
  EXPECT_EQ(key.size, 65u);
  Buffer sig;
  const std::uint8_t data = 0;
  EXPECT_EQ(fenra_verify_sign(handle.h, &data, 0, &sig.data, &sig.size), 0);
  EXPECT_GT(sig.size, 0u);
  Buffer unused;
  // key.data still holds the buffer from the first call; the refused call must leave it in place.
  EXPECT_EQ(fenra_verify_get_public_key(handle.h, &key.data, nullptr, &unused.data, &unused.size),
            -1);
}

}  // namespace
}  // namespace fenra::verify_ffi::test
