/*
 * Exercises PluginTpmSecureBlobStorage with a test plug-in whose state the tests can set and whose
 * calls they can count. Construction does all the TPM work: it unseals an existing seal file, or
 * seals a new master, proves it by unsealing and then sets earlier key material aside. Blob calls
 * afterwards use the master held in memory and ordinary files. Tests that need the plug-in create
 * the TestPlugin before the storage, since construction already calls it. The last test forks a
 * writer and kills it to check that a blob is replaced as a whole.
 */
#include "fenra/keyring/tpm_blob_storage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fenra/base/log.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/tpm_plugin.hpp"
#include "plugin/plugin_fixture.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using base::log::Capture;
using test::expect_throws;
using test::names_in;
using test::pattern;
using test::read_bytes;
using test::TempDir;
using test::TestPlugin;
using test::write_bytes;
using Kind = KeyringError::Kind;

// Has to match the logged message exactly. One test checks that it is absent and would pass
// without proving anything if the texts drifted apart; the test that expects it would then fail.
constexpr const char* kRoundTripWarning =
    "TPM master was written but did not round-trip through the plugin; NOT superseding any "
    "prior-install key material (FenraVerify#292)";

// Collects the messages of warn level only, in the order they were logged.
std::vector<std::string> warnings(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level == base::log::Level::kWarn) out.push_back(e.message);
  }
  return out;
}

TEST(TpmBlobStorage, FirstConstructionSealsProvesAndSupersedesEarlierKeys) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  TempDir dir;
  write_bytes(dir / "node.master.key", pattern(32, 1));  // left by the software storage
  Capture capture;
  {
    PluginTpmSecureBlobStorage storage("node", dir.path());
    EXPECT_TRUE(storage.is_hardware_backed());
    storage.store_blob("wallet/main.seed", pattern(40, 9));
    EXPECT_EQ(storage.load_blob("wallet/main.seed"), pattern(40, 9));
  }
  // One seal for the new master and one unseal to prove that it comes back. The store and the load
  // in the block above add no calls.
  EXPECT_EQ(plugin.calls(FENRA_TEST_TPM_SEAL), 1);
  EXPECT_EQ(plugin.calls(FENRA_TEST_TPM_UNSEAL), 1);
  // The software master key is renamed, not left in place, once the new master has been proved.
  // The dots and the slash of the blob identifier are now underscores.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"node.master.key.superseded-pre-v8", "node.tpmplugin_seal",
                                      "node.wallet_main_seed.tpmp_blob"}));
  for (const auto& w : warnings(capture)) EXPECT_NE(w, kRoundTripWarning);

  // A later construction unseals the same master: the blob written before opens, nothing new
  // is sealed, the seal file is unchanged.
  const auto seal = read_bytes(dir / "node.tpmplugin_seal");
  PluginTpmSecureBlobStorage again("node", dir.path());
  // Opens only if this instance unsealed the same master, since the blob key is derived from it.
  EXPECT_EQ(again.load_blob("wallet/main.seed"), pattern(40, 9));
  EXPECT_EQ(plugin.calls(FENRA_TEST_TPM_SEAL), 1);
  // One more unseal than before and no further seal: an existing seal file is read, not renewed.
  EXPECT_EQ(plugin.calls(FENRA_TEST_TPM_UNSEAL), 2);
  EXPECT_EQ(read_bytes(dir / "node.tpmplugin_seal"), seal);
}

