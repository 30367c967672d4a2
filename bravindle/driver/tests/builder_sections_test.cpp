// Interface sections through the node builder: the AutoInterface a host adds in code becomes an
// unnamed section after the configuration's own, and start runs every enabled section on the
// builder's interface runtime under its position as interface id.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "bravindle/driver/node.hpp"
#include "bravindle/std/node_start.hpp"
#include "fenra/base/log.hpp"
#include "fixtures.hpp"

namespace bravindle::driver {
namespace {

using interfaces::InterfaceConfig;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(AutoInterfaceSection, CarriesTheSettingsAndNothingElse) {
  struct Case {
    const char* what;
    AutoInterfaceSettings settings;
    std::string group;  // the section's group_id
  };
  AutoInterfaceSettings full;
  full.group_id = bytes("Grüppe 🛰");
  full.discovery_scope = "site";
  full.devices = "eth0, wlan0";
  full.ignored_devices = "docker0";
  full.discovery_port = 29816;
  full.data_port = 42771;
  full.multicast_loopback = false;
  full.permanent_multicast_address = true;
  AutoInterfaceSettings bare;
  bare.discovery_port = 1;
  bare.data_port = 2;
  // Maximal ill-formed subparts: a stray continuation byte, a cut-short three-byte sequence, an
  // overlong two-byte lead, a surrogate (whose lead takes no continuation byte), a lead byte
  // past U+10FFFF, and a four-byte sequence cut by the end.
  AutoInterfaceSettings broken = bare;
  broken.group_id = {'a',  0x80, 'b',  0xE2, 0x82, 'c',  0xC0, 0xAF,
                     0xED, 0xA0, 0x80, 0xF5, 'd',  0xF0, 0x9F, 0x98};
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"every setting given", full, "Grüppe 🛰"},
      {"nothing but the ports", bare, ""},
      {"ill-formed bytes", broken,
       "a" + fffd + "b" + fffd + "c" + fffd + fffd + fffd + fffd + fffd + fffd + "d" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InterfaceConfig expected;
    expected.type = "AutoInterface";
    expected.group_id = c.group;
    expected.discovery_scope = c.settings.discovery_scope;
    expected.devices = c.settings.devices;
    expected.ignored_devices = c.settings.ignored_devices;
    expected.discovery_port = c.settings.discovery_port;
    expected.data_port = c.settings.data_port;
    expected.multicast_loopback = c.settings.multicast_loopback;
    expected.multicast_address_type =
        c.settings.permanent_multicast_address ? "permanent" : "temporary";
    const InterfaceConfig got = auto_interface_section(c.settings);
    EXPECT_EQ(got.group_id, expected.group_id);
    EXPECT_EQ(got.multicast_address_type, expected.multicast_address_type);
    // Whole-record equality: no default filled in, no other key touched.
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(got.name.empty());
    EXPECT_TRUE(got.enabled);
    EXPECT_TRUE(got.outgoing);
  }
}

InterfaceConfig udp_sender(std::string name) {
  InterfaceConfig c;
  c.name = std::move(name);
  c.type = "UDPInterface";
  c.forward_ip = "127.0.0.1";
  c.forward_port = 9;
  return c;
}

AutoInterfaceSettings auto_on(std::uint16_t discovery, std::uint16_t data) {
  AutoInterfaceSettings s;
  s.group_id = bytes("fenra-lab");
  s.devices = "fenra-none0";  // no such NIC: the orchestrator says so and ends
  s.discovery_port = discovery;
  s.data_port = data;
  s.permanent_multicast_address = true;
  return s;
}


TEST(BuilderSections, AddedEntriesFollowTheConfigurationInCallOrderAndPortsAreCheckedAtStart) {
  test::TempDir dir;
  ReticulumConfig config;
  config.interfaces = {udp_sender("uplink")};
  ReticulumNodeBuilder builder;
  builder.config(config).storage_path(dir.path());
  builder.add_auto_interface(auto_on(29816, 42771)).add_auto_interface(auto_on(29816, 42771));
  const auto sections = builder.interface_sections();
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "uplink");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(sections[i].type, "AutoInterface");
    EXPECT_EQ(sections[i].name, "");
    EXPECT_EQ(sections[i].discovery_port, 29816);
  }

  // Sections need somewhere to run.
  {
    ReticulumNodeBuilder bare;
    bare.storage_path(dir.path()).add_auto_interface(auto_on(1, 2));
    auto built = bare.build();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().display(),
              "configuration error: interface sections need an interface runtime");
  }

  // The start-up, not the operation, refuses two AutoInterfaces on one port, and the node is
  // left not running.
  fenra::base::log::Capture quiet;
  test::SectionRuntime runtime;
  builder.interface_runtime(runtime.context, runtime.autos);
  auto built = builder.build();
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto node = std::move(built).value();
  EXPECT_EQ(node->interface_sections(), sections);
  const auto failed = node->start();
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->display().find("discovery_port 29816 is used by more than one AutoInterface"),
            std::string::npos)
      << failed->display();
  EXPECT_FALSE(node->running());
}

