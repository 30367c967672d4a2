// The bootstrap dial set: canonical addresses and configured peers in one ordered set, each
// address once, IPv4 before IPv6 and addresses compared as numbers, not as text.

#include <gtest/gtest.h>

#include "compose/background_loops.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::compose {
namespace {

config::SocketAddress at(const char* text) { return *config::SocketAddress::parse(text); }

std::vector<std::string> texts(const std::vector<config::SocketAddress>& set) {
  std::vector<std::string> out;
  for (const auto& a : set) out.push_back(a.to_string());
  return out;
}

TEST(ComposeBootstrapDialSet, OrdersAndDeduplicates) {
  struct Case {
    std::vector<const char*> canonical, configured, expected;
    std::uint64_t canonical_hints;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, 0},
      {{}, {"127.0.0.1:9"}, {"127.0.0.1:9"}, 0},
      // The same canonical address twice and once more in the configuration: once in the set.
      {{"10.0.0.1:4242", "10.0.0.1:4242"}, {"10.0.0.1:4242"}, {"10.0.0.1:4242"}, 2},
      // IPv6 after every IPv4; 9.x before 10.x (numeric, where text order would differ);
      // ports break ties.
      {{"[::1]:1"},
       {"10.0.0.2:5", "9.0.0.1:7", "10.0.0.2:4"},
       {"9.0.0.1:7", "10.0.0.2:4", "10.0.0.2:5", "[::1]:1"},
       1},
  };
  for (const Case& c : cases) {
    std::vector<config::SocketAddress> canonical, configured;
    for (const char* t : c.canonical) canonical.push_back(at(t));
    for (const char* t : c.configured) configured.push_back(at(t));
    base::log::Capture capture;
    const auto set = bootstrap_dial_set(canonical, configured);
    EXPECT_EQ(texts(set), std::vector<std::string>(c.expected.begin(), c.expected.end()));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const std::string line = capture.lines().front();
    EXPECT_NE(line.find("bootstrap dial set resolved"), std::string::npos) << line;
    EXPECT_NE(line.find("canonical_hints=" + std::to_string(c.canonical_hints)),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("total=" + std::to_string(c.expected.size())), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace fenra::server::compose
