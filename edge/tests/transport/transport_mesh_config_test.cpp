// The mesh transport's configuration: what the edge's options give it, its Local interfaces (one
// node serves a shared instance or joins one, never both, whatever order its entries come in),
// and the two node settings it resolves, the control-plane channel capacity and the link
// keepalive.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bravindle/std/interface_config.hpp"
#include "fenra/edge/assembly/init_options.hpp"
#include "fenra/edge/assembly/mesh_config.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge::transport {
namespace {

// This is the whole text of what(), prefix included, and two tests compare it exactly: one calls
// add_local_interface directly, the other builds a MeshTransport. A change to the wording must be
// matched here.
constexpr const char* kConflict =
    "transport configuration error: Local interface conflict: transport is configured as both "
    "Local server and Local client (mutually exclusive on one node)";

TEST(TransportMeshConfig, ServingAndJoiningOnOneNodeAreRefusedInEitherOrder) {
  struct Case {
    const char* name;
    std::vector<LocalInterfaceEntry> entries;
    std::vector<std::string> names;  // of the entries taken before the refusal, if any
    bool refused;
    // The slots expected once the case ends. A refused entry leaves them untouched: server "a"
    // followed by client "a" ends with server "a" and no client.
    std::optional<std::string> server, client;
  };
  // Both mixed rows use the same name for their two entries, so it is the role that conflicts, not
  // the name. With two servers each call returns its interface name, yet the single server slot
  // keeps only "b".
  const std::vector<Case> cases = {
      {"server", {{"home", true}}, {"local-server-home"}, false, "home", std::nullopt},
      {"client", {{"home", false}}, {"local-client-home"}, false, std::nullopt, "home"},
      {"two servers, the second wins",
       {{"a", true}, {"b", true}},
       {"local-server-a", "local-server-b"},
       false,
       "b",
       std::nullopt},
      {"server then client", {{"a", true}, {"a", false}}, {"local-server-a"}, true, "a", {}},
      {"client then server", {{"a", false}, {"a", true}}, {"local-client-a"}, true, {}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Slots are shared by the entries of one case but fresh for each case. Carried over, the
    // server of the first row would make the lone client of the second row a conflict.
    LocalInstanceSlots slots;
    std::vector<std::string> names;
    bool refused = false;
    for (const auto& entry : c.entries) {
      try {
        // When the call throws, push_back never runs, so names holds only the entries accepted
        // before the refusal.
        names.push_back(add_local_interface(slots, entry));
      } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::Config);
        EXPECT_STREQ(e.what(), kConflict);
        refused = true;
        break;
      }
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(slots.server, c.server);
    EXPECT_EQ(slots.client, c.client);
  }
}

TEST(TransportMeshConfig, AConflictEndsConstructionBeforeTheNodeStarts) {
  MeshTransportConfig config;
  config.federation_key_id = "key-local";
  // The directory must not exist beforehand, since the last check takes its absence as proof that
  // construction stopped before touching storage.
  config.storage_dir = ::testing::TempDir() + "/local-conflict-never-made";
  config.local_interfaces = {{"one", false}, {"one", true}};
  try {
    MeshTransport transport(std::move(config));
    ADD_FAILURE() << "built";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), kConflict);
  }
  // The path is built again because config was moved into the constructor call and can no longer
  // be read for it.
  EXPECT_FALSE(std::filesystem::exists(::testing::TempDir() + "/local-conflict-never-made"))
      << "nothing was written for a refused configuration";
}