TEST(BuilderSections, StartRunsEachEnabledSectionUnderItsPositionAndHandlesFollow) {
  test::TempDir dir;
  fenra::base::log::Capture log;
  test::SectionRuntime runtime;
  ReticulumConfig config;
  InterfaceConfig off = udp_sender("spare");
  off.enabled = false;
  config.interfaces = {udp_sender("uplink"), off};
  test::FramePipe pipe;
  ReticulumNodeBuilder builder;
  builder.config(config).storage_path(dir.path()).interface_runtime(runtime.context, runtime.autos);
  builder.add_auto_interface(auto_on(29817, 42772)).add_interface(pipe.end(0, "pipe"));
  auto built = builder.build();
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto node = std::move(built).value();
  ASSERT_FALSE(node->start().has_value());

  std::map<InterfaceId, std::string> names;
  ASSERT_FALSE(
      node->with_core([&](StdNodeCore& core) {
            names = {core.transport.interface_names.begin(), core.transport.interface_names.end()};
          })
          .has_value());
  // The UDP section is interface 0 (the factory names it by its position); the disabled section
  // keeps position 1; the added AutoInterface (2) runs its peers as interfaces of their own
  // later; the handle added in code follows the last section.
  EXPECT_EQ(names, (std::map<InterfaceId, std::string>{{0, "udp_0"}, {3, "pipe"}}));
  // The added entry reached the AutoInterface factory as the section it stands for.
  bool orchestrator = false;
  for (const auto& line : log.lines()) {
    if (line.find("AutoInterface: starting orchestrator (discovery_port=29817, data_port=42772, "
                  "multicast_address_type=permanent)") != std::string::npos)
      orchestrator = true;
  }
  EXPECT_TRUE(orchestrator);
  // Interfaces found later take ids past the sections.
  EXPECT_GE(runtime.context.ids->take(), 3u);
  node->stop();
}

TEST(BuilderSections, SharedInstanceModesNeedARuntimeAndExcludeEachOther) {
  test::TempDir dir;
  {
    ReticulumNodeBuilder builder;
    builder.storage_path(dir.path()).share_instance(true).instance_name("solo");
    auto built = builder.build();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().display(),
              "configuration error: interface sections need an interface runtime");
  }
  test::SectionRuntime runtime;
  ReticulumNodeBuilder builder;
  builder.storage_path(dir.path())
      .interface_runtime(runtime.context, runtime.autos)
      .share_instance(true)
      .connect_to_shared_instance("other");
  auto built = builder.build();
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto node = std::move(built).value();
  const auto failed = node->start();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->kind, NodeError::Kind::Config);
  EXPECT_EQ(failed->display(),
            "configuration error: cannot both share_instance and connect_to_shared_instance");
  EXPECT_FALSE(node->running());
}

