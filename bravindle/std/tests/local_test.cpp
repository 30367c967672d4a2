#include "bravindle/std/local.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "bravindle/std/node_start.hpp"
#include "bravindle/std/tcp.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/scoped_env.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "interfaces/accept_loop.hpp"
#include "io_fixture.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Node {
  explicit Node(boost::asio::io_context& io) {
    auto [tx, rx] = make_channel<InterfaceHandle>(8);
    ctx.runtime = &io;
    ctx.ids = std::make_shared<InterfaceIdCounter>();
    ctx.registrations = std::move(tx);
    ctx.core = std::make_shared<NodeCore>();
    registrations = std::move(rx);
  }
  InterfaceBuildContext ctx;
  AutoInterfaceRegistry autos;
  Receiver<InterfaceHandle> registrations;
};

class SharedInstanceTest : public testing::IoFixture {
 protected:
  ~SharedInstanceTest() override { fenra::test_support::remove_temp_folder(dir_); }
  // Under /tmp itself, whatever TMPDIR says: the socket paths made inside must stay short.
  const std::string dir_ = fenra::test_support::make_temp_folder("bvt-", "/tmp").string();
  const fenra::test_support::ScopedEnv tmpdir_{"TMPDIR", dir_};
};

TEST_F(SharedInstanceTest, SocketPathsFollowTheInstanceName) {
  EXPECT_EQ(ipc_socket_path(shared_instance_socket_name("a/b")),
            std::filesystem::path(dir_) / "bravindle-rns-a-b");
  EXPECT_EQ(ipc_socket_path(shared_instance_rpc_socket_name("default")),
            std::filesystem::path(dir_) / "bravindle-rns-default-rpc");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(ipc_socket_path("rns/x"), std::filesystem::path("/tmp/bravindle-rns-x"));
}

