// The bootstrap dial set: canonical addresses and configured peers in one ordered set, each
// address once, IPv4 before IPv6 and addresses compared as numbers, not as text. The Edge's
// slices: the lens relay handler with the lens store, a relay-only warning without, and the two
// slices that have no implementation refused.

#include <gtest/gtest.h>

#include "compose/background_loops.hpp"
#include "fenra/base/log.hpp"
#include "fenra/server/error.hpp"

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
    EXPECT_NE(line.find("canonical_hints=" + std::to_string(c.canonical_hints)), std::string::npos)
        << line;
    EXPECT_NE(line.find("total=" + std::to_string(c.expected.size())), std::string::npos) << line;
  }
}

TEST(ComposeEdgeSlices, TheRelayFollowsTheLensStoreAndUnbuiltSlicesStopTheBoot) {
  struct Case {
    bool lens_store, registry, node;
    int installs;
    bool warned;
    const char* refusal;  // null: the slices are settled
  };
  const char* registry =
      "not yet implemented: registry slice (Server 0.6) \u2014 pin fenra-registry-core "
      "(FenraRegistry#76) + attach to the shared Edge";
  const char* node =
      "not yet implemented: node slice (Server 1.0) \u2014 pin fenra-node-core "
      "(DovevErerCore#38) + install(&edge)";
  const std::vector<Case> cases = {
      {true, false, false, 1, false, nullptr},
      {false, false, false, 0, true, nullptr},
      {true, false, true, 1, false, node},
      // The registry slice is judged first.
      {false, true, true, 0, true, registry},
  };
  for (const Case& c : cases) {
    config::ServerConfig config;
    config.lens_store_min_gib = 7;
    config.registry_slice = c.registry;
    config.node_slice = c.node;
    int installs = 0;
    base::log::Capture capture;
    std::optional<std::string> refused;
    try {
      edge_slices(config, c.lens_store, [&] { ++installs; });
    } catch (const NodeError& e) {
      refused = e.chain_text();
    }
    EXPECT_EQ(installs, c.installs);
    EXPECT_EQ(refused, c.refusal ? std::optional<std::string>(c.refusal) : std::nullopt);
    const auto lines = capture.lines();
    const bool warned =
        !lines.empty() &&
        lines.front() ==
            "WARN fenra_server::compose: disk below the lens-store minimum \u2014 running as a "
            "Reticulum relay node only (no local corpus / read API); free up disk to the baked "
            "minimum min_gib=7";
    EXPECT_EQ(warned, c.warned) << (lines.empty() ? "" : lines.front());
    EXPECT_EQ(lines.size(), c.warned ? 1u : 0u);
  }
}

}  // namespace
}  // namespace fenra::server::compose