TEST(TransportMeshConfig, OptionsGiveTheDefaultInterfacesAnnouncePeriodAndEpoch) {
  assembly::InitOptions o;
  o.identity_path = "/unused";
  o.bootstrap_peers = {"198.51.100.7:4243", "[2001:db8::1]:9"};
  o.announce_interval_seconds = 60;
  o.local_epoch = 7;
  // The listening interface comes first, then one client per bootstrap peer in the order given,
  // which makes 1 + 2 = 3. The brackets of an IPv6 peer are dropped in its name, so
  // "[2001:db8::1]:9" ends as "2001:db8::1:9".
  auto config = assembly::mesh_transport_config(o, assembly::address_checks(o), "key-o");
  ASSERT_EQ(config.interfaces.size(), 3u);
  EXPECT_EQ(config.interfaces[0].type, "TCPServerInterface");
  EXPECT_EQ(config.interfaces[0].name, "tcp-server-0.0.0.0:4242");
  EXPECT_EQ(config.interfaces[1].type, "TCPClientInterface");
  EXPECT_EQ(config.interfaces[1].name, "tcp-client-198.51.100.7:4243");
  EXPECT_EQ(config.interfaces[2].name, "tcp-client-2001:db8::1:9");
  EXPECT_EQ(config.announce_interval, std::chrono::seconds(60));
  EXPECT_EQ(config.local_epoch, 7u);
  EXPECT_TRUE(config.local_interfaces.empty()) << "the elected role adds the Local entry";

  // The same options are reused with two fields changed, so the listener remains as the one
  // interface and a zero interval falls back to 300 s.
  o.bootstrap_peers.clear();
  o.announce_interval_seconds = 0;
  config = assembly::mesh_transport_config(o, assembly::address_checks(o), "key-o");
  EXPECT_EQ(config.interfaces.size(), 1u) << "no peers, no client";
  EXPECT_EQ(config.announce_interval, std::chrono::seconds(300)) << "zero cannot pace announces";
}

TEST(TransportMeshConfig, ControlChannelCapacityFromConfigThenEnvironmentClamped) {
  using Src = ControlChannelCapacitySource;
  struct Case {
    std::optional<std::size_t> configured;
    std::optional<std::string_view> env;
    // Empty both when nothing was set and when the environment text is unusable; only the source
    // tells the two apart.
    std::optional<std::size_t> capacity;
    Src source;
  };
  // Numbers are clamped to 16..65536, so 10 becomes 16 and 100000 becomes 65536. Text that does
  // not parse gives no capacity instead of a clamped one. The largest 64-bit value still parses
  // and is clamped, while one more is invalid. A variable set to empty text is invalid, not unset.
  const std::vector<Case> cases = {
      {10, std::nullopt, 16, Src::Config},
      {100000, std::nullopt, 65536, Src::Config},
      {512, "300", 512, Src::Config},  // the configured value wins
      {std::nullopt, std::nullopt, std::nullopt, Src::Default},
      {std::nullopt, "+300", 300, Src::Env},
      {std::nullopt, "4", 16, Src::Env},
      {std::nullopt, "18446744073709551615", 65536, Src::Env},
      {std::nullopt, "18446744073709551616", std::nullopt, Src::EnvInvalid},  // beyond 64 bits
      {std::nullopt, "-5", std::nullopt, Src::EnvInvalid},
      {std::nullopt, "", std::nullopt, Src::EnvInvalid},
      {std::nullopt, "+", std::nullopt, Src::EnvInvalid},
      {std::nullopt, "-", std::nullopt, Src::EnvInvalid},
      {std::nullopt, "++3", std::nullopt, Src::EnvInvalid},
      {std::nullopt, "12a", std::nullopt, Src::EnvInvalid},
      {std::nullopt, " 12", std::nullopt, Src::EnvInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env.value_or("(unset)")));
    // The environment value is passed in as an argument, so the cases need not change the process
    // environment.
    const auto got = resolve_control_channel_capacity(c.configured, c.env);
    EXPECT_EQ(got.capacity, c.capacity);
    EXPECT_EQ(control_channel_capacity_source_name(got.source),
              control_channel_capacity_source_name(c.source));
  }
  // The loop runs both sides through the same naming function and would miss a misspelt name, so
  // one spelling is pinned here.
  EXPECT_EQ(control_channel_capacity_source_name(Src::EnvInvalid), "EnvInvalid");
}

TEST(TransportMeshConfig, LinkKeepaliveIsPinnedAtThirtySecondsAndClamped) {
  EXPECT_EQ(MeshTransportConfig{}.link_keepalive, std::optional(std::chrono::seconds(30)));
  // Both ends of the range, 5 and 360, pass unchanged; 0 is raised to 5 and 1000 is cut to 360.
  for (const auto& [given, secs] : std::vector<std::pair<int, std::uint64_t>>{
           {0, 5}, {5, 5}, {30, 30}, {360, 360}, {1000, 360}}) {
    EXPECT_EQ(link_keepalive_secs(std::chrono::seconds(given)), secs) << given;
  }
}

}  // namespace
}  // namespace fenra::edge::transport