TEST(TpmBlobStorage, ConstructionRefusals) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  TempDir dir;

  plugin.state().available = 0;
  auto e = expect_throws<KeyringError>([&] { PluginTpmSecureBlobStorage("node", dir.path()); });
  EXPECT_EQ(e.kind(), Kind::NotSupported);
  EXPECT_NE(std::string(e.what()).find("fenra-tpm-plugin reports no usable TPM device"),
            std::string::npos);
  // Has to be reset, or the cases below would end in the same refusal before reaching their own.
  // They also use different aliases, so that each has its own seal file.
  plugin.state().available = 1;

  // A seal file that unseals to 31 bytes.
  write_bytes(dir / "short.tpmplugin_seal", TpmPlugin::load().seal(pattern(31, 4)));
  // Unsealing works here, and it is the length of the result that is refused: 31 bytes instead of
  // 32.
  e = expect_throws<KeyringError>([&] { PluginTpmSecureBlobStorage("short", dir.path()); });
  EXPECT_EQ(e.kind(), Kind::HardwareError);
  EXPECT_NE(std::string(e.what()).find("unsealed master has 31 bytes, expected 32"),
            std::string::npos);

  // A seal file the plug-in cannot unseal stops every construction with its error, and the
  // file is never replaced.
  write_bytes(dir / "damaged.tpmplugin_seal", pattern(80, 2));
  // Runs twice to show that the first failure does not lead to a new seal on the next try. A
  // replaced file would lose the master and with it the blobs encrypted under it.
  for (int i = 0; i < 2; ++i) {
    e = expect_throws<KeyringError>([&] { PluginTpmSecureBlobStorage("damaged", dir.path()); });
    EXPECT_EQ(e.kind(), Kind::HardwareError);
    EXPECT_NE(std::string(e.what()).find("fenra-tpm-plugin unseal failed"), std::string::npos);
  }
  EXPECT_EQ(read_bytes(dir / "damaged.tpmplugin_seal"), pattern(80, 2));

  // The directory cannot be made: a file is in the way.
  write_bytes(dir / "file", pattern(1, 1));
  e = expect_throws<KeyringError>([&] { PluginTpmSecureBlobStorage("node", dir / "file" / "x"); });
  EXPECT_EQ(e.kind(), Kind::StorageFailed);
  EXPECT_NE(std::string(e.what()).find("create storage dir: "), std::string::npos);

  // An alias that is not one file-name component touches nothing.
  e = expect_throws<KeyringError>([&] { PluginTpmSecureBlobStorage("../up", dir.path()); });
  EXPECT_EQ(e.kind(), Kind::InvalidConfiguration);
}

TEST(TpmBlobStorage, AMasterThatDoesNotRoundTripIsUsedButSupersedesNothing) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  TempDir dir;
  write_bytes(dir / "node.master.key", pattern(32, 1));
  // Sealing still works and only the proof after it fails. The old key must then stay, as it may
  // be the only key material that can still be read back.
  plugin.state().fail_status[FENRA_TEST_TPM_UNSEAL] = 7;
  Capture capture;
  PluginTpmSecureBlobStorage storage("node", dir.path());
  bool warned = false;
  for (const auto& ev : capture.events()) {
    if (ev.message == kRoundTripWarning) {
      warned = true;
      EXPECT_EQ(ev.level, base::log::Level::kWarn);
      // The alias is the only field of the warning, so the log shows which storage kept its old
      // key.
      EXPECT_EQ(ev.fields, (std::vector<base::log::EventField>{{"alias", "node"}}));
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(std::filesystem::exists(dir / "node.master.key"));
  storage.store_blob("k", pattern(5, 5));
  // Works although unsealing still fails, because the new master is in memory from its generation.
  EXPECT_EQ(storage.load_blob("k"), pattern(5, 5));
}

TEST(TpmBlobStorage, BlobFilesNamesAndRefusals) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  TempDir dir;
  PluginTpmSecureBlobStorage storage("node", dir.path());

  storage.store_blob("wallet/main.seed", pattern(32, 3));
  const auto file = read_bytes(dir / "node.wallet_main_seed.tpmp_blob");
  // Nonce, ciphertext and tag: 12 + 32 + 16 = 60 bytes.
  EXPECT_EQ(file.size(), 12u + 32u + 16u);
  // The key derivation uses the identifier as passed: the sanitized name reads the same file
  // under another key.
  auto e = expect_throws<KeyringError>([&] { storage.load_blob("wallet_main_seed"); });
  EXPECT_EQ(e.kind(), Kind::StorageFailed);
  EXPECT_NE(std::string(e.what()).find("decrypt (wrong key / corrupt): "), std::string::npos);

  // An empty name between alias and suffix still counts as a blob. The next three files lack the
  // suffix or carry another alias and must stay out of the list.
  write_bytes(dir / "node..tpmp_blob", pattern(30, 1));
  write_bytes(dir / "node.tmp", pattern(3, 1));
  write_bytes(dir / "node.x.tmp", pattern(3, 1));
  write_bytes(dir / "other.y.tpmp_blob", pattern(3, 1));
  auto names = storage.list_blobs();
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "wallet_main_seed"}));

  // The limits lie on both sides of the 12-byte nonce: 11 bytes fail the length check and 12 pass
  // it. 27 bytes are one short of nonce and tag together and still fail in decryption.
  const struct {
    std::size_t length;
    const char* text;
  } short_files[] = {{0, "ciphertext too short"},
                     {11, "ciphertext too short"},
                     {12, "decrypt (wrong key / corrupt): "},
                     {27, "decrypt (wrong key / corrupt): "}};
  for (const auto& c : short_files) {
    write_bytes(dir / "node.cut.tpmp_blob", pattern(c.length, 7));
    e = expect_throws<KeyringError>([&] { storage.load_blob("cut"); });
    EXPECT_EQ(e.kind(), Kind::StorageFailed) << c.length;
    EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.length << e.what();
  }

  // The error carries the identifier with its slash, not the sanitized file name.
  e = expect_throws<KeyringError>([&] { storage.load_blob("never/stored"); });
  EXPECT_EQ(e.kind(), Kind::KeyNotFound);
  EXPECT_NE(std::string(e.what()).find("never/stored"), std::string::npos);
  EXPECT_FALSE(storage.blob_exists("never/stored"));
  // Deleting a blob that does not exist must return without an error.
  storage.delete_blob("never/stored");
  EXPECT_TRUE(storage.blob_exists("wallet/main.seed"));
  storage.delete_blob("wallet/main.seed");
  EXPECT_FALSE(storage.blob_exists("wallet/main.seed"));

  // Blob operations never reach the plug-in again.
  plugin.state().fail_status[FENRA_TEST_TPM_UNSEAL] = 1;
  plugin.state().fail_status[FENRA_TEST_TPM_SEAL] = 1;
  // Both plug-in operations would fail now, so success shows that the master in memory is enough.
  storage.store_blob("after", pattern(4, 4));
  EXPECT_EQ(storage.load_blob("after"), pattern(4, 4));
}

