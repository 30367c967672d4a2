// The event loop's own handlers on running nodes: interfaces that arrive, reconnect and lose
// peers after start, the tick's re-arm rule and the bounded shutdown.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "../src/node_shared.hpp"
#include "fenra/base/log.hpp"
#include "fenra/testing/eventually.hpp"
#include "bravindle/core/destination.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

using namespace std::chrono_literals;

TEST(LoopTick, ReArmsFromOneMillisecondToOneSecond) {
  struct Case {
    std::optional<std::uint64_t> deadline;
    std::uint64_t delay;
  };
  const Case cases[] = {
      {10'000, 1}, {9'000, 1}, {10'300, 300}, {15'000, 1000}, {std::nullopt, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::tick_delay_ms(c.deadline, 10'000), c.delay);
}

std::unique_ptr<ReticulumNode> started(
    const std::filesystem::path& dir, std::vector<NodeInterface> ifaces = {},
    std::optional<std::chrono::milliseconds> traffic_period = std::nullopt) {
  ReticulumNodeBuilder builder;
  builder.storage_path(dir).enable_transport(false);
  if (traffic_period) builder.traffic_sample_period(*traffic_period);
  for (auto& i : ifaces) builder.add_interface(std::move(i));
  auto node = std::move(builder.build()).value();
  EXPECT_FALSE(node->start().has_value());
  return node;
}

Destination inbound_destination() {
  const NodeIdentity owner = NodeIdentity::generate();
  const std::vector<std::string> aspects{"loop"};
  return Destination::create(owner.identity(), Direction::In, DestinationType::Single, "fenra",
                             aspects)
      .value();
}

// An interface whose far side is the test itself: the node's ends of the channel pair.
NodeInterface channel_end(std::string name, interfaces::ChannelPair& pair) {
  NodeInterface out;
  out.name = std::move(name);
  out.incoming = std::move(pair.incoming_rx);
  out.outgoing = std::move(pair.outgoing_tx);
  return out;
}

// Waits for the first frame the node puts on this pipe side's medium.
std::optional<std::vector<std::uint8_t>> next_frame(interfaces::OutgoingReceiver& rx,
                                                    std::chrono::milliseconds limit = 3s) {
  auto f = rx.recv_for(limit);
  if (!f) return std::nullopt;
  return f->bytes;
}

TEST(LoopInterfaces, AnInterfaceAttachedAfterStartIsRegisteredAndHearsTheAnnounces) {
  TempDir dir;
  FramePipe first;
  auto node = started(dir.path(), [&] {
    std::vector<NodeInterface> v;
    v.push_back(first.end(0, "configured"));
    return v;
  }());
  Destination d = inbound_destination();
  const DestinationHash hash = d.hash;
  node->register_destination(std::move(d));
  // Only a destination that has announced before is announced to a new interface.
  ASSERT_FALSE(node->announce(hash).has_value());

  auto pair = interfaces::make_channel_pair(16);
  NodeInterface late = channel_end("late", pair);
  InterfaceId id = 0;
  ASSERT_FALSE(node->attach_interface(std::move(late), &id).has_value());
  EXPECT_EQ(id, 1u) << "ids after start continue after the configured sections";
  const auto announce = next_frame(pair.outgoing_rx);
  ASSERT_TRUE(announce.has_value()) << "a new connection is announced to";
  EXPECT_EQ((*announce)[0] & 0x03, 0x01) << "an announce packet";
  {
    auto lock = lock_recovering(node->driver().core_mutex);
    EXPECT_EQ(node->driver().core.transport.interface_names.at(1), "late");
  }

  // A reconnection re-announces on that interface only.
  ASSERT_TRUE(node->interface_reconnected(1));
  const auto again = next_frame(pair.outgoing_rx);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0] & 0x03, 0x01);

  // A gone notice removes it; a frame sent to it afterwards goes nowhere.
  auto events = std::move(*node->take_events());
  ASSERT_TRUE(node->interface_gone(1));
  EXPECT_TRUE(await_event<node_event::InterfaceDown>(
      events, [](const node_event::InterfaceDown& d) { return d.interface_index == 1; }));
}

TEST(LoopInterfaces, ALostPeerTakesThePathsThroughItAndOnlyThose) {
  TempDir dir;
  FramePipe pipe;
  auto node = started(dir.path(), [&] {
    std::vector<NodeInterface> v;
    v.push_back(pipe.end(0, "mesh"));
    return v;
  }());
  Hash16 peer{};
  peer.fill(0xA1);
  Hash16 other{};
  other.fill(0xB2);
  DestinationHash via_peer, via_other;
  via_peer.bytes.fill(0x01);
  via_other.bytes.fill(0x02);
  ASSERT_FALSE(node->with_core([&](StdNodeCore& core) {
    PathEntry p;
    // Far from expiry: a transport tick culling expired paths between the insert and the
    // checks (a loaded machine) would take both paths for reasons other than the lost peer.
    p.expires = std::numeric_limits<std::uint64_t>::max() / 2;
    p.interface = 0;
    p.next_hop = peer;
    core.transport.path_table.insert(via_peer, p);
    p.next_hop = other;
    core.transport.path_table.insert(via_other, p);
  }));
  ASSERT_TRUE(node->peer_changed(0, false, peer));
  ASSERT_TRUE(node->peer_changed(0, true, peer));
  auto events = std::move(*node->take_events());
  const std::optional<node_event::PathLost> lost =
      await_event<node_event::PathLost>(events, [](const node_event::PathLost&) { return true; });
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->destination_hash, via_peer);
  auto lock = lock_recovering(node->driver().core_mutex);
  EXPECT_EQ(node->driver().core.transport.path_table.get(via_peer), nullptr);
  EXPECT_NE(node->driver().core.transport.path_table.get(via_other), nullptr);
  EXPECT_FALSE(node->driver().core.transport.interface_peers.contains(0))
      << "a peer count that falls to zero leaves the core's table";
}

