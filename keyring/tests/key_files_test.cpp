// The rules every key store of the keyring shares for its files, checked across all of them at
// once: an existing key file is never replaced, a failed write leaves nothing behind, outside
// identifiers and paths cannot reach outside the directory, only regular files are read and only
// as much as a key needs, and nothing waits forever.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/log.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/key_directory.hpp"
#include "fenra/keyring/local_seed.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/p256_software_signer.hpp"
#include "fenra/keyring/prior_install_archive.hpp"
#include "fenra/keyring/signer_factory.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "fenra/keyring/tpm_signer.hpp"
#include "fenra/keyring/user_seed.hpp"
#include "file_util.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One call into a store, given the test's directory; it must throw.
using Call = std::function<void(const fs::path& dir)>;

// The display text of the error `call` throws (every error of the keyring is a base::Error).
std::string error_of(const Call& call, const fs::path& dir) {
  try {
    call(dir);
  } catch (const base::Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected an error";
  return {};
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each store's operation that reads (and, when absent, may mint) the key file `name` in `dir`.
struct KeyFileStore {
  const char* name;  // the key file's name in the directory
  Call open;
};

const std::vector<KeyFileStore>& key_file_stores() {
  static const std::vector<KeyFileStore> stores = {
      {"node.p256.key", [](const fs::path& dir) { SoftwareSigner signer("node", dir); }},
      {"node.master.key",
       [](const fs::path& dir) {
         SoftwareSecureBlobStorage storage("node", dir);
         storage.store_blob("k", text_bytes("secret"));
       }},
      {"alice.ed25519.seed", [](const fs::path& dir) { load_user_ed25519_signer("alice", dir); }},
      {"ed25519.seed", [](const fs::path& dir) { load_seed_dir_identity("node", dir); }},
      {"ml_dsa_65.seed",
       [](const fs::path& dir) {
         MlDsa65SoftwareSigner::from_file(dir / "ml_dsa_65.seed", "pqc");
       }},
  };
  return stores;
}

TEST(KeyFiles, AnExistingDamagedKeyFileStopsTheLoadNamesTheProblemAndIsKept) {
  // 1 GiB, sparse: a length error must come from the size alone, without reading it.
  constexpr off_t kHuge = off_t{1} << 30;
  const struct {
    const char* file;
    std::vector<std::uint8_t> content;  // written first (the huge case is then extended)
    bool huge;
    std::string expected;  // a part of the error text; "{path}" is the file's path
  } cases[] = {
      {"node.p256.key", std::vector<std::uint8_t>(31, 1), false,
       "{path} must be 32 bytes, got 31 bytes"},
      {"node.p256.key", std::vector<std::uint8_t>(32, 0), false,
       "{path} does not hold a valid P-256 key"},
      {"node.p256.key", {}, true, "{path} must be 32 bytes, got 1073741824 bytes"},
      {"node.master.key", std::vector<std::uint8_t>(33, 1), false, "Invalid master key length: 33"},
      {"node.master.key", {}, true, "Invalid master key length: 1073741824"},
      {"alice.ed25519.seed", {}, false, "{path} must be a 32-byte ed25519 seed"},
      {"alice.ed25519.seed", {}, true, "{path} must be a 32-byte ed25519 seed"},
      {"ed25519.seed", std::vector<std::uint8_t>(33, 1), false,
       "Ed25519 key must be 32 bytes, got 33 bytes"},
      {"ed25519.seed", {}, true, "Ed25519 key must be 32 bytes, got 1073741824 bytes"},
      {"ml_dsa_65.seed", std::vector<std::uint8_t>(31, 1), false,
       "ML-DSA-65 seed must be 32 bytes, got 31"},
      {"ml_dsa_65.seed", {}, true, "ML-DSA-65 seed must be 32 bytes, got 1073741824"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.huge ? " huge" : ""));
    test::TempDir dir;
    const fs::path path = dir / c.file;
    test::write_bytes(path, c.content);
    if (c.huge) {
      ASSERT_EQ(::truncate(path.c_str(), kHuge), 0);
    }
    const auto before = test::names_in(dir.path());

    const KeyFileStore* store = nullptr;
    for (const auto& s : key_file_stores()) {
      if (std::string_view(s.name) == c.file) store = &s;
    }
    ASSERT_NE(store, nullptr);
    std::string expected = c.expected;
    if (const auto at = expected.find("{path}"); at != std::string::npos) {
      expected.replace(at, 6, path.string());
    }
    EXPECT_THAT(error_of(store->open, dir.path()), HasSubstr(expected));

    // Kept byte for byte, and nothing was minted or left beside it.
    EXPECT_EQ(test::names_in(dir.path()), before);
    if (c.huge) {
      EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(kHuge));
    } else {
      EXPECT_EQ(test::read_bytes(path), c.content);
    }
  }
}

