/*
 * Checks how a keystore of 64-byte transport identities behaves over its blob storage. An
 * in-memory storage with a failure switch covers length checks and error passing, while one shared
 * round trip runs over the software storage and the TPM plugin storage. The last tests replace the
 * process-wide random source and prove that a failed draw or a failed health gate stores nothing.
 * The gate remembers its failure, so that case runs in a child process.
 */
#include "fenra/keyring/transport_keystore.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "fenra/keyring/tpm_blob_storage.hpp"
#include "plugin/plugin_fixture.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using test::expect_throws;
using test::pattern;
using test::TempDir;
using Kind = KeyringError::Kind;

// Blobs in memory; every call is counted and each operation can be made to fail.
class MemoryBlobs final : public SecureBlobStorage {
 public:
  // Refers to the fixture's map, so a test can plant or inspect blobs without going through the
  // keystore. The transparent comparator lets find and contains take a string_view directly.
  std::map<std::string, Bytes, std::less<>>& blobs;
  int& stores;
  // Read on each call, so a test can switch failures on after the keystore has taken ownership.
  bool fail = false;

  MemoryBlobs(std::map<std::string, Bytes, std::less<>>& b, int& s) : blobs(b), stores(s) {}

  void store_blob(std::string_view id, std::span<const std::uint8_t> bytes) override {
    // Counted before the failure check: a refused store still counts, and a count of 0 means the
    // storage was never asked.
    ++stores;
    if (fail) throw KeyringError::storage_failed("disk full");
    blobs[std::string(id)] = Bytes(bytes.begin(), bytes.end());
  }
  Bytes load_blob(std::string_view id) const override {
    // Checked before the lookup, so a locked storage is reported as such and not as an absent key.
    if (fail) throw KeyringError::platform_error("keychain locked");
    const auto it = blobs.find(id);
    if (it == blobs.end()) throw KeyringError::key_not_found(std::string(id));
    return it->second;
  }
  bool blob_exists(std::string_view id) const override { return blobs.contains(id); }
  void delete_blob(std::string_view id) override {
    if (fail) throw KeyringError::storage_failed("read-only");
    blobs.erase(std::string(id));
  }
  std::vector<std::string> list_blobs() const override { return {}; }
  bool is_hardware_backed() const override { return false; }
  std::string describe() const override { return "memory"; }
};

// Keystore over MemoryBlobs with its insides in reach. The map and counter are declared before the
// keystore, so they outlive the storage that refers to them.
struct MemoryKeystore {
  std::map<std::string, Bytes, std::less<>> blobs;
  int stores = 0;
  MemoryBlobs* storage = nullptr;
  std::unique_ptr<BlobTransportKeystore> keystore;

  MemoryKeystore() {
    auto owned = std::make_unique<MemoryBlobs>(blobs, stores);
    // Taken before the move, which leaves owned null; valid for as long as keystore holds the
    // storage.
    storage = owned.get();
    keystore = std::make_unique<BlobTransportKeystore>(std::move(owned));
  }
};

Bytes bytes_of(const crypto::SecretBytes<64>& s) {
  return Bytes(s.bytes().begin(), s.bytes().end());
}

TEST(BlobTransportKeystore, LoadTellsAbsentFromWrongLengthAndLeavesTheBlob) {
  struct Case {
    const char* name;
    std::size_t length;
    const char* error;  // null: loads
  };
  // Lengths on both sides of 64. The 0 case shows that an empty blob is an error and not an absent
  // identity.
  const Case cases[] = {
      {"relay", 32, "Invalid key: transport identity relay is 32 bytes, expected 64"},
      {"empty", 0, "Invalid key: transport identity empty is 0 bytes, expected 64"},
      {"long", 65, "Invalid key: transport identity long is 65 bytes, expected 64"},
      {"node/main", 64, nullptr},
  };
  MemoryKeystore m;
  // Written straight into the map, since the keystore's own store takes exactly 64 bytes.
  for (const Case& c : cases) m.blobs[c.name] = pattern(c.length, 7);
  EXPECT_FALSE(m.keystore->load("unknown").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      const auto loaded = m.keystore->load(c.name);
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(bytes_of(*loaded), pattern(64, 7));
      continue;
    }
    const KeyringError e = expect_throws<KeyringError>([&] { (void)m.keystore->load(c.name); });
    EXPECT_EQ(e.kind(), Kind::InvalidKey);
    EXPECT_STREQ(e.what(), c.error);
    // A refused load neither deletes nor rewrites the blob.
    EXPECT_EQ(m.blobs.at(c.name), pattern(c.length, 7));
  }
}

TEST(BlobTransportKeystore, StorageErrorsReachTheCallerUnchanged) {
  MemoryKeystore m;
  m.storage->fail = true;
  const std::array<std::uint8_t, 64> identity{};
  // Each call meets the storage's own error. For generate_and_store that means the mint succeeded
  // and the store after it threw, so the text is not a key generation failure.
  const std::pair<std::function<void()>, const char*> calls[] = {
      {[&] { m.keystore->store("a", identity); }, "Storage failed: disk full"},
      {[&] { (void)m.keystore->load("a"); }, "Platform error: keychain locked"},
      {[&] { m.keystore->delete_identity("a"); }, "Storage failed: read-only"},
      {[&] { m.keystore->generate_and_store("a"); }, "Storage failed: disk full"},
  };
  for (const auto& [call, text] : calls) {
    SCOPED_TRACE(text);
    EXPECT_STREQ(expect_throws<KeyringError>(call).what(), text);
  }
  EXPECT_TRUE(m.blobs.empty());
}