// The traffic-counter thread turns each interface's byte totals into bit rates once a period
// (a tenth of a second here), for the interfaces of the start and those attached later; a total
// that went back gives 0.
TEST(LoopInterfaces, TrafficRatesFollowTheTotalsOfEveryInterface) {
  TempDir dir;
  FramePipe pipe;
  NodeInterface configured = pipe.end(0, "configured");
  const auto status = configured.status;
  auto node = started(
      dir.path(),
      [&] {
        std::vector<NodeInterface> v;
        v.push_back(std::move(configured));
        return v;
      }(),
      100ms);
  auto pair = interfaces::make_channel_pair(16);
  NodeInterface late = channel_end("late", pair);
  late.status = std::make_shared<interfaces::InterfaceStatus>(true);
  const auto late_status = late.status;
  ASSERT_FALSE(node->attach_interface(std::move(late)).has_value());
  auto traffic_of = [&](InterfaceId id) {
    for (const InterfaceTraffic& t : node->interface_traffic())
      if (t.id == id) return std::optional<InterfaceTraffic>(t);
    return std::optional<InterfaceTraffic>();
  };
  ASSERT_TRUE(fenra::test_support::eventually([&] { return traffic_of(1).has_value(); }));

  // Counted from the totals at registration: 10 kB in and 2.5 kB out over about a period.
  status->rx_bytes += 10'000;
  status->tx_bytes += 2'500;
  late_status->tx_bytes += 1'000;
  // Both read from one snapshot: the next sample, a period on, finds no new bytes.
  InterfaceTraffic first, late_first;
  auto sampled = [&] {
    const auto traffic = node->interface_traffic();
    if (traffic.size() != 2 || traffic[0].id != 0 || traffic[1].id != 1) return false;
    first = traffic[0];
    late_first = traffic[1];
    return first.rx_bps > 0 && first.tx_bps > 0 && late_first.tx_bps > 0;
  };
  ASSERT_TRUE(fenra::test_support::eventually(sampled));
  EXPECT_GE(first.rx_bytes, 10'000u);
  // One sample spans a period or somewhat more on a busy machine: 80 kbit in a tenth of a second
  // at most, over three seconds at the least.
  EXPECT_GT(first.rx_bps, 80'000.0 / 3.0);
  EXPECT_LE(first.rx_bps, 80'000.0 / 0.09);
  EXPECT_EQ(late_first.rx_bps, 0.0);

  // A counter reset reads as no traffic, never as a negative or huge rate.
  status->rx_bytes = 0;
  auto reset_seen = [&] { return traffic_of(0)->rx_bps == 0.0; };
  EXPECT_TRUE(fenra::test_support::eventually(reset_seen));
  node->stop();
}

TEST(LoopShutdown, WaitsBoundedForOutboundQueuesThenStops) {
  struct Case {
    std::size_t queued;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  // Nothing queued: no grace sleep. Never draining: the 250 ms bound, then the stop goes on.
  const Case cases[] = {{0, 0ms, 200ms}, {3, 250ms, 500ms}};
  for (const auto& c : cases) {
    TempDir dir;
    auto pair = interfaces::make_channel_pair(16);
    NodeInterface desc = channel_end("stuck", pair);
    desc.outbound_queued = [n = c.queued] { return n; };
    std::vector<NodeInterface> v;
    v.push_back(std::move(desc));
    auto node = started(dir.path(), std::move(v));
    // The loop under way, and idle, before its stop is timed.
    EXPECT_TRUE(fenra::test_support::eventually(fenra::test_support::other_threads_sleep));
    const auto t0 = std::chrono::steady_clock::now();
    node->stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, c.at_least) << c.queued;
    EXPECT_LT(took, c.at_most) << c.queued;
    EXPECT_FALSE(node->running());
  }
}
}  // namespace
}  // namespace bravindle::driver::test

namespace bravindle::driver::test {
namespace {

TEST(LoopInterfaces, TunnelSynthesisReachesThePeerWhichKeepsTheSameTunnel) {
  TempDir dir_a, dir_b;
  FramePipe pipe;
  auto a_end = pipe.end(0, "to b");
  a_end.section.emplace();
  a_end.section->name = "to b";
  a_end.section->type = "TCPClientInterface";  // these carry an interface hash
  std::vector<NodeInterface> va;
  va.push_back(std::move(a_end));
  auto a = started(dir_a.path(), std::move(va));
  std::vector<NodeInterface> vb;
  vb.push_back(pipe.end(1, "to a"));
  auto b = std::move(ReticulumNodeBuilder()
                         .storage_path(dir_b.path())
                         .enable_transport(true)
                         .add_interface(std::move(vb[0]))
                         .build())
               .value();
  ASSERT_FALSE(b->start().has_value());

  ASSERT_TRUE(a->request_tunnel_synthesis(0));
  std::optional<Hash32> ours;
  bool theirs = false;
  ::fenra::test_support::eventually([&] {
    {
      auto lock = lock_recovering(a->driver().core_mutex);
      const auto& t = a->driver().core.transport.synthesized_tunnels;
      if (auto it = t.find(0); it != t.end()) ours = it->second;
    }
    if (!ours) return false;
    auto lock = lock_recovering(b->driver().core_mutex);
    theirs = b->driver().core.transport.tunnels.contains(*ours);
    return theirs;
  });
  ASSERT_TRUE(ours.has_value()) << "the requesting side records the tunnel it proposed";
  EXPECT_TRUE(theirs) << "the peer established the tunnel under the same id";

  ASSERT_TRUE(a->request_tunnel_synthesis(7));  // no interface hash: nothing is sent
  // The loop has taken the notice once nothing of the process runs any more.
  EXPECT_TRUE(::fenra::test_support::eventually(::fenra::test_support::other_threads_sleep));
  auto lock = lock_recovering(a->driver().core_mutex);
  EXPECT_FALSE(a->driver().core.transport.synthesized_tunnels.contains(7));
}

}  // namespace
}  // namespace bravindle::driver::test

namespace bravindle::driver::test {
namespace {

// A started node whose one interface is the node's side of `pair`.
std::unique_ptr<ReticulumNode> started_on(TempDir& dir, const char* name,
                                          interfaces::ChannelPair& pair) {
  NodeInterface desc;
  desc.name = name;
  desc.incoming = std::move(pair.incoming_rx);
  desc.outgoing = std::move(pair.outgoing_tx);
  std::vector<NodeInterface> v;
  v.push_back(std::move(desc));
  return started(dir.path(), std::move(v));
}

TEST(LoopInterfaces, APeerThatComesUpIsAskedForItsPullNames) {
  TempDir dir;
  auto pair = interfaces::make_channel_pair(16);
  auto node = started_on(dir, "mesh", pair);
  ASSERT_FALSE(
      node->with_core([](StdNodeCore& core) { core.transport.peer_pull_names = {"fenra.relay"}; }));
  Hash16 peer{};
  peer.fill(0x5C);
  ASSERT_TRUE(node->peer_changed(0, false, peer));
  const auto request = next_frame(pair.outgoing_rx);
  ASSERT_TRUE(request.has_value()) << "a path request goes out on the peer's interface";
  {
    auto lock = lock_recovering(node->driver().core_mutex);
    EXPECT_EQ(node->driver().core.transport.interface_peers.at(0), 1u);
    const auto& prd = node->driver().core.transport.path_request_destination;
    EXPECT_TRUE(std::equal(prd.bytes.begin(), prd.bytes.end(), request->begin() + 2))
        << "addressed to the path-request destination";
  }
}

TEST(LoopInterfaces, APeerThatComesUpHearsTheAnnouncesOncePerSpacing) {
  ::fenra::base::log::Capture log;
  const auto level = ::fenra::base::log::level();
  ::fenra::base::log::set_level(::fenra::base::log::Level::kDebug);
  TempDir dir;
  auto pair = interfaces::make_channel_pair(16);
  auto node = started_on(dir, "mesh", pair);
  Destination d = inbound_destination();
  const DestinationHash hash = d.hash;
  node->register_destination(std::move(d));
  ASSERT_FALSE(node->announce(hash).has_value());
  ASSERT_TRUE(next_frame(pair.outgoing_rx).has_value()) << "the announce on every interface";

  Hash16 first{}, second{};
  first.fill(0x5C);
  second.fill(0x6D);
  ASSERT_TRUE(node->peer_changed(0, false, first));
  ASSERT_TRUE(node->peer_changed(0, false, first));  // again at once: held back
  ASSERT_TRUE(node->peer_changed(0, false, second));
  for (int i = 0; i < 2; ++i) {
    const auto announce = next_frame(pair.outgoing_rx);
    ASSERT_TRUE(announce.has_value()) << "pass " << i;
    EXPECT_EQ((*announce)[0] & 0x03, 0x01) << "an announce packet";
  }
  // The peer changes are taken in order, so the third one's announce follows the withheld one.
  EXPECT_TRUE(::fenra::test_support::eventually([&] {
    std::size_t tx = 0, withheld = 0;
    for (const auto& line : log.lines()) {
      tx += line.find("event=ANNOUNCE_TX reason=peer-up") != std::string::npos;
      withheld += line.find("event=ANNOUNCE_WITHHELD reason=rate-limited peer=5c5c5c5c") !=
                  std::string::npos;
    }
    return tx == 2 && withheld == 1;
  }));
  ::fenra::base::log::set_level(level);
}

}  // namespace
}  // namespace bravindle::driver::test