// A write that fails part-way (the disk is full) must leave neither the key file nor a temporary
// file. RLIMIT_FSIZE makes every write beyond 16 bytes of a file fail with EFBIG ("File too
// large") once SIGXFSZ is ignored: the 32-byte keys are cut after their first half. Run in a
// child so the limit stays there; the child checks everything itself (its directory is its own)
// and reports through its exit code, since its stderr is a file the limit also cuts.
struct DiskFullCase {
  const char* name;
  std::function<void(const fs::path&)> prepare;  // runs before the limit; may be empty
  Call call;
  std::string expected;  // a part of the error text
};

int run_with_a_full_disk(const DiskFullCase& c) {
  test::TempDir dir;
  if (c.prepare) c.prepare(dir.path());
  const auto before = test::names_in(dir.path());
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit tiny{16, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  std::string what;
  bool threw = false;
  try {
    c.call(dir.path());
  } catch (const base::Error& e) {
    threw = true;
    what = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  if (!threw) {
    std::fprintf(stderr, "%s: no error\n", c.name);
    return 1;
  }
  if (what.find(c.expected) == std::string::npos) {
    std::fprintf(stderr, "%s: %s\n", c.name, what.c_str());
    return 2;
  }
  if (test::names_in(dir.path()) != before) {
    for (const auto& name : test::names_in(dir.path()))
      std::fprintf(stderr, "left: %s\n", name.c_str());
    return 3;
  }
  return 0;
}

TEST(KeyFilesDeathTest, AWriteThatFailsLeavesNoEmptyOrPartialFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<DiskFullCase> cases = {
      {"p256", nullptr, [](const fs::path& dir) { SoftwareSigner signer("node", dir); },
       "Storage failed: Failed to write key file: File too large"},
      {"user seed", nullptr, [](const fs::path& dir) { load_user_ed25519_signer("alice", dir); },
       ": File too large"},
      {"master key", nullptr,
       [](const fs::path& dir) {
         SoftwareSecureBlobStorage("node", dir).store_blob("k", text_bytes("x"));
       },
       "Storage failed: Failed to write master key: File too large"},
      {"blob over an existing one",
       [](const fs::path& dir) {
         SoftwareSecureBlobStorage("node", dir).store_blob("k", text_bytes("old"));
       },
       [](const fs::path& dir) {
         SoftwareSecureBlobStorage("node", dir).store_blob("k", text_bytes("new value"));
       },
       "Storage failed: Failed to write blob: File too large"},
      {"sealed key file",
       [](const fs::path& dir) {
         test::write_bytes(dir / "node.tpmplugin_ak", test::pattern(8, 1));
       },
       [](const fs::path& dir) {
         write_file_atomically(dir / "node.tpmplugin_ak", test::pattern(64, 2));
       },
       "Storage failed: write temp: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::_Exit(run_with_a_full_disk(c)), ::testing::ExitedWithCode(0), "");
  }
}

TEST(KeyFiles, IdentifiersAndPathsAreCheckedBeforeAnythingIsTouched) {
  const std::string nul_dir("keys\0/../../etc", 15);
  const auto refuses_everything = [](std::string_view,
                                     const fs::path&) -> std::unique_ptr<HardwareSigner> {
    ADD_FAILURE() << "a backend was built";
    return nullptr;
  };
  const SignerBackends backends{platform_capabilities(), [] { return fs::path("unused"); },
                                refuses_everything, refuses_everything, refuses_everything};
  const std::string separator =
      "Invalid configuration: alias must not hold a path separator ('/' or '\\'): ";
  const struct {
    const char* name;
    Call call;
    std::string text;  // the whole error text
  } cases[] = {
      {"p256 alias", [](const fs::path& d) { SoftwareSigner("../evil", d / "keys"); },
       separator + R"("../evil")"},
      {"p256 alias with a control", [](const fs::path& d) { SoftwareSigner("no\nde", d / "keys"); },
       R"(Invalid configuration: alias must not hold a control character: "no\x0ade")"},
      {"p256 key_dir", [&](const fs::path& d) { SoftwareSigner("node", d / nul_dir); },
       R"(Invalid configuration: key_dir must not hold a NUL byte: "{dir}/keys\x00/../../etc")"},
      {"tpm alias", [](const fs::path& d) { PluginTpmSigner("..", d / "keys"); },
       R"(Invalid configuration: alias must not be "." or "..")"},
      {"storage alias", [](const fs::path& d) { SoftwareSecureBlobStorage("", d / "keys"); },
       "Invalid configuration: alias must not be empty"},
      {"storage key_id",
       [](const fs::path& d) {
         // Refused before the master key is made.
         SoftwareSecureBlobStorage("node", d).store_blob(std::string("k\0x", 3), text_bytes("v"));
       },
       R"(Invalid configuration: key_id must not hold a NUL byte: "k\x00x")"},
      {"user id", [](const fs::path& d) { load_user_ed25519_signer("a\\b", d / "keys"); },
       R"(user_id must not hold a path separator ('/' or '\'): "a\\b")"},
      {"seed path",
       [](const fs::path& d) {
         load_local_seed("node", d / std::string("ed\0.seed", 8), std::nullopt, std::nullopt);
       },
       "Invalid configuration: seed_path must not hold a NUL byte: \"{dir}/ed\\x00.seed\""},
      {"seed dir", [&](const fs::path& d) { load_seed_dir_identity("node", d / nul_dir); },
       "load_local_seed: Invalid configuration: seed_dir must not hold a NUL byte: "
       "\"{dir}/keys\\x00/../../etc\""},
      {"archive alias",
       [](const fs::path& d) { archive_prior_install_keys("a/b", d, "fenra-tpm-plugin"); },
       separator + R"("a/b")"},
      {"key material alias", [](const fs::path& d) { (void)has_key_material(d, "../x"); },
       separator + R"("../x")"},
      {"factory alias",
       [&](const fs::path&) { create_hardware_signer("team/node", false, backends); },
       separator + R"("team/node")"},
      {"atomic write path",
       [](const fs::path& d) {
         write_file_atomically(d / std::string("a\0b", 3), test::pattern(4, 1));
       },
       "Invalid configuration: path must not hold a NUL byte: \"{dir}/a\\x00b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string text = c.text;
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
      text.replace(at, 5, dir.path().string());
    }
    EXPECT_EQ(error_of(c.call, dir.path()), text);
    EXPECT_TRUE(test::names_in(dir.path()).empty());
  }
}

// Makes `path` a named pipe with no writer: opening it for reading would wait for one forever.
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(KeyFiles, OnlyRegularFilesAreReadAndNothingBlocks) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;           // what the stores that name their own files say
    const char* followed_reason;  // what the caller-given seed paths say (links followed)
  } entries[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory",
       "Is a directory"},
      {"fifo", &make_fifo, "not a regular file", "not a regular file"},
      {"socket", &make_socket, "not a regular file", "not a regular file"},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Too many levels of symbolic links", "not a regular file"},
      // The old loops took a dangling link for a free name, failed to claim it, and tried again
      // forever.
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); },
       "Too many levels of symbolic links", "No such file or directory"},
  };
  const std::vector<std::string> follows = {"ed25519.seed", "ml_dsa_65.seed"};
  for (const auto& entry : entries) {
    for (const auto& store : key_file_stores()) {
      SCOPED_TRACE(std::string(entry.name) + " as " + store.name);
      test::TempDir dir;
      const fs::path path = dir / store.name;
      entry.make(path);
      const auto before = test::names_in(dir.path());
      const bool followed = std::find(follows.begin(), follows.end(), store.name) != follows.end();
      const auto started = std::chrono::steady_clock::now();
      const std::string text = error_of(store.open, dir.path());
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
      EXPECT_THAT(text, HasSubstr(followed ? entry.followed_reason : entry.reason));
      EXPECT_EQ(test::names_in(dir.path()), before);
    }
  }
  // The same for a device named directly as a seed path.
  const auto e = test::expect_throws<KeyringError>(
      [] { load_local_seed("node", "/dev/zero", std::nullopt, std::nullopt); });
  EXPECT_STREQ(e.what(),
               "Operation failed: reading Ed25519 local seed from /dev/zero: not a regular file");
}

