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

// Turns the gate's outcome into text, so that passing and refusing can be compared alike. An
// exception that is not a NodeError escapes and fails the test.
std::string refusal(const fs::path& home) {
  try {
    halt_gate(home);
  } catch (const NodeError& e) {
    return e.chain_text();
  }
  return "<passed>";
}

TEST(HaltGate, LatchKeepsTheNodeDown) {
  // The process id keeps test processes running at once out of each other's folder, and the
  // removal clears what an earlier run with the same id left behind.
  const fs::path home = fs::temp_directory_path() / ("halt-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  EXPECT_EQ(refusal(home), "<passed>");
  // A gate that passes must leave the home folder as empty as it found it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 0);

  // The temporary stream just creates the file: an empty latch halts the node like one with
  // content.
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

  // A directory at the token's path exists but cannot be read as a file, which brings out the read
  // failure. The expected text stops before the system's own reason.
  fs::create_directory(home / "HUMANITY_ACCORD_RELEASE.json");
  const std::string dir_token = refusal(home);
  EXPECT_NE(dir_token.find("was REFUSED:\n\n  read the presented release token " +
                           (home / "HUMANITY_ACCORD_RELEASE.json").string() + ": "),
            std::string::npos);
  fs::remove(home / "HUMANITY_ACCORD_RELEASE.json");

  std::ofstream(home / "HUMANITY_ACCORD_HALT") << "{\"latch\":1}";
  std::ofstream(home / "HUMANITY_ACCORD_RELEASE.json") << "{}";
  const std::string b = refusal(home);
  EXPECT_NE(b.find("  the HUMANITY_ACCORD genesis is NOT baked into this build"),
            std::string::npos);
  EXPECT_NE(b.find("\n{\"latch\":1}\n"), std::string::npos);
  // The refused token stays on disk beside the latch.
  EXPECT_TRUE(fs::exists(home / "HUMANITY_ACCORD_HALT"));
  EXPECT_TRUE(fs::exists(home / "HUMANITY_ACCORD_RELEASE.json"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace fenra::server::compose
