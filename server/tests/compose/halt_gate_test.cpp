// The accord halt latch at boot: no latch starts; a latch refuses with the text that names the
// ways back, and a presented token is refused without touching the latch.

#include "compose/halt_gate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fenra/server/error.hpp"

namespace fenra::server::compose {
namespace {

namespace fs = std::filesystem;

std::string refusal(const fs::path& home) {
  try {
    halt_gate(home);
  } catch (const NodeError& e) {
    return e.chain_text();
  }
  return "<passed>";
}

TEST(HaltGate, LatchKeepsTheNodeDown) {
  const fs::path home = fs::temp_directory_path() / ("halt-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  EXPECT_EQ(refusal(home), "<passed>");
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 0);

  std::ofstream(home / "HUMANITY_ACCORD_HALT").flush();
  const std::string a = refusal(home);
  EXPECT_EQ(a.rfind("HUMANITY_ACCORD HALT IN EFFECT \u2014 refusing to start.\n\nA 2-of-3 accord "
                    "CONSTITUTIONAL halt",
                    0),
            0u);
  EXPECT_NE(a.find("Halt latch: " + (home / "HUMANITY_ACCORD_HALT").string() +
                   "\n\n\nTWO conformant ways back"),
            std::string::npos);
  EXPECT_NE(a.find("    " + (home / "HUMANITY_ACCORD_RELEASE.json").string() +
                   "\nand restart, or run:\n"),
            std::string::npos);

  // A latch that reads, a token that cannot be read: the read error follows the path.
  std::ofstream(home / "HUMANITY_ACCORD_HALT")
      << R"({"invocation_kind":"constitutional","invocation_id":"h1","valid_signers":["A1","B1"],)"
      << R"("quorum_threshold":2,"latched_at":"2026-01-01T00:00:00+00:00"})";
  fs::create_directory(home / "HUMANITY_ACCORD_RELEASE.json");
  const std::string dir_token = refusal(home);
  EXPECT_NE(dir_token.find("was REFUSED:\n\n  read the presented release token " +
                           (home / "HUMANITY_ACCORD_RELEASE.json").string() + ": Is a directory\n"),
            std::string::npos)
      << dir_token;
  fs::remove(home / "HUMANITY_ACCORD_RELEASE.json");

  std::ofstream(home / "HUMANITY_ACCORD_RELEASE.json") << "{}";
  EXPECT_NE(refusal(home).find("  parse the presented release token " +
                               (home / "HUMANITY_ACCORD_RELEASE.json").string() +
                               " as {invocation, signatures}: missing field `invocation`\n"),
            std::string::npos);

  // A latch that is not a record refuses before the token is looked at.
  std::ofstream(home / "HUMANITY_ACCORD_HALT") << "{\"latch\":1}";
  const std::string b = refusal(home);
  EXPECT_NE(b.find("  the halt latch is not a parseable HaltRecord, so no release token can be "
                   "bound to it (fail-secure: the node stays down): missing field "),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("\n{\"latch\":1}\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(home / "HUMANITY_ACCORD_HALT"));
  EXPECT_TRUE(fs::exists(home / "HUMANITY_ACCORD_RELEASE.json"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace fenra::server::compose