// A section's interface that comes back after a loss tells the node through the channel start
// gives the interface runtime, and the node re-announces on it.
TEST(BuilderSections, ASectionThatReconnectsIsReannouncedOn) {
  test::TempDir dir;
  fenra::base::log::Capture log;
  test::SectionRuntime runtime;
  boost::asio::io_context peer_io;
  boost::asio::ip::tcp::acceptor peer(
      peer_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  InterfaceConfig client;
  client.name = "uplink";
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = peer.local_endpoint().port();
  client.reconnect_interval_secs = 0;
  ReticulumConfig config;
  config.interfaces = {client};
  ReticulumNodeBuilder builder;
  builder.config(config).storage_path(dir.path()).interface_runtime(runtime.context, runtime.autos);
  auto built = builder.build();
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto node = std::move(built).value();
  ASSERT_FALSE(node->start().has_value());
  ASSERT_TRUE(runtime.context.reconnects.has_value());

  auto reannounced = [&] {
    for (const auto& line : log.lines()) {
      if (line.find("Interface 0 reconnected, re-announcing destinations") != std::string::npos)
        return true;
    }
    return false;
  };
  {
    boost::asio::ip::tcp::socket first = peer.accept();  // the first connection, then lost
  }
  boost::asio::ip::tcp::socket second = peer.accept();
  EXPECT_TRUE(fenra::test_support::eventually(reannounced, std::chrono::seconds(10)));
  node->stop();
}

// A radio the host attaches through its own channel while the node runs: ids follow the
// interfaces already there and are never given twice, also when an addition fails.
TEST(ChannelRadio, TakesTheNextIdOnARunningNodeOnly) {
  test::TempDir dir;
  fenra::base::log::Capture quiet;
  test::SectionRuntime runtime;
  test::FramePipe pipe;
  ReticulumNodeBuilder builder;
  builder.storage_path(dir.path()).interface_runtime(runtime.context, runtime.autos);
  builder.add_interface(pipe.end(0, "pipe"));
  auto built = builder.build();
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto node = std::move(built).value();
  const auto radio = [] {
    interfaces::PendingRNodeChannel r;
    r.opener = []() -> std::variant<int, std::string> { return std::string("no radio here"); };
    r.frequency = 869'525'000;
    r.bandwidth = 125'000;
    r.spreading_factor = 7;
    r.coding_rate = 5;
    r.tx_power = 14;
    return r;
  };
  const auto before = node->add_rnode_channel_interface(radio());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().display(), "node event loop is not running");

  ASSERT_FALSE(node->start().has_value());
  auto first = node->add_rnode_channel_interface(radio());
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->first, 1u) << "after the one interface the node started with";
  ::setenv("BRAVINDLE_JITTER_ARM", "9", 1);
  const auto malformed = node->add_rnode_channel_interface(radio());
  ::unsetenv("BRAVINDLE_JITTER_ARM");
  ASSERT_FALSE(malformed.ok());
  EXPECT_NE(malformed.error().display().find("BRAVINDLE_JITTER_ARM=9: expected one of"),
            std::string::npos)
      << malformed.error().display();
  auto third = node->add_rnode_channel_interface(radio());
  ASSERT_TRUE(third.ok()) << third.error().display();
  EXPECT_EQ(third->first, 3u) << "the malformed attempt used up id 2";
  EXPECT_TRUE(fenra::test_support::eventually([&] {
    std::map<InterfaceId, std::string> names;
    (void)node->with_core([&](StdNodeCore& core) {
      names = {core.transport.interface_names.begin(), core.transport.interface_names.end()};
    });
    return names == std::map<InterfaceId, std::string>{
                        {0, "pipe"}, {1, "rnode_channel_1"}, {3, "rnode_channel_3"}};
  })) << "the loop registers each radio under its name";

  node->stop();
  const auto after = node->add_rnode_channel_interface(radio());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().display(), "node event loop is not running");
}

}  // namespace
}  // namespace bravindle::driver
