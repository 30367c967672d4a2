/*
 * Checks where keys are stored by default and how files get into that directory, using the real
 * environment and file system. The lookup tests set three environment variables, call
 * default_key_dir() and compare the path. The write tests work in a temporary directory and
 * compare content, mode and the full list of names, so a leftover temporary file shows up as an
 * extra entry. Of the two write functions, one replaces what holds the name and the other returns
 * false and leaves it alone.
 */
#include "fenra/keyring/key_directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/keyring/error.hpp"
#include "temp_dir.hpp"
#include "fenra/testing/scoped_env.hpp"

namespace fenra::keyring {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using fenra::test_support::ScopedEnv;

// Asks the user database by uid instead of reading HOME, so the result does not depend on what a
// test puts in that variable. It is empty when the uid has no entry, and the expected fallback is
// then ".".
std::string account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(DefaultKeyDir, PrefersTheDataDirThenThePlatformDataDirectory) {
  struct Case {
    const char* name;
    // std::nullopt stands for a variable that is not set, an empty string for one set to nothing.
    // The two differ for the data dir: an empty value yields the empty path, an unset one moves on
    // to the next source.
    std::optional<std::string> data_dir;
    std::optional<std::string> home;
    std::optional<std::string> xdg_data_home;
    std::filesystem::path expected;
  };
#if defined(__APPLE__)
  const std::filesystem::path app = "Library/Application Support/io.fenra.verify";
  const std::filesystem::path xdg = "/home/u" / app;  // XDG_DATA_HOME has no say on macOS
#else
  // Must stay relative, because operator/ drops its left side when the right side is absolute, and
  // the home would vanish from the expected path.
  const std::filesystem::path app = ".local/share/io.fenra.verify";
  const std::filesystem::path xdg = "/xdg/data/io.fenra.verify";
#endif
  // The account's real home may hold a directory of an earlier version (see below).
  std::filesystem::path account_dir = ".";
  if (!account_home().empty()) {
    const std::filesystem::path earlier =
        std::filesystem::path(account_home()) / "Library/Application Support/io.fenra.verify";
    account_dir = std::filesystem::path(account_home()) / app;
    // Follows the rule under test, since the outcome depends on the machine: the earlier directory
    // is expected only if it exists and the current one does not. On macOS both paths are equal,
    // so this changes nothing there.
    if (!std::filesystem::exists(account_dir) && std::filesystem::is_directory(earlier)) {
      account_dir = earlier;
    }
  }
  // Each row isolates one decision. "/srv/\xff" is not UTF-8 because the byte 0xff cannot occur in
  // it, so that row ends up under HOME just as if no data dir were given.
  const Case cases[] = {
      {"data dir wins", "/srv/fenra", "/home/u", "/xdg/data", "/srv/fenra"},
      {"relative data dir kept", "keys", "/home/u", std::nullopt, "keys"},
      {"empty data dir is the empty path", "", "/home/u", std::nullopt, ""},
      {"non-UTF-8 data dir counts as unset", "/srv/\xff", "/home/u", std::nullopt, "/home/u" / app},
      {"home", std::nullopt, "/home/u", std::nullopt, "/home/u" / app},
      {"absolute XDG data home", std::nullopt, "/home/u", "/xdg/data", xdg},
      {"relative XDG data home is ignored", std::nullopt, "/home/u", "xdg/data", "/home/u" / app},
      {"empty XDG data home is ignored", std::nullopt, "/home/u", "", "/home/u" / app},
      {"empty home falls back to the account", std::nullopt, "", std::nullopt, account_dir},
      {"no home falls back to the account", std::nullopt, std::nullopt, std::nullopt, account_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are controlled in every row, so values from the shell that runs the
    // tests cannot decide a result.
    ScopedEnv data("FENRA_DATA_DIR", c.data_dir);
    ScopedEnv home("HOME", c.home);
    ScopedEnv xdg_data("XDG_DATA_HOME", c.xdg_data_home);
    EXPECT_EQ(default_key_dir(), c.expected);
  }
  // "io.fenra.verify" has 15 characters. The id is part of the storage path, so changing it would
  // make the lookup point at a different directory.
  EXPECT_EQ(kApplicationId.size(), 15u);
}

#if !defined(__APPLE__)
// Left out on macOS, where the earlier and the current location are the same path.
TEST(UserDataDir, AnEarlierVersionsDirectoryStaysInUseUntilTheNewOneExists) {
  test::TempDir home;
  ScopedEnv data("FENRA_DATA_DIR", std::optional<std::string>());
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv xdg("XDG_DATA_HOME", std::optional<std::string>());
  const std::filesystem::path earlier = home / "Library/Application Support/io.fenra.verify";
  const std::filesystem::path current = home / ".local/share/io.fenra.verify";
  // The same call is repeated as directories appear, so the answer has to come from the disk each
  // time; a result cached from this first call would fail the next check.
  EXPECT_EQ(default_key_dir(), current);
  std::filesystem::create_directories(earlier);
  EXPECT_EQ(default_key_dir(), earlier);
  std::filesystem::create_directories(current);
  // Both directories exist now, and the current one wins.
  EXPECT_EQ(default_key_dir(), current);
}
#endif

// Returns the caught error so that the caller can check its text. Other exception types pass
// through to the test. If nothing is thrown there is no error to return, so it records a failure
// and throws to end the test.
KeyringError expect_storage_failed(const std::function<void()>& call) {
  try {
    call();
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.kind(), KeyringError::Kind::StorageFailed);
    return e;
  }
  ADD_FAILURE() << "expected a KeyringError";
  throw std::logic_error("no exception");
}

TEST(WriteFileAtomically, WritesAndReplacesThroughTheSharedTemporaryName) {
  test::TempDir dir;
  // The two names differ only in their extension, which the temporary name replaces, so both are
  // written through alias.tmp.
  const auto signer = dir / "alias.tpmplugin_signer";
  const auto seal = dir / "alias.tpmplugin_seal";
  // A temporary file a crash left behind does not leak into the result.
  test::write_bytes(dir / "alias.tmp", test::pattern(5000, 9));

  // The stale alias.tmp holds 5000 bytes and this write only 64, so reusing the file without
  // cutting it would leave a visible tail.
  write_file_atomically(signer, test::pattern(64, 1));
  write_file_atomically(seal, test::pattern(16, 2));
  // Shorter than the 64 bytes it replaces, so the exact comparison below also shows that nothing
  // of the old content remains.
  write_file_atomically(signer, test::pattern(10, 3));

  EXPECT_EQ(test::read_bytes(signer), test::pattern(10, 3));
  EXPECT_EQ(test::read_bytes(seal), test::pattern(16, 2));
  // Key files are readable and writable by their owner only.
  EXPECT_EQ(test::mode_of(signer), 0600u);
  EXPECT_THAT(test::names_in(dir.path()),
              ElementsAre("alias.tpmplugin_seal", "alias.tpmplugin_signer"));

  // Names without an extension get one; a ".tmp" file is not written through itself.
  write_file_atomically(dir / "plain", test::pattern(3, 4));
  write_file_atomically(dir / "x.tmp", test::pattern(3, 5));
  EXPECT_EQ(test::read_bytes(dir / "plain"), test::pattern(3, 4));
  EXPECT_EQ(test::read_bytes(dir / "x.tmp"), test::pattern(3, 5));
  EXPECT_THAT(test::names_in(dir.path()),
              ElementsAre("alias.tpmplugin_seal", "alias.tpmplugin_signer", "plain", "x.tmp"));
}

TEST(WriteFileAtomically, ConcurrentWritersOfOneTemporaryNameNeverMix) {
  test::TempDir dir;
  constexpr int kWriters = 8;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while the threads run. The directory is
    // captured by reference and outlives them, since all are joined before it goes out of scope.
    threads.emplace_back([&, w] {
      // Files alias.f0 .. alias.f7 all go through alias.tmp; large enough to need many writes.
      const auto path = dir / ("alias.f" + std::to_string(w));
      // The second argument of the pattern differs for every write: writer 0 uses 0 to 19, writer
      // 1 uses 31 to 50, and writer 7 ends at 236, which still fits in a byte. Content from
      // another writer or round is therefore recognisable.
      for (int r = 0; r < kRounds; ++r) {
        write_file_atomically(path,
                              test::pattern(256 * 1024, static_cast<std::uint8_t>(w * 31 + r)));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < kWriters; ++w) {
    // Each file must hold its own writer's last round, for writer 1 the pattern 31 + 19 = 50.
    EXPECT_EQ(test::read_bytes(dir / ("alias.f" + std::to_string(w))),
              test::pattern(256 * 1024, static_cast<std::uint8_t>(w * 31 + kRounds - 1)))
        << w;
  }
  // Eight final files and nothing else, so alias.tmp is gone too.
  EXPECT_EQ(test::names_in(dir.path()).size(), static_cast<std::size_t>(kWriters));
}

TEST(WriteFileAtomically, ReportsTheFailingStepAndKeepsTheOldContent) {
  test::TempDir dir;
  // The parent directory is not created on demand. The error names the step that failed, followed
  // by the system's message.
  const auto write = expect_storage_failed(
      [&] { write_file_atomically(dir / "missing" / "alias.key", test::pattern(4, 1)); });
  EXPECT_EQ(write.what(), std::string("Storage failed: write temp: No such file or directory"));

  // A non-empty directory under the final name cannot be replaced by the rename.
  std::filesystem::create_directories(dir / "alias.key" / "inner");
  const auto rename =
      expect_storage_failed([&] { write_file_atomically(dir / "alias.key", test::pattern(4, 2)); });
  // Only the step is compared here; the rest of the message is left open.
  EXPECT_THAT(rename.what(), StartsWith("Storage failed: rename into place: "));
  // The temporary file is removed; the final name is untouched.
  EXPECT_FALSE(std::filesystem::exists(dir / "alias.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "alias.key"));
}

TEST(CreateFileAtomically, WritesOnlyAFreeName) {
  test::TempDir dir;
  const auto signer = dir / "alias.tpmplugin_signer";
  EXPECT_TRUE(create_file_atomically(signer, test::pattern(64, 1)));
  EXPECT_EQ(test::read_bytes(signer), test::pattern(64, 1));
  EXPECT_EQ(test::mode_of(signer), 0600u);
  // A second writer finds the name taken: the first file stays, no temporary file is left.
  EXPECT_FALSE(create_file_atomically(signer, test::pattern(64, 2)));
  // Still the first pattern, so the refused call changed nothing.
  EXPECT_EQ(test::read_bytes(signer), test::pattern(64, 1));
  EXPECT_THAT(test::names_in(dir.path()), ElementsAre("alias.tpmplugin_signer"));
  // Whatever holds the name counts, a dangling link included.
  std::filesystem::create_symlink(dir / "nowhere", dir / "alias.tpmplugin_ak");
  // A check that follows links would take this name for free, because the link's target does not
  // exist.
  EXPECT_FALSE(create_file_atomically(dir / "alias.tpmplugin_ak", test::pattern(8, 3)));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "alias.tpmplugin_ak"));
  // Nothing was written through the link to its target either.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace fenra::keyring
