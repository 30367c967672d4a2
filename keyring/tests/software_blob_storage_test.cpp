/*
 * Runs SoftwareSecureBlobStorage against a real temporary directory and checks what it leaves on
 * disk, what it throws and what it logs. A blob goes in through store_blob, is encrypted under a
 * key derived from the 32-byte master key and the blob's identifier, and lands in a file named
 * after the alias and the sanitized identifier; load_blob takes the same path back. Several cases
 * plant, cut or remove files directly and then use a new instance, so that no answer can come from
 * memory. The log checks depend on the debug level that the fixture sets.
 */
#include "fenra/keyring/software_blob_storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/keyring/error.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using base::log::Capture;
using base::log::EventField;
using base::log::Level;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using test::expect_throws;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives each test its own directory and lowers the log threshold to debug, without which the debug
// events compared below could be filtered out. The level outlives a single test, so SetUp saves it
// before changing it and TearDown puts it back.
class SoftwareBlobStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = base::log::level();
    base::log::set_level(Level::kDebug);
  }
  void TearDown() override { base::log::set_level(saved_level_); }

  std::filesystem::path master_path(std::string_view alias = "node") const {
    return dir_ / (std::string(alias) + ".master.key");
  }

  test::TempDir dir_;
  Level saved_level_ = Level::kInfo;
};

TEST_F(SoftwareBlobStorageTest, FirstStoreCreatesTheMasterKeyAndANewInstanceReadsItBack) {
  Capture capture;
  const auto storage_dir = dir_ / "nested" / "store";
  SoftwareSecureBlobStorage first("node", storage_dir);
  EXPECT_FALSE(first.is_hardware_backed());
  // The constructor makes the directory but no key. The master key appears with the first
  // operation that needs it, which is why it is absent here and present after store_blob.
  EXPECT_FALSE(std::filesystem::exists(storage_dir / "node.master.key"));

  const Bytes secret = test::pattern(100, 3);
  first.store_blob("wallet", secret);
  const auto key_path = storage_dir / "node.master.key";
  EXPECT_EQ(test::read_bytes(key_path).size(), 32u);
  EXPECT_EQ(test::mode_of(key_path), 0600u);
  const auto blob_path = storage_dir / "node.wallet.blob";
  // Nonce, ciphertext and tag: GCM adds no padding, so 100 bytes of plaintext give a file of 12 +
  // 100 + 16 = 128 bytes.
  EXPECT_EQ(test::read_bytes(blob_path).size(), 12u + 100u + 16u);
  EXPECT_EQ(test::mode_of(blob_path), 0600u);
  // An exact list of names, so a leftover temporary file would fail here too.
  EXPECT_THAT(test::names_in(storage_dir), ElementsAre("node.master.key", "node.wallet.blob"));

  auto events = capture.events();
  // Stops the test on a wrong count, because the lines below index up to events[2]. The expected
  // order is construction, key generation, blob written.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, "fenra_keyring::software_storage");
  EXPECT_EQ(events[0].message, "SoftwareSecureBlobStorage initialized");
  EXPECT_THAT(events[0].fields, ElementsAre(EventField{"alias", "node"},
                                            EventField{"storage_dir", storage_dir.string()}));
  EXPECT_EQ(events[1].level, Level::kInfo);
  EXPECT_EQ(events[1].message, "Generated and stored random master key");
  EXPECT_EQ(events[2].level, Level::kDebug);
  EXPECT_EQ(events[2].message, "Stored encrypted blob");
  EXPECT_THAT(events[2].fields,
              ElementsAre(EventField{"key_id", "wallet"}, EventField{"path", blob_path.string()}));

  capture.clear();
  // The second instance has no key in memory and has to read the one on disk. Had it generated a
  // new one, load_blob would fail to decrypt.
  SoftwareSecureBlobStorage second("node", storage_dir);
  EXPECT_EQ(second.load_blob("wallet"), secret);
  events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].level, Level::kDebug);
  EXPECT_EQ(events[1].message, "Loaded existing master key");
  EXPECT_EQ(events[2].message, "Loaded encrypted blob");
  // A load logs the identifier alone, while a store also logs the path.
  EXPECT_THAT(events[2].fields, ElementsAre(EventField{"key_id", "wallet"}));
}

