// The start-up line of a handle whose device signer found no key: it names the path the load
// resolved, in optional form, where an imported key will be stored.
#include <gtest/gtest.h>

#include "fenra/base/log.hpp"
#include "ffi_test_support.hpp"

namespace fenra::verify_ffi::test {
namespace {

std::vector<std::string> startup_lines(const base::log::Capture& capture) {
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.message.rfind("No persisted Zurira key found", 0) == 0) lines.push_back(e.message);
  }
  return lines;
}

TEST(StartupKeyPath, NoKeyFileShowsTheResolvedPath) {
  const struct {
    const char* what;
    bool key_path;
  } cases[] = {{"FENRA_DATA_DIR", false}, {"FENRA_KEY_PATH", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const std::string expected_path = c.key_path ? (home.root() / "explicit.key").string()
                                                 : (home.data() / "agent_signing.key").string();
    if (c.key_path) ::setenv("FENRA_KEY_PATH", expected_path.c_str(), 1);
    base::log::Capture capture;
    { Handle handle; }
    ::unsetenv("FENRA_KEY_PATH");
    EXPECT_EQ(
        startup_lines(capture),
        std::vector<std::string>{"No persisted Zurira key found. Key will be stored at Some(\"" +
                                 expected_path + "\") after import."});
  }
}

}  // namespace
}  // namespace fenra::verify_ffi::test
