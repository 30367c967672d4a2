// Where the handle's named-key storage lives and when it is made: on the first use, once per
// handle, in FENRA_DATA_DIR itself or in "fenra-verify" under the home or working directory, and
// again on the next use after a failed creation.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fenra/base/log.hpp"
#include "ffi_test_support.hpp"
#include "handle.hpp"

namespace fenra::verify_ffi::test {
namespace {

namespace fs = std::filesystem;
using base::log::Capture;

// The "storage_dir" field of each "Initializing named key storage" event.
std::vector<std::string> initialisations(const Capture& capture) {
  std::vector<std::string> dirs;
  for (const auto& e : capture.events()) {
    if (e.message != "Initializing named key storage") continue;
    for (const auto& f : e.fields) {
      if (f.name == "storage_dir") dirs.push_back(f.value.value_or(""));
    }
  }
  return dirs;
}

// Stores one blob through the slot and tells where its file landed.
bool stores_into(VerifyHandle& handle, const fs::path& dir) {
  auto guard = acquire_named_key_storage(handle);
  if (!guard) return false;
  guard->storage().store_blob("named.probe", Bytes(32, 7));
  return fs::exists(dir / "named_keys.named.probe.blob");
}

TEST(NamedKeyStorage, MadeOnceInTheDataDirectoryItself) {
  TempHome home;
  Handle handle;
  auto& record = *static_cast<VerifyHandle*>(handle.h);
  Capture capture;
  EXPECT_TRUE(stores_into(record, home.data()));
  EXPECT_TRUE(stores_into(record, home.data()));
  EXPECT_EQ(initialisations(capture), std::vector<std::string>{home.data().string()});
}

TEST(NamedKeyStorage, WithoutDataDirectoryOrHomeItIsUnderTheWorkingDirectory) {
  TempHome home;
  ::unsetenv("FENRA_DATA_DIR");
  ::unsetenv("HOME");
  const fs::path before = fs::current_path();
  fs::current_path(home.root());
  Handle handle;
  Capture capture;
  const bool stored =
      stores_into(*static_cast<VerifyHandle*>(handle.h), home.root() / "fenra-verify");
  fs::current_path(before);
  EXPECT_TRUE(stored);
  EXPECT_EQ(initialisations(capture), std::vector<std::string>{"./fenra-verify"});
}

TEST(NamedKeyStorage, WithHomeItIsUnderThePlatformDataDirectory) {
  TempHome home;
  ::unsetenv("FENRA_DATA_DIR");
  ::unsetenv("XDG_DATA_HOME");
#if defined(__APPLE__)
  const fs::path expected = home.home() / "Library/Application Support" / "fenra-verify";
#else
  const fs::path expected = home.home() / ".local/share" / "fenra-verify";
#endif
  Handle handle;
  EXPECT_TRUE(stores_into(*static_cast<VerifyHandle*>(handle.h), expected));
}

TEST(NamedKeyStorage, AFailedCreationLeavesTheSlotEmptyAndIsRetried) {
  TempHome home;
  const fs::path blocker = home.root() / "blocker";
  { std::ofstream(blocker) << "x"; }
  Handle handle;  // made first: the directory is read again at each first use
  ::setenv("FENRA_DATA_DIR", (blocker / "data").c_str(), 1);
  auto& record = *static_cast<VerifyHandle*>(handle.h);
  Capture capture;
  EXPECT_EQ(acquire_named_key_storage(record), nullptr);
  EXPECT_EQ(record.named_key_storage, nullptr);
  Text ids;
  EXPECT_EQ(fenra_verify_list_named_keys(handle.h, &ids.data), -99);
  bool logged = false;
  for (const auto& e : capture.events()) {
    logged |= e.level == base::log::Level::kError &&
              e.message.rfind("Failed to create named key storage: ", 0) == 0;
  }
  EXPECT_TRUE(logged);

  fs::remove(blocker);
  EXPECT_TRUE(stores_into(record, blocker / "data"));
  EXPECT_EQ(initialisations(capture).size(), 3u);
}

}  // namespace
}  // namespace fenra::verify_ffi::test
