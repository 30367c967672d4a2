#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "bravindle/std/udp.hpp"
#include "fenra/base/log.hpp"
#include "io_fixture.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SocketAddress v4(std::string ip, std::uint16_t port) { return {false, std::move(ip), port, 0, 0}; }
SocketAddress v6(std::string ip, std::uint16_t port) { return {true, std::move(ip), port, 0, 0}; }

TEST(UdpForwardResolution, RetryAndRefreshIntervalsGateNewLookups) {
  const ResolvePolicy policy;  // 30 s refresh, 5 s retry
  const auto t = Clock::now();
  ForwardTarget target{"peer.example", 4242};
  ASSERT_TRUE(begin_resolution(target, policy, t));
  EXPECT_TRUE(target.in_flight);
  EXPECT_FALSE(begin_resolution(target, policy, t + 60s));  // one at a time

  apply_forward_resolution("udp_0", target, IoFailure{{}, "no such host"}, false, t + 10ms);
  EXPECT_FALSE(target.in_flight);
  EXPECT_FALSE(resolution_due(target, policy, t + 4999ms));  // however soon it failed
  EXPECT_TRUE(resolution_due(target, policy, t + 5s));

  ASSERT_TRUE(begin_resolution(target, policy, t + 5s));
  apply_forward_resolution("udp_0", target, std::vector{v4("192.0.2.7", 4242)}, false, t + 6s);
  EXPECT_FALSE(resolution_due(target, policy, t + 35s));  // 29 s after the success
  EXPECT_TRUE(resolution_due(target, policy, t + 36s));
}

TEST(UdpForwardResolution, ChoosesTheSocketsFamilyAndKeepsTheLastKnownAddress) {
  fenra::base::log::Capture capture;
  const auto now = Clock::now();
  const std::vector<SocketAddress> both = {v4("192.0.2.7", 4242), v6("2001:db8::7", 4242)};
  struct Case {
    bool prefer_ipv6;
    std::vector<SocketAddress> answer;
    SocketAddress chosen;
  };
  const std::vector<Case> cases = {
      {false, both, both[0]},
      {true, both, both[1]},
      {false, {v6("2001:db8::9", 4242)}, v6("2001:db8::9", 4242)},  // only IPv6: taken anyway
  };
  for (const auto& c : cases) {
    ForwardTarget target{"peer.example", 4242};
    target.in_flight = true;
    apply_forward_resolution("udp_0", target, c.answer, c.prefer_ipv6, now);
    EXPECT_EQ(target.current, std::optional<SocketAddress>(c.chosen));
    EXPECT_EQ(target.last_success, std::optional<Clock::time_point>(now));
  }

  ForwardTarget target{"peer.example", 4242};
  apply_forward_resolution("udp_0", target, both, false, now);
  apply_forward_resolution("udp_0", target, both, false, now + 30s);  // unchanged: no line
  apply_forward_resolution("udp_0", target, IoFailure{{}, "timed out"}, false, now + 60s);
  apply_forward_resolution("udp_0", target, std::vector<SocketAddress>{}, false, now + 90s);
  EXPECT_EQ(target.current, std::optional<SocketAddress>(both[0]));
  EXPECT_EQ(target.last_success, std::optional<Clock::time_point>(now + 30s));
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.message.find("udp_0 ") != std::string::npos) lines.push_back(e.message);
  }
  const std::vector<std::string> want = {
      "UDP udp_0 forward peer.example:4242 resolved to 192.0.2.7:4242",  // the three cases
      "UDP udp_0 forward peer.example:4242 resolved to [2001:db8::7]:4242",
      "UDP udp_0 forward peer.example:4242 resolved to [2001:db8::9]:4242",
      "UDP udp_0 forward peer.example:4242 resolved to 192.0.2.7:4242",
      "UDP udp_0 cannot resolve forward peer.example:4242: timed out; keeping last-known address "
      "192.0.2.7:4242",
      "UDP udp_0 forward peer.example:4242 resolved to no addresses; keeping last-known address "
      "192.0.2.7:4242",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(last_known_suffix(ForwardTarget{}), "");
}

TEST(SocketAddressText, ParsesOnlyPortedAddressesWithBracketedIpv6) {
  EXPECT_EQ(parse_socket_address("0.0.0.0:4242"),
            std::optional<SocketAddress>(v4("0.0.0.0", 4242)));
  EXPECT_EQ(parse_socket_address("[::]:0"), std::optional<SocketAddress>(v6("::", 0)));
  for (const char* bad : {":::4242", "::", "127.0.0.1", "127.0.0.1:65536", "[127.0.0.1]:1",
                          "host:1", "[::1]", "1.2.3.4:-1"}) {
    EXPECT_FALSE(parse_socket_address(bad).has_value()) << bad;
  }
  SocketAddress scoped = v6("fe80::1", 80);
  scoped.scope_id = 2;
  EXPECT_EQ(socket_address_text(scoped), "[fe80::1%2]:80");
}

}  // namespace
}  // namespace bravindle::interfaces