// A blob written by python3-cryptography (HKDF-SHA256 with the storage label as salt and the
// key id as info, then AES-256-GCM): the file format and the key derivation are the ones
// documented.
TEST_F(SoftwareBlobStorageTest, ReadsABlobMadeByAnIndependentImplementation) {
  test::write_bytes(master_path(),
                    base::hex_decode("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3"
                                     "c3d3e3f"));
  test::write_bytes(dir_ / "node.wallet_seed.blob",
                    base::hex_decode("0102030405060708090a0b0c30c3d75fb91ec167aab9d9de0d57c4f59"
                                     "28b624e8fb04b673b7316ff760911"));
  SoftwareSecureBlobStorage storage("node", dir_.path());
  // The slash becomes an underscore in the file name only; the key derivation gets "wallet/seed"
  // as passed. The planted file has 12 + 15 + 16 = 43 bytes for the 15-byte text.
  EXPECT_EQ(storage.load_blob("wallet/seed"), bytes_of("the wallet seed"));
}

TEST_F(SoftwareBlobStorageTest, EveryWriteTakesAFreshNonceAndReplacesTheBlob) {
  SoftwareSecureBlobStorage storage("node", dir_.path());
  const auto path = dir_ / "node.k.blob";
  storage.store_blob("k", bytes_of("same"));
  const Bytes first = test::read_bytes(path);
  storage.store_blob("k", bytes_of("same"));
  const Bytes second = test::read_bytes(path);
  EXPECT_NE(first, second);
  // Compares the first 12 bytes on their own to pin the difference on the nonce. Both writes use
  // the same key, and repeating a nonce under one key breaks the secrecy and the authentication of
  // GCM.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
  EXPECT_EQ(storage.load_blob("k"), bytes_of("same"));

  // An empty value is a valid blob: 12 + 0 + 16 = 28 bytes on disk, and it loads as empty instead
  // of being reported as missing.
  storage.store_blob("k", {});
  EXPECT_EQ(test::read_bytes(path).size(), 28u);
  EXPECT_TRUE(storage.load_blob("k").empty());
  // No temporary file is left behind.
  EXPECT_THAT(test::names_in(dir_.path()), ElementsAre("node.k.blob", "node.master.key"));
}

TEST_F(SoftwareBlobStorageTest, AbsentBlobsAreNotFoundAndDeleteIsIdempotent) {
  SoftwareSecureBlobStorage storage("node", dir_.path());
  const auto missing = expect_throws<KeyringError>([&] { storage.load_blob("ghost:1"); });
  EXPECT_EQ(missing.kind(), KeyringError::Kind::KeyNotFound);
  EXPECT_EQ(missing.field(), "ghost:1");  // the identifier as given, not its file name
  EXPECT_FALSE(storage.blob_exists("ghost:1"));

  // Capturing starts after the failed load, so the empty event list speaks for delete_blob alone:
  // deleting an absent blob neither throws nor logs.
  Capture capture;
  storage.delete_blob("ghost:1");
  EXPECT_TRUE(capture.events().empty());

  storage.store_blob("real", bytes_of("x"));
  EXPECT_TRUE(storage.blob_exists("real"));
  // Drops the events of the store above, leaving the deletion as the single event to check.
  capture.clear();
  storage.delete_blob("real");
  EXPECT_FALSE(storage.blob_exists("real"));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::kInfo);
  EXPECT_EQ(events[0].message, "Deleted blob");
  EXPECT_THAT(events[0].fields, ElementsAre(EventField{"key_id", "real"}));
  // Deleting never touches the master key.
  EXPECT_TRUE(std::filesystem::exists(master_path()));
}

// Both "a/b" and "a_b" map to node.a_b.blob, yet the identifier as passed goes into the key
// derivation. Calls that look only at file names treat the two as one, and calls that decrypt tell
// them apart.
TEST_F(SoftwareBlobStorageTest, SanitizedNamesShareAFileButNotAKey) {
  SoftwareSecureBlobStorage storage("node", dir_.path());
  storage.store_blob("a/b", bytes_of("secret"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "node.a_b.blob"));
  EXPECT_TRUE(storage.blob_exists("a_b"));
  // Listing returns the names found on disk, so a name from here need not be an identifier that
  // load_blob can open, as the next call shows.
  EXPECT_THAT(storage.list_blobs(), ElementsAre("a_b"));

  const auto e = expect_throws<KeyringError>([&] { storage.load_blob("a_b"); });
  EXPECT_EQ(e.kind(), KeyringError::Kind::StorageFailed);
  EXPECT_THAT(e.what(), StartsWith("Storage failed: Decryption failed: "));
  // The failed attempt under the other identifier left the file intact.
  EXPECT_EQ(storage.load_blob("a/b"), bytes_of("secret"));

  // Nine characters, from the slash to the bar, each turn into one underscore. The dot is kept.
  storage.store_blob("x/\\:*?\"<>|.y", bytes_of("z"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "node.x_________.y.blob"));
}