// Over both real storages: what is stored loads back byte for byte, a minted identity is kept
// and differs from the next one, and a deleted one is absent.
void round_trip(TransportKeystore& keystore) {
  // The temporary pattern lives until the end of this full expression, so the span stays valid
  // during the store.
  keystore.store("relay", std::span<const std::uint8_t, 64>(pattern(64, 3).data(), 64));
  const auto loaded = keystore.load("relay");
  // A failed ASSERT leaves round_trip but not the calling test, which goes on with its next line.
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(bytes_of(*loaded), pattern(64, 3));

  keystore.generate_and_store("minted-a");
  keystore.generate_and_store("minted-b");
  const auto a = keystore.load("minted-a");
  const auto b = keystore.load("minted-b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(bytes_of(*a), bytes_of(*b));
  // Rules out a mint that stored its buffer without filling it.
  EXPECT_NE(bytes_of(*a), Bytes(64, 0));

  keystore.delete_identity("relay");
  EXPECT_FALSE(keystore.load("relay").has_value());
  // Deleting one identity leaves the others; minted-b also stays behind for the software test's
  // second keystore.
  EXPECT_TRUE(keystore.load("minted-a").has_value());
}

TEST(BlobTransportKeystore, RoundTripsOverTheSoftwareStorage) {
  TempDir dir;
  BlobTransportKeystore keystore(std::make_unique<SoftwareSecureBlobStorage>("node", dir.path()));
  EXPECT_FALSE(keystore.is_hardware_backed());
  round_trip(keystore);
  // A second keystore over the same directory reads what the first kept.
  BlobTransportKeystore again(std::make_unique<SoftwareSecureBlobStorage>("node", dir.path()));
  EXPECT_TRUE(again.load("minted-b").has_value());
}

TEST(BlobTransportKeystore, RoundTripsOverTheTpmPluginStorage) {
  FENRA_REQUIRE_TEST_PLUGINS();
  // Declared before the keystore, so it is destroyed after the storage that uses it.
  test::TestPlugin plugin;
  TempDir dir;
  BlobTransportKeystore keystore(std::make_unique<PluginTpmSecureBlobStorage>("node", dir.path()));
  EXPECT_TRUE(keystore.is_hardware_backed());
  round_trip(keystore);
}

// A nonzero return is the errno of the failed draw; EAGAIN is the 11 in the expected message on
// Linux.
int eagain_source(std::uint8_t*, std::size_t) { return EAGAIN; }

TEST(BlobTransportKeystore, AFailedDrawStoresNothing) {
  ensure_rng_healthy();  // the gate passes first; the draw after it fails
  MemoryKeystore m;
  crypto::testing::set_os_random_source(&eagain_source);
  const KeyringError e =
      expect_throws<KeyringError>([&] { m.keystore->generate_and_store("relay"); });
  // Cleared right after the call, so later tests in this process do not draw from the failing
  // source.
  crypto::testing::set_os_random_source(nullptr);
  EXPECT_EQ(e.kind(), Kind::KeyGenerationFailed);
  EXPECT_STREQ(e.what(),
               "Key generation failed: RNG health check failed; refusing to mint: Serialization "
               "error: OsRng fill: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(m.stores, 0);
}

// Reports success with constant bytes, so the refusal has to come from the health test and not
// from a read error.
int constant_zero_source(std::uint8_t* out, std::size_t len) {
  std::memset(out, 0, len);
  return 0;
}

// In a fresh child: a source that fails the start-up test, so the gate refuses every mint.
void mint_behind_a_failed_gate() {
  // Must precede the first mint, because the gate's verdict is kept once reached.
  crypto::testing::set_os_random_source(&constant_zero_source);
  MemoryKeystore m;
  // The first mint runs the start-up test and fails on the repeated byte; the second finds the
  // stored verdict and gives the shorter text.
  const char* expected[] = {
      "Key generation failed: SP 800-90B startup health check FAILED (repetition-count: byte "
      "value 0x00 repeated > 32 times consecutively); refusing to mint key material",
      "Key generation failed: RNG health latch is FAILED; refusing to mint key material",
  };
  for (const char* text : expected) {
    try {
      m.keystore->generate_and_store("relay");
      std::fprintf(stderr, "minted behind a failed gate\n");
      std::exit(1);
    } catch (const KeyringError& e) {
      if (e.kind() != Kind::KeyGenerationFailed || std::strcmp(e.what(), text) != 0) {
        std::fprintf(stderr, "%s\n", e.debug_string().c_str());
        std::exit(2);
      }
    }
  }
  // Exit codes tell the parent what went wrong: 1 minted, 2 wrong error, 3 storage touched, 0 as
  // expected.
  std::exit(m.stores == 0 && m.blobs.empty() ? 0 : 3);
}

TEST(BlobTransportKeystoreDeathTest, AFailedGateRefusesTheMintAndStoresNothing) {
  // This style runs the test binary anew for the child instead of only forking, so a gate already
  // passed by an earlier test is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(mint_behind_a_failed_gate(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenra::keyring