namespace bravindle::interfaces {
namespace {

class UdpTaskTest : public testing::IoFixture {
 protected:
  // A receiving interface on a free loopback port, sending to `peer` when one is given.
  std::pair<InterfaceHandle, std::uint16_t> receiving_interface(
      std::string name, boost::asio::ip::udp::socket* peer) {
    namespace ip = boost::asio::ip;
    std::uint16_t port = 0;
    {
      ip::udp::socket probe(io_, {ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
    UdpInterfaceInputs in;
    in.name = std::move(name);
    in.bind = v4("127.0.0.1", port);
    in.receive = true;
    if (peer != nullptr) in.targets.emplace_back(v4("127.0.0.1", peer->local_endpoint().port()));
    return {spawn_udp_interface(io_, std::move(in)), port};
  }
};

TEST_F(UdpTaskTest, AnUnresolvedNameCostsOnlyItsOwnCopyOfEachFrame) {
  boost::asio::ip::udp::socket peer(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  UdpInterfaceInputs in;
  in.name = "udp_7";
  in.bind = v4("127.0.0.1", 0);
  in.targets.emplace_back(ForwardTarget{"never.invalid", 4242});
  in.targets.emplace_back(v4("127.0.0.1", peer.local_endpoint().port()));
  in.policy.resolver = [](const std::string&, std::uint16_t) -> ResolveResult {
    return IoFailure{{}, "no such host"};
  };
  auto h = spawn_udp_interface(io_, std::move(in));
  for (std::uint8_t i = 0; i < 2; ++i) {
    ASSERT_EQ(h.outgoing.send_blocking(OutgoingFrame{{i}, false}), SendStatus::Sent);
    std::array<std::uint8_t, 16> buf{};
    boost::asio::ip::udp::endpoint from;
    EXPECT_EQ(peer.receive_from(boost::asio::buffer(buf), from), 1u);
    EXPECT_EQ(buf[0], i);
  }
  EXPECT_EQ(lines_with("UDP udp_7 dropping packet for never.invalid:4242: hostname not resolved "
                       "yet")
                .size(),
            2u);
  EXPECT_TRUE(wait_for_line("UDP udp_7 cannot resolve forward never.invalid:4242: no such host"));
}

TEST_F(UdpTaskTest, ReceiveOnlyInterfaceDropsOutgoingFramesWithThinningWarnings) {
  UdpInterfaceInputs in;
  in.name = "udp_8";
  in.bind = v4("127.0.0.1", 0);
  in.receive = true;
  auto h = spawn_udp_interface(io_, std::move(in));
  for (std::uint8_t i = 0; i < 9; ++i) {
    ASSERT_EQ(h.outgoing.send_blocking(OutgoingFrame{{i}, false}), SendStatus::Sent);
  }
  ASSERT_TRUE(wait_for_line("(#8 so far)"));
  std::vector<std::string> counts;
  for (const auto& line :
       lines_with("UDP udp_8 has no forward address; dropping outgoing packet")) {
    counts.push_back(line.substr(line.find("(#")));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"(#1 so far)", "(#2 so far)", "(#3 so far)",
                                              "(#4 so far)", "(#8 so far)"}));

  UdpInterfaceInputs mute;
  mute.name = "udp_9";
  mute.bind = v4("127.0.0.1", 0);
  try {
    (void)spawn_udp_interface(io_, std::move(mute));
    ADD_FAILURE() << "started without receiving or sending";
  } catch (const NodeStartError& e) {
    EXPECT_EQ(e.kind(), NodeStartError::Kind::Io);
    EXPECT_STREQ(e.what(),
                 "UDP interface that does not receive needs at least one forward address");
  }
}

// More frames than one turn of the task takes, both ways: each arrives whole and in order, and
// the datagrams that find the node's incoming channel full wait for room instead of being lost.
TEST_F(UdpTaskTest, BurstsCrossBothWaysWholeAndInOrder) {
  namespace ip = boost::asio::ip;
  ip::udp::socket peer(io_, {ip::make_address("127.0.0.1"), 0});
  auto [h, port] = receiving_interface("udp_10", &peer);
  const auto frame = [](std::size_t i) {
    return std::vector<std::uint8_t>(1 + i % 500, static_cast<std::uint8_t>(i));
  };

  constexpr std::size_t kOut = 200;
  for (std::size_t i = 0; i < kOut; ++i) {
    ASSERT_EQ(h.outgoing.send_blocking(OutgoingFrame{frame(i), false}), SendStatus::Sent);
  }
  std::array<std::uint8_t, 2048> buf{};
  for (std::size_t i = 0; i < kOut; ++i) {
    ip::udp::endpoint from;
    const std::size_t n = peer.receive_from(boost::asio::buffer(buf), from);
    ASSERT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), frame(i)) << i;
  }