TEST(KeyFiles, ReadsStopOneByteAfterTheLimit) {
  test::TempDir dir;
  const struct {
    std::size_t size;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {0, 32, true}, {32, 32, true}, {33, 32, false}, {5000, 32, false}, {5000, SIZE_MAX, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " of " + std::to_string(c.limit));
    test::write_bytes(dir / "f", test::pattern(c.size, 3));
    std::error_code error;
    const auto content =
        detail::read_regular_file(dir / "f", c.limit, detail::Links::Refuse, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(content.length, c.size);
    EXPECT_EQ(content.bytes, c.fits ? test::pattern(c.size, 3) : std::vector<std::uint8_t>());
  }
  // A file that reports no size is still cut after limit + 1 bytes.
  std::error_code error;
  const auto endless =
      detail::read_regular_file("/proc/self/maps", 32, detail::Links::Follow, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(endless.length, 33u);
  EXPECT_TRUE(endless.bytes.empty());
}

TEST(KeyFiles, ALockHeldForeverEndsInAnErrorAfterTheWait) {
  test::TempDir dir;
  const fs::path path = dir / "alias.tmp";
  detail::Fd holder(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  detail::Fd waiter(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(waiter);
  const auto started = std::chrono::steady_clock::now();
  const std::error_code error =
      detail::lock_exclusive(waiter.get(), std::chrono::milliseconds(100));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(error, std::errc::operation_would_block);
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(2));

  ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
  EXPECT_FALSE(detail::lock_exclusive(waiter.get(), std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace fenra::keyring