TEST_F(SharedInstanceTest, ClientJoinsTheServerAndFramesFlowBothWays) {
  // A stale file from a crashed server is no obstacle.
  std::ofstream(ipc_socket_path("rns/t1")) << "stale";
  Node server(io_);
  NodeStartSettings serve;
  serve.share_instance = "t1";
  EXPECT_TRUE(start_interfaces(serve, server.ctx, server.autos).empty());
  EXPECT_EQ(lines_with("Local server listening on socket rns/t1").size(), 1u);
  {
    std::lock_guard lock(server.ctx.core->mutex);
    ASSERT_TRUE(server.ctx.core->shared_instance_server.has_value());
    const auto& record = server.ctx.core->interfaces.at(*server.ctx.core->shared_instance_server);
    EXPECT_EQ(record.name, "Shared Instance[rns/t1]");
    EXPECT_EQ(record.kind, "LocalServerInterface");
    EXPECT_EQ(record.bitrate, 1'000'000'000u);
    EXPECT_EQ(record.hw_mtu, 262144u);
  }

  Node client(io_);
  NodeStartSettings join;
  join.connect_to_shared_instance = "t1";
  join.sections.push_back(InterfaceConfig{.name = "u", .type = "UDPInterface", .port = "1"});
  auto handles = start_interfaces(join, client.ctx, client.autos);
  ASSERT_EQ(handles.size(), 1u);  // no configured section starts in client mode
  EXPECT_EQ(handles[0].name, "LocalClient[t1]");
  EXPECT_EQ(handles[0].hw_mtu, std::optional<std::size_t>(262144));
  EXPECT_EQ(client.ctx.core->shared_instance_uplink, std::optional<InterfaceId>(handles[0].id));
  EXPECT_EQ(lines_with("Connected to shared instance 't1'").size(), 1u);

  auto accepted = server.registrations.recv_for(3000ms);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(lines_with("Local client connected: ").size(), 1u);
  ASSERT_EQ(handles[0].outgoing.send_blocking(OutgoingFrame{{0x7E, 0x01}, false}),
            SendStatus::Sent);
  EXPECT_EQ(accepted->incoming.recv_for(3000ms), std::optional<Bytes>(Bytes{0x7E, 0x01}));
  ASSERT_EQ(accepted->outgoing.send_blocking(OutgoingFrame{{0x02}, false}), SendStatus::Sent);
  EXPECT_EQ(handles[0].incoming.recv_for(3000ms), std::optional<Bytes>(Bytes{0x02}));

  // The server end goes away: the client notices and tries the same socket name again.
  accepted.reset();
  ASSERT_TRUE(
      wait_for_line("LocalClient[t1]: lost the shared instance on \"rns/t1\", "
                    "reconnecting"));
  auto again = server.registrations.recv_for(3000ms);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(handles[0].outgoing.send_blocking(OutgoingFrame{{0x03}, false}), SendStatus::Sent);
  EXPECT_EQ(again->incoming.recv_for(3000ms), std::optional<Bytes>(Bytes{0x03}));
}

// A second server of the same name replaces the first's socket file: clients that join
// afterwards reach the second.
TEST_F(SharedInstanceTest, ASecondServerOfTheNameTakesTheNewClients) {
  NodeStartSettings serve;
  serve.share_instance = "t4";
  Node first(io_);
  ASSERT_TRUE(start_interfaces(serve, first.ctx, first.autos).empty());
  Node second(io_);
  ASSERT_TRUE(start_interfaces(serve, second.ctx, second.autos).empty());
  Node client(io_);
  (void)start_shared_instance_client("t4", client.ctx);
  EXPECT_TRUE(second.registrations.recv_for(3000ms).has_value());
  EXPECT_EQ(first.registrations.recv_for(200ms), std::nullopt);
  // A server whose node lets go of the registrations stops accepting.
  first.registrations.reset();
  EXPECT_TRUE(wait_for_line("Local server shutting down (event loop exited)"));
}

TEST_F(SharedInstanceTest, ClientFailuresNameTheSocket) {
  Node client(io_);
  NodeStartSettings join;
  join.connect_to_shared_instance = "nobody";
  try {
    (void)start_interfaces(join, client.ctx, client.autos);
    ADD_FAILURE() << "joined nothing";
  } catch (const NodeStartError& e) {
    EXPECT_EQ(e.kind(), NodeStartError::Kind::Io);
    EXPECT_STREQ(e.what(),
                 "no local Bravindle daemon reachable over IPC socket \"rns/nobody\": is "
                 "bnsd or rnsd running?");
  }
  // Socket paths of 104 bytes or more are refused before any connect.
  const std::string file = "/bravindle-rns-x";
  for (const std::size_t length : {103u, 104u, 200u}) {
    const std::string dir = dir_ + "/" + std::string(length - dir_.size() - 1 - file.size(), 'd');
    ::setenv("TMPDIR", dir.c_str(), 1);
    ASSERT_EQ(ipc_socket_path("rns/x").string().size(), length);
    const auto failed = connect_ipc("rns/x");
    ASSERT_TRUE(std::holds_alternative<IoFailure>(failed));
    EXPECT_EQ(std::get<IoFailure>(failed).text,
              length < 104 ? "no local Bravindle daemon reachable over IPC socket \"rns/x\": is "
                             "bnsd or rnsd running?"
                           : "IPC socket \"rns/x\": path must be shorter than SUN_LEN")
        << length;
  }
}

TEST_F(SharedInstanceTest, AClientWhoseNodeStopsSendingDoesNotRejoin) {
  Node server(io_);
  NodeStartSettings serve;
  serve.share_instance = "t2";
  ASSERT_TRUE(start_interfaces(serve, server.ctx, server.autos).empty());
  Node client(io_);
  NodeStartSettings join;
  join.connect_to_shared_instance = "t2";
  auto handles = start_interfaces(join, client.ctx, client.autos);
  ASSERT_EQ(handles.size(), 1u);
  auto accepted = server.registrations.recv_for(3000ms);
  ASSERT_TRUE(accepted.has_value());

  handles[0].outgoing.reset();  // the node lets go of the sending end first
  ASSERT_TRUE(wait_for_line("Local interface LocalClient[t2] outgoing channel closed"));
  EXPECT_EQ(server.registrations.recv_for(1000ms), std::nullopt);
  EXPECT_TRUE(lines_with("lost the shared instance").empty());
}

TEST(SharedInstanceBackoffTest, WaitsFollowTheClientsDefaults) {
  const SharedInstanceBackoff backoff;
  const std::vector<std::chrono::milliseconds> waits = {250ms, 250ms, 250ms, 500ms, 1000ms,
                                                        2000ms, 4000ms, 8000ms, 8000ms};
  for (std::uint64_t n = 1; n <= waits.size(); ++n) {
    EXPECT_EQ(reconnect_delay("LocalClient[x]", n, backoff.base, backoff.maximum, false),
              waits[n - 1])
        << "attempt " << n;
  }
}

TEST(LocalConnectionNames, InstanceAndSequenceFormTheNames) {
  const auto third = detail::local_connection_names("default", 3);
  EXPECT_EQ(third.connection, "Local[default]/3");
  EXPECT_EQ(third.display, "LocalInterface[default]");
  EXPECT_EQ(third.registry, std::string("3@\0default", 10));
  EXPECT_EQ(detail::local_connection_names("default", 4).connection, "Local[default]/4");
}

// Connection histories on a clock the test drives: how long each connection lived, how many
// attempts of the outage after it failed, and the numbers and waits of its attempts.
TEST(LocalReconnectCountTest, HealthyConnectionsRestartTheCountShortOnesCarryIt) {
  using Lasted = std::optional<std::chrono::nanoseconds>;
  struct Outage {
    Lasted lasted;
    std::uint64_t failures;
    std::uint64_t first_attempt;
    std::vector<std::chrono::milliseconds> waits;  // failed attempts, then the one that joins
  };
  const std::vector<Outage> outages = {
      {2s, 8, 1, {250ms, 250ms, 250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms}},
      {2s, 0, 10, {8000ms}},  // died at once: carries on from its own reconnection
      {10s, 1, 1, {250ms, 250ms}},
      {8s, 0, 1, {250ms}},  // 8 s is healthy
      {8s - 1ns, 2, 2, {250ms, 250ms, 500ms}},
      {std::nullopt, 0, 5, {1000ms}},  // an age the clock cannot tell counts as short
  };
  const SharedInstanceBackoff backoff;
  LocalReconnectCount count;
  for (std::size_t i = 0; i < outages.size(); ++i) {
    const auto& o = outages[i];
    count.lost(o.lasted);
    for (std::uint64_t k = 0; k <= o.failures; ++k) {
      const std::uint64_t n = count.next();
      EXPECT_EQ(n, o.first_attempt + k) << "outage " << i;
      EXPECT_EQ(reconnect_delay("LocalClient[x]", n, backoff.base, backoff.maximum, false),
                o.waits[k])
          << "outage " << i << " attempt " << n;
    }
    count.reconnected();
  }
}

// The client's side of an outage: the server goes away (its node stops taking connections, so
// the socket refuses), comes back, and goes away again at once.
TEST_F(SharedInstanceTest, ClientBacksOffReconnectsAndCarriesItsCountAcrossShortConnections) {
  auto server = std::make_unique<Node>(io_);
  NodeStartSettings serve;
  serve.share_instance = "t3";
  ASSERT_TRUE(start_interfaces(serve, server->ctx, server->autos).empty());
  const InterfaceId parent = *server->ctx.core->shared_instance_server;

  Node client(io_);
  auto [reconnect_tx, reconnects] = make_channel<InterfaceId>(8);
  auto [loss_tx, losses] = make_channel<InterfaceId>(8);
  client.ctx.reconnects = reconnect_tx;
  client.ctx.shared_instance_losses = loss_tx;
  InterfaceHandle uplink = start_shared_instance_client("t3", client.ctx, {20ms, 80ms});

  // Each accepted connection is named after the instance and numbered from 0.
  auto check_accepted = [&](Node& node, InterfaceId parent_id, std::uint64_t sequence) {
    auto accepted = node.registrations.recv_for(3000ms);
    EXPECT_TRUE(accepted.has_value());
    if (!accepted) return accepted;
    EXPECT_EQ(accepted->name, "Local[t3]/" + std::to_string(sequence));
    std::lock_guard lock(node.ctx.core->mutex);
    const InterfaceRecord& record = node.ctx.core->interfaces.at(accepted->id);
    EXPECT_EQ(record.name, std::to_string(sequence) + std::string("@\0t3", 4));
    EXPECT_EQ(record.display_name, "LocalInterface[t3]");
    EXPECT_EQ(record.kind, "LocalClientInterface");
    EXPECT_EQ(record.parent, std::optional<InterfaceId>(parent_id));
    return accepted;
  };
  auto first = check_accepted(*server, parent, 0);
  ASSERT_TRUE(first.has_value());

  // Down: the connection ends and the listener closes.
  first.reset();
  server.reset();
  EXPECT_EQ(losses.recv_for(3000ms), std::optional<InterfaceId>(uplink.id));
  ASSERT_TRUE(wait_for_line("LocalClient[t3]: reconnect attempt 5 failed: "));
  EXPECT_FALSE(uplink.status->online.load());
  for (const auto& e : capture_.events()) {
    if (e.message.find("LocalClient[t3]: reconnect attempt ") != 0) continue;
    const std::uint64_t n = std::stoull(e.message.substr(std::string("LocalClient[t3]: reconnect attempt ").size()));
    EXPECT_EQ(e.level, n < 5 || n == 8 ? fenra::base::log::Level::kWarn
                                       : fenra::base::log::Level::kDebug)
        << e.message;
  }
  EXPECT_EQ(lines_with("LocalClient[t3]: reconnect attempt 1 failed: no local Bravindle daemon "
                       "reachable over IPC socket \"rns/t3\": is bnsd or rnsd running? (")
                .size(),
            1u);

  // Up again: the next attempt joins the new server, whose numbering starts afresh.
  Node again(io_);
  ASSERT_TRUE(start_interfaces(serve, again.ctx, again.autos).empty());
  auto second = check_accepted(again, *again.ctx.core->shared_instance_server, 0);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(reconnects.recv_for(3000ms), std::optional<InterfaceId>(uplink.id));
  const auto joined = lines_with("LocalClient[t3]: reconnected to the shared instance on \"rns/t3\" after ");
  ASSERT_EQ(joined.size(), 1u);
  const std::uint64_t attempts = std::stoull(joined[0].substr(joined[0].find(" after ") + 7));
  EXPECT_GE(attempts, 5u);
  EXPECT_NE(joined[0].find(" attempt(s), "), std::string::npos);
  EXPECT_TRUE(uplink.status->online.load());
  ASSERT_EQ(uplink.outgoing.send_blocking(OutgoingFrame{{0x05}, false}), SendStatus::Sent);
  EXPECT_EQ(second->incoming.recv_for(3000ms), std::optional<Bytes>(Bytes{0x05}));

  // A connection that dies within seconds carries the count on: the next failure is the one
  // after the attempt that reconnected, not attempt 1. The server's node stops accepting too.
  again.registrations.reset();
  second.reset();
  const std::string next = "LocalClient[t3]: reconnect attempt " + std::to_string(attempts + 1) + " failed: ";
  ASSERT_TRUE(wait_for_line(next)) << next;
  EXPECT_EQ(lines_with("LocalClient[t3]: reconnect attempt 1 failed: ").size(), 1u);
  EXPECT_EQ(losses.recv_for(3000ms), std::optional<InterfaceId>(uplink.id));

  // The node lets go during the outage: the client ends after its current wait.
  uplink.incoming.reset();
  ASSERT_TRUE(wait_for_line("LocalClient[t3]: event loop shut down, not reconnecting"));
  const std::size_t tries = lines_with("LocalClient[t3]: reconnect attempt ").size();
  // It has ended once its end of the outgoing channel is gone: no attempt can follow.
  EXPECT_TRUE(fenra::test_support::eventually(
      [&] {
        OutgoingFrame probe{{0x06}, false};
        return uplink.outgoing.try_send(probe) == SendStatus::Closed;
      },
      3000ms));
  EXPECT_EQ(lines_with("LocalClient[t3]: reconnect attempt ").size(), tries);
}

// A local listener's file is the owner's alone from its first connection on; a path taken or too
// long for a socket address is refused with the system's code.
TEST(LocalListen, OwnerOnlyAndItsRefusals) {
  const auto dir = fenra::test_support::make_temp_folder("bvt-", "/tmp");
  const std::string path = (dir / "s").string();
  auto first = listen_owner_only(path);
  ASSERT_TRUE(std::holds_alternative<int>(first));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto taken = listen_owner_only(path);
  ASSERT_TRUE(std::holds_alternative<IoFailure>(taken));
  EXPECT_EQ(std::get<IoFailure>(taken).code, std::errc::address_in_use);

  const auto too_long = listen_owner_only((dir / std::string(120, 'x')).string());
  ASSERT_TRUE(std::holds_alternative<IoFailure>(too_long));
  EXPECT_EQ(std::get<IoFailure>(too_long).code, std::errc::filename_too_long);
  ::close(std::get<int>(first));
  fenra::test_support::remove_temp_folder(dir);
}

}  // namespace
}  // namespace bravindle::interfaces