  // The node reads nothing until the incoming channel (256) is full and the task holds one more
  // datagram, the rest waiting in the kernel; the sends pause now and then so the kernel's own
  // buffer, which drops when full, is never the limit.
  constexpr std::size_t kIn = 300;
  const ip::udp::endpoint to(ip::make_address("127.0.0.1"), port);
  for (std::size_t i = 0; i < kIn; ++i) {
    peer.send_to(boost::asio::buffer(frame(i).data(), 1 + i % 16), to);
    if (i % 32 == 31) std::this_thread::sleep_for(5ms);
  }
  for (std::size_t i = 0; i < kIn; ++i) {
    auto got = h.incoming.recv_for(5s);
    ASSERT_TRUE(got) << "datagram " << i << " did not arrive";
    ASSERT_EQ(*got, std::vector<std::uint8_t>(1 + i % 16, static_cast<std::uint8_t>(i))) << i;
  }
}

// Datagrams the kernel hands over together keep their own sizes: an empty one is skipped, one of
// exactly the receive buffer arrives whole, a longer one is dropped and counted, never cut. A burst sent with no pause
// while the node reads nothing waits in the socket's enlarged buffer rather than being dropped.
TEST_F(UdpTaskTest, BatchedReceivesKeepEachDatagramAndABurstWaitsInTheKernel) {
  namespace ip = boost::asio::ip;
  ip::udp::socket peer(io_, {ip::make_address("127.0.0.1"), 0});
  auto [h, port] = receiving_interface("udp_11", nullptr);
  const ip::udp::endpoint to(ip::make_address("127.0.0.1"), port);

  const std::vector<std::size_t> sizes{3, 0, kUdpReceiveBuffer, kUdpReceiveBuffer + 200, 1, 0, 7};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::vector<std::uint8_t> d(sizes[i], static_cast<std::uint8_t>(i));
    peer.send_to(boost::asio::buffer(d), to);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 0 || sizes[i] > kUdpReceiveBuffer) continue;
    auto got = h.incoming.recv_for(5s);
    ASSERT_TRUE(got) << "datagram " << i << " did not arrive";
    EXPECT_EQ(*got, std::vector<std::uint8_t>(sizes[i], static_cast<std::uint8_t>(i))) << i;
  }
  EXPECT_FALSE(h.incoming.recv_for(100ms));
  EXPECT_EQ(h.status->oversize_drops.load(), 1u);
  EXPECT_EQ(h.status->rx_bytes.load(), 3 + kUdpReceiveBuffer + 1 + 7);
  EXPECT_EQ(lines_with("UDP udp_11: datagram exceeds HW_MTU, discarded").size(), 1u);

  // Several times what the node's channel and one turn of the task hold together.
  constexpr std::size_t kBurst = 2000;
  for (std::size_t i = 0; i < kBurst; ++i) {
    const std::array<std::uint8_t, 2> d{static_cast<std::uint8_t>(i),
                                        static_cast<std::uint8_t>(i >> 8)};
    peer.send_to(boost::asio::buffer(d), to);
  }
  for (std::size_t i = 0; i < kBurst; ++i) {
    auto got = h.incoming.recv_for(5s);
    ASSERT_TRUE(got) << "datagram " << i << " of the burst did not arrive";
    ASSERT_EQ(*got, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i),
                                               static_cast<std::uint8_t>(i >> 8)}))
        << i;
  }
}

// The socket as the node's loop serves it: no task, the loop's own calls take and send batches.
class UdpPortTest : public testing::IoFixture {
 protected:
  static UdpInterfaceInputs inputs(std::string name, bool receive) {
    UdpInterfaceInputs in;
    in.name = std::move(name);
    in.bind = v4("127.0.0.1", 0);
    in.receive = receive;
    in.in_node_loop = true;
    return in;
  }
  // The port's address, read from its socket.
  static boost::asio::ip::udp::endpoint address_of(const UdpPort& port) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    EXPECT_EQ(::getsockname(port.fd(), reinterpret_cast<sockaddr*>(&a), &n), 0);
    return {boost::asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port)};
  }
  // Waits (bounded) until the descriptor has something to read.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }
};

TEST_F(UdpPortTest, TheHandleCarriesThePortAndNoTaskOrChannels) {
  auto h = spawn_udp_interface(io_, inputs("udp_20", true));
  ASSERT_TRUE(h.port);
  EXPECT_FALSE(h.outgoing);
  EXPECT_FALSE(h.incoming);
  EXPECT_EQ(h.kind, kKindUdp);
  EXPECT_GE(h.port->fd(), 0);
}