TEST_F(SoftwareBlobStorageTest, ListsOnlyCompleteBlobNamesOfTheAlias) {
  SoftwareSecureBlobStorage storage("a", dir_.path());
  storage.store_blob("one", bytes_of("1"));
  // Each name probes one edge of the match: "ab.five.blob" lacks the dot after the alias,
  // "a.two.blob.tmp" and "a.six.blobx" end wrongly, "b.three.blob" has another alias, and the last
  // one is not valid UTF-8 and is left out of the list.
  for (const char* name : {"a.blob", "a..blob", "a.two.blob.tmp", "b.three.blob", "a.b.four.blob",
                           "ab.five.blob", "a.six.blobx", "a.\xff\xfe.blob"}) {
    // The content is not a real encrypted blob. It can be anything, since listing goes by name.
    test::write_bytes(dir_ / name, test::pattern(40, 1));
  }
  // "a.blob" is shorter than prefix and suffix together; "a..blob" is the empty name; the
  // blobs of alias "a.b" look like names of alias "a" beginning with "b.".
  EXPECT_THAT(storage.list_blobs(), UnorderedElementsAre("one", "", "b.four"));
}

TEST_F(SoftwareBlobStorageTest, DescribeCountsTheAliasBlobs) {
  SoftwareSecureBlobStorage storage("node", dir_.path());
  for (const char* id : {"x", "y", "z"}) storage.store_blob(id, bytes_of(id));
  SoftwareSecureBlobStorage other("other", dir_.path());
  // Shares the directory under another alias, so the count of 3 below shows that describe filters
  // by alias.
  other.store_blob("w", bytes_of("w"));
  EXPECT_EQ(storage.describe(),
            "SoftwareSecureBlobStorage:\n- Alias: node\n- Storage dir: " + dir_.path().string() +
                "\n- Hardware backed: false\n- Stored keys: 3");

  // A directory that has gone away lists as an error and describes as empty.
  const auto gone = dir_ / "gone";
  // The constructor creates the directory, and since no key exists yet it is still empty. That is
  // what lets the plain remove on the next line succeed.
  SoftwareSecureBlobStorage vanished("node", gone);
  std::filesystem::remove(gone);
  const auto e = expect_throws<KeyringError>([&] { vanished.list_blobs(); });
  EXPECT_EQ(e.what(), std::string("Storage failed: Failed to read storage directory: No such "
                                  "file or directory"));
  EXPECT_THAT(vanished.describe(), ::testing::EndsWith("- Stored keys: 0"));
}

TEST_F(SoftwareBlobStorageTest, TruncatedBlobsAreRefused) {
  SoftwareSecureBlobStorage storage("node", dir_.path());
  storage.store_blob("k", bytes_of("0123456789abcdef"));
  const Bytes full = test::read_bytes(dir_ / "node.k.blob");
  // 12 + 16 + 16 = 44 bytes, so the loop below tries each length from 0 to 43.
  ASSERT_EQ(full.size(), 44u);
  for (std::size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    test::write_bytes(dir_ / "node.k.blob", std::span<const std::uint8_t>(full).first(length));
    const auto e = expect_throws<KeyringError>([&] { storage.load_blob("k"); });
    EXPECT_EQ(e.kind(), KeyringError::Kind::StorageFailed);
    // Below 12 bytes there is no whole nonce and the length check answers. From 12 on decryption
    // is tried and fails: 27 bytes leave 15 after the nonce, less than a tag, and 43 bytes lack
    // only the last one.
    if (length < 12) {
      EXPECT_EQ(e.what(), std::string("Storage failed: Encrypted data too short"));
    } else {
      EXPECT_THAT(e.what(), StartsWith("Storage failed: Decryption failed: "));
    }
  }
}

TEST_F(SoftwareBlobStorageTest, ALostMasterKeyIsReplacedAndOldBlobsStayUnreadable) {
  {
    // The inner scope ends this instance before the key file is removed, so its in-memory key
    // cannot play a part later.
    SoftwareSecureBlobStorage storage("node", dir_.path());
    storage.store_blob("k", bytes_of("old"));
  }
  const Bytes old_key = test::read_bytes(master_path());
  const Bytes old_blob = test::read_bytes(dir_ / "node.k.blob");
  std::filesystem::remove(master_path());

  SoftwareSecureBlobStorage storage("node", dir_.path());
  // A load also creates a missing master key. The new key cannot open the old blob, so the call
  // fails, but the key file exists afterwards.
  const auto e = expect_throws<KeyringError>([&] { storage.load_blob("k"); });
  EXPECT_THAT(e.what(), StartsWith("Storage failed: Decryption failed: "));
  EXPECT_EQ(test::read_bytes(master_path()).size(), 32u);
  EXPECT_NE(test::read_bytes(master_path()), old_key);
  // The unreadable blob is kept byte for byte, so putting the old key file back would make it
  // readable again.
  EXPECT_EQ(test::read_bytes(dir_ / "node.k.blob"), old_blob);
}

