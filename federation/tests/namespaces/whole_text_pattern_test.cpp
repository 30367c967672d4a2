// Whole-text matching of the registry's patterns: the whole text or nothing, `$` never before a
// trailing newline, Unicode classes, texts that are not UTF-8, and patterns that do not compile.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenra/federation/namespaces/whole_text_pattern.hpp"

namespace fenra::federation::namespaces {
namespace {

TEST(WholeTextPattern, MatchesTheWholeTextOrNothing) {
  const WholeTextPattern pattern("^holds_bytes:sha256:[0-9a-f]{8}$");
  const struct {
    const char* text;
    bool matches;
  } cases[] = {
      {"holds_bytes:sha256:0a1b2c3d", true},
      {"holds_bytes:sha256:0a1b2c3d\n", false},
      {"xholds_bytes:sha256:0a1b2c3d", false},
      {"holds_bytes:sha256:0a1b2c3d0", false},
      {"holds_bytes:sha256:0A1B2C3D", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pattern.matches(c.text), c.matches);
  }
  // An alternation stays inside the anchors.
  const WholeTextPattern either("a|b");
  EXPECT_TRUE(either.matches("a"));
  EXPECT_FALSE(either.matches("ab"));
  // More groups than one match block's offsets: still a match.
  EXPECT_TRUE(WholeTextPattern("(a)(b(c))(d)?").matches("abc"));
  // An escaped dollar is a character, not an anchor.
  EXPECT_EQ(strip_anchors("^cost\\$$"), "cost\\$");
  EXPECT_TRUE(WholeTextPattern("^cost\\$$").matches("cost$"));
}

TEST(WholeTextPattern, ReadsUtf8AndRefusesWhatIsNot) {
  const WholeTextPattern word("\\w+");
  EXPECT_TRUE(word.matches("gr\xc3\xbc\xc3\x9f"));  // Unicode letters are word characters
  EXPECT_FALSE(word.matches("gr\xc3"));             // a cut sequence never matches
  EXPECT_FALSE(word.matches(std::string("ab\0cd", 5)));
}

// Threads share a pattern; each match uses its own thread's match block.
TEST(WholeTextPattern, ThreadsMatchOnePatternAtOnce) {
  const WholeTextPattern version("^v[0-9]+(\\.[0-9]+)*$");
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!version.matches("v" + std::to_string(i)) || version.matches("v1\n")) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WholeTextPattern, APatternThatDoesNotCompileIsRefusedWithTheEngineMessage) {
  try {
    WholeTextPattern("(unclosed");
    FAIL() << "compiled";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("at offset"), std::string::npos);
  }
}

}  // namespace
}  // namespace fenra::federation::namespaces