// What one call takes: at most the batch asked for, in arrival order, each datagram at its own
// size (an empty one skipped, a longer one than the receive buffer dropped and counted); true
// while a full batch came, so the loop reads again before it waits.
TEST_F(UdpPortTest, ReceivesWaitingDatagramsInBatchesInOrder) {
  namespace ip = boost::asio::ip;
  auto h = spawn_udp_interface(io_, inputs("udp_21", true));
  UdpPort& port = *h.port;
  ip::udp::socket peer(io_, {ip::make_address("127.0.0.1"), 0});
  const auto to = address_of(port);

  const std::vector<std::size_t> sizes{3, 0, kUdpReceiveBuffer, kUdpReceiveBuffer + 200, 1};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    peer.send_to(boost::asio::buffer(std::vector<std::uint8_t>(sizes[i], std::uint8_t(i))), to);
  }
  std::vector<Frame> frames;
  ASSERT_TRUE(readable(port.fd()));
  while (frames.size() < 3 && readable(port.fd())) (void)port.receive(frames, 64);
  ASSERT_EQ(frames.size(), 3u);
  const std::vector<std::size_t> kept{3, kUdpReceiveBuffer, 1};
  const std::vector<std::uint8_t> fill{0, 2, 4};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(frames[i], std::vector<std::uint8_t>(kept[i], fill[i])) << i;
  }
  EXPECT_EQ(h.status->rx_bytes.load(), 4 + kUdpReceiveBuffer);
  EXPECT_EQ(h.status->oversize_drops.load(), 1u);

  // 70 waiting: a call asking for 64 takes 64 and says more may wait; the next takes the rest.
  for (std::size_t i = 0; i < 70; ++i) peer.send_to(boost::asio::buffer(&i, 1), to);
  frames.clear();
  std::size_t calls_full = 0;
  while (frames.size() < 70 && readable(port.fd())) calls_full += port.receive(frames, 64) ? 1 : 0;
  ASSERT_EQ(frames.size(), 70u);
  EXPECT_EQ(calls_full, 1u);
  for (std::size_t i = 0; i < 70; ++i) EXPECT_EQ(frames[i], Frame{std::uint8_t(i)}) << i;
  EXPECT_FALSE(port.receive(frames, 64));  // drained
  EXPECT_EQ(frames.size(), 70u);
}

// Frames queue on the port and leave at flush, or at once when a batch fills; each reaches
// every target in order. A send-only port reads and drops what reaches it.
TEST_F(UdpPortTest, SendsQueuedFramesToEveryTargetInOrder) {
  namespace ip = boost::asio::ip;
  ip::udp::socket first(io_, {ip::make_address("127.0.0.1"), 0});
  ip::udp::socket second(io_, {ip::make_address("127.0.0.1"), 0});
  for (const std::size_t targets : {1u, 2u}) {
    auto in = inputs("udp_22", false);
    in.targets.emplace_back(v4("127.0.0.1", first.local_endpoint().port()));
    if (targets == 2) in.targets.emplace_back(v4("127.0.0.1", second.local_endpoint().port()));
    auto h = spawn_udp_interface(io_, std::move(in));
    UdpPort& port = *h.port;
    const auto frame = [](std::size_t i) {
      return std::vector<std::uint8_t>(1 + i % 500, static_cast<std::uint8_t>(i));
    };
    constexpr std::size_t kFrames = 150;
    std::size_t most_queued = 0;
    for (std::size_t i = 0; i < kFrames; ++i) {
      port.send(frame(i));
      most_queued = std::max(most_queued, port.queued());
    }
    EXPECT_EQ(most_queued, 63u);  // the 64th sent the batch
    EXPECT_EQ(port.queued(), kFrames % 64);
    port.flush();
    EXPECT_EQ(port.queued(), 0u);
    std::array<std::uint8_t, 2048> buf{};
    for (auto* peer : {&first, &second}) {
      if (peer == &second && targets == 1) continue;
      for (std::size_t i = 0; i < kFrames; ++i) {
        ip::udp::endpoint from;
        const std::size_t n = peer->receive_from(boost::asio::buffer(buf), from);
        ASSERT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), frame(i))
            << targets << " targets, frame " << i;
      }
    }

    // Not receiving: what arrives is read off the socket and dropped.
    first.send_to(boost::asio::buffer(frame(1)), address_of(port));
    ASSERT_TRUE(readable(port.fd()));
    std::vector<Frame> frames;
    (void)port.receive(frames, 64);
    EXPECT_TRUE(frames.empty());
    pollfd p{port.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
}

}  // namespace
}  // namespace bravindle::interfaces