// Calls the sanitizer directly and needs no plug-in. It works on characters, not bytes: the
// three-byte euro sign gives one underscore. A dot is replaced too, so "main.seed" becomes
// "main_seed".
TEST(TpmBlobStorage, SanitizedNamesKeepUnicodeLettersAndNumbers) {
  const struct {
    const char* id;
    const char* name;
  } cases[] = {
      {"wallet/main.seed", "wallet_main_seed"},
      {"a-b_c", "a-b_c"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // é: alphabetic
      {"\xd9\xa3"
       "x",
       "\xd9\xa3"
       "x"},                             // Arabic-Indic three: Nd
      {"\xe2\x85\xa2", "\xe2\x85\xa2"},  // Roman numeral three: Nl
      {"\xc2\xbd", "\xc2\xbd"},          // one half: No
      {"a b\\c:d", "a_b_c_d"},
      {"\xe2\x82\xac", "_"},  // euro sign: one character, one '_'
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_tpm_blob_name(c.id), c.name) << c.id;
}

TEST(TpmBlobStorage, DescribeIsTheFiveLineTemplate) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  TempDir dir;
  PluginTpmSecureBlobStorage storage("node", dir.path());
  // Compares the whole text, so an added line or a changed order shows up here.
  EXPECT_EQ(storage.describe(),
            "PluginTpmSecureBlobStorage:\n- Alias: node\n- Storage dir: " + dir.path().string() +
                "\n- Backend: fenra-tpm-plugin (dlopen)\n- Hardware backed: true");
}

// A writer killed at any moment leaves the blob as it was or as it was being written: never
// a torn or missing file.
TEST(TpmBlobStorage, AWriterKilledMidWriteLeavesTheOldBlobOrTheNew) {
  FENRA_REQUIRE_TEST_PLUGINS();
  TestPlugin plugin;
  TempDir dir;
  PluginTpmSecureBlobStorage storage("node", dir.path());
  // The seed is the first byte of the pattern, so the 256 possible values all differ. At 4096
  // bytes, a mixture of two of them would match none.
  const auto value = [](int i) { return pattern(4096, static_cast<std::uint8_t>(i)); };
  // Puts a complete blob in place before the first fork, so even a child killed before its first
  // write leaves something to load.
  storage.store_blob("seed", value(0));
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes until it is killed. Should a store throw, it leaves through _exit, which
    // skips destructors and so does not run the parent's cleanup on the shared directory.
    if (child == 0) {
      try {
        for (int i = 1;; ++i) storage.store_blob("seed", value(i % 256));
      } catch (...) {
      }
      ::_exit(1);
    }
    // A later point of the writes each round: the delay places the kill, it waits for nothing.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 397 * round));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that it is gone before the load and leaves no zombie
    // process behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Throws, and so fails the test, if the file is missing or torn, since decryption checks the
    // tag over the whole content.
    const Bytes loaded = storage.load_blob("seed");
    bool known = false;
    // The parent cannot know how far the child came, so each of the 256 values is accepted,
    // including the one left by an earlier round.
    for (int i = 0; i < 256 && !known; ++i) known = loaded == value(i);
    EXPECT_TRUE(known) << "round " << round;
  }
}

}  // namespace
}  // namespace fenra::keyring
