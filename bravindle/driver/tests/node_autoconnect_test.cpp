// Two nodes over real TCP on 127.0.0.1. B advertises its two TCP servers; A reaches B first
// through a bootstrap-only client section, stores what B advertises, joins one of B's servers
// (its limit is one), lets the bootstrap interface go once that is up, and brings it back when B
// goes away. The last step waits out the client's reconnect delay (5 s by default), the first
// moment a TCP client reports itself down after its peer went.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "../src/node_shared.hpp"
#include "bravindle/driver/discovery.hpp"
#include "fenra/base/log.hpp"
#include "fenra/testing/eventually.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

using fenra::test_support::eventually;

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

std::unique_ptr<ReticulumNode> start_node(const std::filesystem::path& dir, SectionRuntime& rt,
                                          ReticulumConfig config) {
  config.enable_transport = true;
  ReticulumNodeBuilder builder;
  builder.config(std::move(config)).storage_path(dir).interface_runtime(rt.context, rt.autos);
  auto built = builder.build();
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().display());
  auto node = std::move(built).value();
  EXPECT_FALSE(node->start().has_value());
  return node;
}

interfaces::InterfaceConfig advertised_server(std::string name, std::uint16_t port) {
  interfaces::InterfaceConfig s;
  s.name = name;
  s.type = "TCPServerInterface";
  s.listen_ip = "127.0.0.1";
  s.listen_port = port;
  s.discoverable = true;
  s.discovery_name = std::move(name);
  s.discovery_announce_interval_secs = 1;
  return s;
}

std::size_t lines_with(const fenra::base::log::Capture& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST(NodeAutoConnect, JoinsAnAdvertisedServerDetachesTheBootstrapAndTakesItBackWhenThePeerGoes) {
  fenra::base::log::Capture log;
  struct Dump {
    fenra::base::log::Capture& log;
    ~Dump() {
      if (::testing::Test::HasFailure())
        for (const auto& e : log.events()) std::cerr << fenra::base::log::render(e) << "\n";
    }
  } dump{log};
  TempDir dir_a, dir_b;
  SectionRuntime rt_a;
  auto rt_b = std::make_unique<SectionRuntime>();

  const std::uint16_t port_1 = free_loopback_port();
  const std::uint16_t port_2 = free_loopback_port();
  ReticulumConfig b_config;
  b_config.discovery_job_interval_secs = 0;  // ticks every second
  b_config.interfaces = {advertised_server("door one", port_1),
                         advertised_server("door two", port_2)};
  auto b = start_node(dir_b.path(), *rt_b, b_config);
  EXPECT_EQ(lines_with(log,
                       "discovery: self-advertising 2 interface(s) on "
                       "rnstransport.discovery.interface every 1s"),
            1u);

  interfaces::InterfaceConfig seed;
  seed.name = "seed";
  seed.type = "TCPClientInterface";
  seed.target_host = "127.0.0.1";
  seed.target_port = port_1;
  seed.bootstrap_only = true;
  ReticulumConfig a_config;
  a_config.autoconnect_discovered_interfaces = 1;
  a_config.interfaces = {seed};
  auto a = start_node(dir_a.path(), rt_a, a_config);

  // B's host attaches what its servers accept: A's seed, then A's own choice.
  auto attach_accepted = [&] {
    auto handle = rt_b->found.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(handle.has_value()) << "no connection accepted";
    ASSERT_FALSE(b->attach_interface(node_interface(*handle)).has_value());
  };
  attach_accepted();

  // A joins the first advertisement it hears, and once that interface is up the seed steps
  // aside: B reaches A from then on only over the joined connection, which B's host attaches.
  ASSERT_TRUE(eventually([&] {
    return lines_with(log, "discovery: tearing down bootstrap-only interface 0 (tcp_client_0)") ==
           1;
  })) << "once the joined interface is up the seed steps aside";
  attach_accepted();

  ASSERT_TRUE(eventually([&] {
    return discovered_interfaces(a->storage_dir(), detail::driver_wall_secs(a->driver().timers))
               .size() == 2;
  })) << "A stores both of B's advertisements";
  EXPECT_EQ(lines_with(log, "discovery: auto-connecting TCPServerInterface \"door "), 1u)
      << "within the limit of one";
  const auto records =
      discovered_interfaces(a->storage_dir(), detail::driver_wall_secs(a->driver().timers));
  for (const auto& r : records) {
    EXPECT_EQ(r.reachable_on, "127.0.0.1");
    EXPECT_EQ(r.transport_id, to_hex(b->identity_hash()));
    EXPECT_TRUE(r.transport);
  }
  for (const auto& entry :
       std::filesystem::directory_iterator(discovered_interfaces_dir(a->storage_dir())))
    EXPECT_NE(entry.path().extension(), ".tmp");

  // B goes, its servers with it: the joined interface drops and nothing discovered is up.
  b.reset();
  rt_b.reset();
  ASSERT_TRUE(eventually([&] {
    return lines_with(log,
                      "discovery: no auto-discovered interface is connected, "
                      "re-establishing bootstrap-only interface 'seed'") == 1;
  })) << "the seed comes back";
  a->stop();
}

}  // namespace
}  // namespace bravindle::driver::test