TEST_F(SoftwareBlobStorageTest, AMasterKeyOfTheWrongLengthIsNeverOverwritten) {
  const Bytes short_key = test::pattern(31, 8);
  test::write_bytes(master_path(), short_key);
  // Without a blob file in place, load_blob could end in KeyNotFound and miss the key length
  // error.
  test::write_bytes(dir_ / "node.k.blob", test::pattern(40, 1));
  // Construction succeeds with a bad key file, because the key is read at first use.
  SoftwareSecureBlobStorage storage("node", dir_.path());
  // The second round shows that a failed call neither repairs the key file nor changes the answer
  // of the next call.
  for (int round = 0; round < 2; ++round) {
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { storage.store_blob("k", bytes_of("x")); }, [&] { storage.load_blob("k"); }}) {
      const auto e = expect_throws<KeyringError>(call);
      EXPECT_EQ(e.kind(), KeyringError::Kind::StorageFailed);
      EXPECT_EQ(e.what(), std::string("Storage failed: Invalid master key length: 31"));
    }
  }
  EXPECT_EQ(test::read_bytes(master_path()), short_key);
}

TEST_F(SoftwareBlobStorageTest, ReportsDirectoryReadAndRenameFailures) {
  // A regular file in the place of a parent directory makes directory creation fail.
  test::write_bytes(dir_ / "file", test::pattern(1, 1));
  const auto e =
      expect_throws<KeyringError>([&] { SoftwareSecureBlobStorage("node", dir_ / "file" / "x"); });
  EXPECT_EQ(e.kind(), KeyringError::Kind::StorageFailed);
  EXPECT_EQ(e.what(),
            std::string("Storage failed: Failed to create storage directory: Not a directory"));

  SoftwareSecureBlobStorage storage("node", dir_.path());
  // A non-empty directory where the blob file belongs: the rename cannot replace it.
  std::filesystem::create_directories(dir_ / "node.d.blob" / "inner");
  // Encryption comes before the rename, so the master key is already made when this store fails.
  // That is why node.master.key is in the final list of names.
  const auto rename = expect_throws<KeyringError>([&] { storage.store_blob("d", bytes_of("x")); });
  EXPECT_THAT(rename.what(), StartsWith("Storage failed: Failed to rename blob: "));
  const auto read = expect_throws<KeyringError>([&] { storage.load_blob("d"); });
  EXPECT_EQ(read.what(), std::string("Storage failed: Failed to read blob: Is a directory"));
  const auto del = expect_throws<KeyringError>([&] { storage.delete_blob("d"); });
  EXPECT_THAT(del.what(), StartsWith("Storage failed: Failed to delete blob: "));
  // The failed write left no temporary file.
  EXPECT_THAT(test::names_in(dir_.path()), ElementsAre("file", "node.d.blob", "node.master.key"));
}

TEST_F(SoftwareBlobStorageTest, ConcurrentFirstUsesEndWithOneMasterKey) {
  // Keeps debug and info events of all the threads out of the log. TearDown restores the level.
  base::log::set_level(Level::kWarn);
  // Two instances over one directory (as two processes would have), each used by several
  // threads at once from a cold start.
  SoftwareSecureBlobStorage a("node", dir_.path());
  SoftwareSecureBlobStorage b("node", dir_.path());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads run. Everything
    // else is shared by reference and outlives them, thanks to the joins below.
    threads.emplace_back([&, i] {
      SoftwareSecureBlobStorage& storage = i % 2 == 0 ? a : b;
      const std::string id = "blob-" + std::to_string(i);
      // The first store of each thread may race to create the master key. Had two keys been used,
      // blobs written under the losing one would fail to load below.
      storage.store_blob(id, bytes_of(id));
      storage.store_blob("shared", bytes_of("shared value"));
    });
  }
  for (auto& t : threads) t.join();

  // A new instance takes the key from disk, so each blob must have been encrypted under the key
  // that stayed there.
  SoftwareSecureBlobStorage reader("node", dir_.path());
  for (int i = 0; i < kThreads; ++i) {
    const std::string id = "blob-" + std::to_string(i);
    EXPECT_EQ(reader.load_blob(id), bytes_of(id));
  }
  EXPECT_EQ(reader.load_blob("shared"), bytes_of("shared value"));
  // Eight own identifiers and the shared one make 9 blobs; the master key file makes 10 names in
  // the directory.
  EXPECT_EQ(reader.list_blobs().size(), kThreads + 1u);
  EXPECT_EQ(test::names_in(dir_.path()).size(), kThreads + 2u);  // no temporary files remain
}

}  // namespace
}  // namespace fenra::keyring
