// Links between node cores in one process: a link opened through a transport node, its
// channel, retries of a stalled handshake and the closing notices.

#include <gtest/gtest.h>

#include <algorithm>

#include "bravindle/core/announce.hpp"
#include "node_fixtures.hpp"

namespace bravindle::test {
namespace {

// The key is the seed repeated 64 times, so a seed gives the same destination hash on each run and
// different seeds give different destinations.
Destination make_destination(std::uint8_t seed) {
  std::vector<std::uint8_t> key(64, seed);
  auto identity = Identity::from_private_key(key).value();
  const std::vector<std::string> aspects{"mesh"};
  return Destination::create(identity, Direction::In, DestinationType::Single, "fenra", aspects)
      .value();
}

// Sends an announce at once, without waiting for a timer. The destination has to be registered
// first, as at() throws otherwise. broadcast_packet only queues; absorb then puts the frame on the
// air and pump delivers it and whatever it sets off.
void announce(Mesh& mesh, MeshNode& node, const DestinationHash& hash) {
  Destination& d = node.core.destinations.at(hash);
  auto packet = build_announce(d, node.core.random, mesh.now_ms(), 1'700'000'000).value();
  std::vector<std::uint8_t> buffer(500);
  const auto n = pack_packet(packet, buffer).value();
  // Cut to the packed length, or the unused rest of the buffer would go out as part of the frame.
  buffer.resize(n);
  broadcast_packet(node.core.transport, buffer);
  mesh.absorb(node, on_packet_received(node.core));
  mesh.pump();
}

// The context byte of a frame, and whether it is a data packet on a link.
std::uint8_t context_of(const std::vector<std::uint8_t>& f) { return f[(f[0] & 0x40) ? 34 : 18]; }
// The size is tested first because context_of reads at a fixed offset: 18, or 34 when flag 0x40
// says that a second 16-byte address is present. A first byte of 0x0C, for example, is type 0
// (data) to destination type 3 (link).
bool is_link_data(const std::vector<std::uint8_t>& f, std::uint8_t context) {
  return f.size() > 19 && (f[0] & 0x03) == 0 && ((f[0] >> 2) & 0x03) == 3 &&
         context_of(f) == context;
}
bool is_link_request(const std::vector<std::uint8_t>& f) { return (f[0] & 0x03) == 2; }

// A (plain node) -- T (transport node) -- B (accepts links on `dest`).
struct ThreeNodes {
  // Declared before the nodes because their initialisers call add() on it. The references stay
  // good as more nodes are added, since the mesh holds each node by pointer.
  Mesh mesh;
  MeshNode& a = mesh.add(false, 0xA1);
  MeshNode& t = mesh.add(true, 0x71);
  MeshNode& b = mesh.add(false, 0xB1);
  DestinationHash dest;
  // The destination's Ed25519 public key, which A passes to connect_link.
  std::array<std::uint8_t, 32> signing_key{};

  // On return A normally knows a two-hop path to `dest`. The wires must exist before the announce,
  // or it would have nowhere to go.
  ThreeNodes() {
    mesh.join(a, 1, t, 1);
    mesh.join(t, 2, b, 1);
    Destination d = make_destination(0x42);
    dest = d.hash;
    // Copied out here because the next call moves the destination away.
    std::copy(d.identity->ed25519_public().begin(), d.identity->ed25519_public().end(),
              signing_key.begin());
    register_destination(b.core, std::move(d));
    announce(mesh, b, dest);
    // The transport node rebroadcasts after its random delay.
    for (int i = 0; i < 100 && !a.core.transport.path_table.contains(dest); ++i) mesh.advance(100);
  }

  // Queues the request, puts it on the air and runs the mesh until it is quiet. If nothing is
  // dropped, the whole handshake ends inside this one pump, without the clock moving.
  LinkId connect() {
    auto id = connect_link(a.core, dest, signing_key);
    EXPECT_TRUE(id.ok());
    mesh.absorb(a, on_packet_received(a.core));
    mesh.pump();
    return id.value();
  }

  // Streams one frame from A, waiting out pacing and a full window on the test clock.
  void stream(const LinkId& id, const std::vector<std::uint8_t>& frame) {
    // At most 2000 waits of 50 ms, 100 s of test time. A failed assertion here returns only from
    // this helper, and the calling test goes on.
    for (int i = 0; i < 2000; ++i) {
      // An attempt does not wait: it sends, or says why it cannot yet. Moving the clock lets
      // proofs come in and pacing run out before the next try.
      const StreamAttempt r = link_stream_attempt(a.core, id, frame);
      if (std::holds_alternative<StreamSent>(r)) {
        mesh.absorb(a, on_packet_received(a.core));
        mesh.pump();
        return;
      }
      ASSERT_TRUE(std::holds_alternative<StreamBusy>(r) || std::holds_alternative<StreamPaced>(r))
          << "attempt failed: " << r.index();
      mesh.advance(50, 50);
    }
    FAIL() << "frame never left";
  }
};

// Follows one link from request to close over two hops. The drop hook is swapped between stages
// and refers to locals of the test, so the mesh may run only while they live.
TEST(NodeLink, OpensThroughTransportAndStreamsOrderedMessagesWithRetransmit) {
  ThreeNodes n;
  const PathEntry* path = n.a.core.transport.path_table.get(n.dest);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 2);

  std::vector<std::vector<std::uint8_t>> requests;
  n.mesh.drop = [&](const InFlight& f) {
    // Counted on arrival at T only, so the copy that T relays to B is not taken for a second
    // request.
    if (f.to == &n.t && is_link_request(f.bytes)) requests.push_back(f.bytes);
    return false;
  };
  const LinkId id = n.connect();
  ASSERT_EQ(requests.size(), 1u);
  // 16 bytes more than the 86 of a request without a transport address.
  EXPECT_EQ(requests[0].size(), 102u) << "a two-hop path is addressed through the transport node";

  const auto a_up = n.a.all<node_event::LinkEstablished>();
  ASSERT_EQ(a_up.size(), 1u);
  EXPECT_EQ(a_up[0].link_id, id);
  EXPECT_TRUE(a_up[0].is_initiator);
  const auto b_up = n.b.all<node_event::LinkEstablished>();
  ASSERT_EQ(b_up.size(), 1u) << "the RTT packet completes the responder's side";
  EXPECT_EQ(b_up[0].link_id, id);
  EXPECT_FALSE(b_up[0].is_initiator);
  EXPECT_EQ(b_up[0].destination_hash, n.dest);
  EXPECT_EQ(n.b.core.links.at(id).state, LinkState::Active);
  EXPECT_FALSE(n.b.core.links.at(id).cached_proof.has_value());

  // The first channel frame is lost on its way to the transport node.
  bool lost_one = false;
  n.mesh.drop = [&](const InFlight& f) {
    // The assignment yields true, which loses this frame; from then on the flag lets the others
    // through, the retransmit included.
    if (!lost_one && f.to == &n.t && is_link_data(f.bytes, 0x0E)) return lost_one = true;
    return false;
  };
  const std::vector<std::string> texts{"zero", "one", "two", "three", "four", "five"};
  // Only the first text is lost. Later ones may reach B before its repeat, so B has to hold them
  // back to report the sequence 0 to 5 in order.
  for (const auto& s : texts) n.stream(id, {s.begin(), s.end()});
  // Time for the channel to notice the missing proof and send again.
  n.mesh.advance(5000);

  EXPECT_TRUE(lost_one);
  const auto received = n.b.all<node_event::MessageReceived>();
  ASSERT_EQ(received.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(received[i].sequence, i);
    EXPECT_EQ(std::string(received[i].data.begin(), received[i].data.end()), texts[i]);
    EXPECT_EQ(received[i].link_id, id);
  }
  const auto retransmits = n.a.all<node_event::ChannelRetransmit>();
  ASSERT_GE(retransmits.size(), 1u);
  EXPECT_EQ(retransmits[0].sequence, 0);
  // The first transmission counts as a try, so the first repeat is number 2.
  EXPECT_EQ(retransmits[0].tries, 2);
  EXPECT_EQ(n.a.all<node_event::LinkDeliveryConfirmed>().size(), texts.size())
      << "every message is proved exactly once back to the sender";
  const Link& link = n.a.core.links.at(id);
  ASSERT_TRUE(link.channel.has_value());
  EXPECT_TRUE(link.channel->tx_ring.empty()) << "proofs release the window";
  // Receipts are dropped once proved; any left over here would pile up over the life of a link.
  EXPECT_TRUE(n.a.core.link_receipts.empty());

  // Closing from A: one LinkClosed on each side.
  ASSERT_FALSE(close_link(n.a.core, id).has_value());
  n.mesh.absorb(n.a, on_packet_received(n.a.core));
  n.mesh.pump();
  const auto a_closed = n.a.all<node_event::LinkClosed>();
  const auto b_closed = n.b.all<node_event::LinkClosed>();
  ASSERT_EQ(a_closed.size(), 1u);
  ASSERT_EQ(b_closed.size(), 1u);
  EXPECT_EQ(a_closed[0].reason, LinkCloseReason::Normal);
  EXPECT_EQ(b_closed[0].reason, LinkCloseReason::PeerClosed);
  EXPECT_EQ(b_closed[0].link_id, id);
  EXPECT_TRUE(n.a.core.links.empty());
  EXPECT_TRUE(n.b.core.links.empty());
  // The id was entered as a local destination when the link was opened and has to go with it.
  EXPECT_FALSE(n.a.core.transport.local_destinations.contains(id.bytes));
}

// A retry replaces the link and its id, while the host was given only the first id. The alias
// tables translate both ways: calls from the host forward to the current id, events back to the
// first.
TEST(NodeLink, StalledHandshakeRetriesUnderFreshIdAndTheHostKeepsTheFirst) {
  ThreeNodes n;
  std::vector<LinkId> requested;
  n.mesh.drop = [&](const InFlight& f) {
    if (f.to != &n.t || !is_link_request(f.bytes)) return false;
    requested.push_back(link_id_from_packet(f.bytes));
    // The request was just added, so the size is 1 only for the first one.
    return requested.size() == 1;  // only the first request is lost
  };
  const LinkId first = n.connect();
  EXPECT_TRUE(n.a.all<node_event::LinkEstablished>().empty());
  // The retry is started by the ticks along the way, not by the wait itself.
  n.mesh.advance(80'000, 500);

  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[0], first);
  EXPECT_NE(requested[1], first) << "the retry carries fresh keys, hence a new id";
  const auto up = n.a.all<node_event::LinkEstablished>();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].link_id, first) << "the host keeps seeing the id it first learned";
  // The link table holds the link under its current id, so looking it up by the host's id has to
  // go through the alias.
  EXPECT_TRUE(n.a.core.links.contains(requested[1]));
  EXPECT_EQ(n.a.core.link_id_aliases.at(first), requested[1]);
  // The first request did not reach B, so B knows only the second id and has no alias.
  EXPECT_EQ(n.b.all<node_event::LinkEstablished>()[0].link_id, requested[1]);

  // Sends under the first id reach the link through the alias.
  n.stream(first, {'h', 'i'});
  const auto got = n.b.all<node_event::MessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (std::vector<std::uint8_t>{'h', 'i'}));

  ASSERT_FALSE(close_link(n.a.core, first).has_value());
  n.mesh.absorb(n.a, on_packet_received(n.a.core));
  n.mesh.pump();
  const auto closed = n.a.all<node_event::LinkClosed>();
  // One close for the whole life of the link: giving up the first attempt was not reported as a
  // close.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].link_id, first);
  // Both directions are cleared with the link, or stale entries would stay behind for an id no
  // longer in use.
  EXPECT_TRUE(n.a.core.link_id_aliases.empty());
  EXPECT_TRUE(n.a.core.link_id_backward_aliases.empty());
}

TEST(NodeLink, HandshakeThatNeverCompletesGivesUpAfterItsRetries) {
  ThreeNodes n;
  std::vector<LinkId> requested;
  std::size_t path_requests = 0;
  // The address that path requests are sent to; it is compared with bytes 2 to 17 of a frame,
  // after flags and hops.
  const auto& pr = n.a.core.transport.path_request_destination.bytes;
  n.mesh.drop = [&](const InFlight& f) {
    if (f.to == &n.t && is_link_request(f.bytes)) requested.push_back(link_id_from_packet(f.bytes));
    // Counted before the verdict on the frame, and at A's end only, so T's own traffic does not
    // add to it.
    if (f.from == &n.a && std::equal(pr.begin(), pr.end(), f.bytes.begin() + 2)) ++path_requests;
    // T still hears everything, so it can go on relaying requests and answer A's path request.
    return f.to == &n.b;  // B hears nothing any more
  };
  const LinkId first = n.connect();
  n.mesh.advance(200'000, 1000);

  // The budget of 2 retries is the same one that a two-hop path gets in connect_link.
  ASSERT_EQ(requested.size(), 3u) << "two hops: the first request and two retries";
  EXPECT_NE(requested[1], requested[0]);
  EXPECT_NE(requested[2], requested[1]);
  const auto closed = n.a.all<node_event::LinkClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].link_id, first);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::Timeout);
  EXPECT_TRUE(closed[0].is_initiator);
  EXPECT_TRUE(n.a.core.links.empty());
  EXPECT_TRUE(n.a.core.link_retry_budget.empty());
  EXPECT_TRUE(n.a.core.link_id_aliases.empty());
  EXPECT_TRUE(n.a.core.link_id_backward_aliases.empty());
  ASSERT_EQ(n.a.all<node_event::PathLost>().size(), 1u)
      << "a plain node forgets the path of a link that timed out";
  // Position of the first event that `probe` accepts, or the number of events if there is none.
  // Both events looked for below are known to be present by then.
  const auto at = [&](auto probe) {
    return std::find_if(n.a.events.begin(), n.a.events.end(),
                        [&](const NodeEvent& e) { return probe(e); }) -
           n.a.events.begin();
  };
  // The host learns that the path is gone before it hears of the close, so a reaction to the close
  // does not count on the old path.
  EXPECT_LT(
      at([](const NodeEvent& e) { return std::holds_alternative<node_event::PathLost>(e); }),
      at([](const NodeEvent& e) { return std::holds_alternative<node_event::LinkClosed>(e); }));
  EXPECT_EQ(path_requests, 1u) << "and asks for a fresh one";
  EXPECT_TRUE(n.a.core.transport.path_table.contains(n.dest))
      << "which the transport node answers from what it knows";
  // The responder's half-open links time out on their own.
  EXPECT_TRUE(n.b.all<node_event::LinkClosed>().empty());
}

}  // namespace
}  // namespace bravindle::test

namespace bravindle::test {
namespace {

// Two-byte frames that start with 'a', 'b', 'c' and so on, so the receiver's first bytes show the
// order.
std::vector<std::vector<std::uint8_t>> frames(std::size_t n) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<std::uint8_t>('a' + i), 0x00});
  return out;
}

TEST(NodeDriver, ConnectsAndStreamsFramesInOrder) {
  ThreeNodes n;
  // Unlike ThreeNodes::connect, this goes through the driver, which leaves the request in its
  // output queue until the mesh is pumped.
  auto handle = connect_link(n.a.driver, n.dest, n.signing_key);
  ASSERT_TRUE(handle.ok()) << handle.error().display();
  EXPECT_EQ(handle->waiter.status(), 254) << "the request has not left yet";
  n.mesh.pump();
  // absorb records the established link with the driver's waiters, and that turns the status from
  // 254 to 0.
  EXPECT_EQ(handle->waiter.status(), 0);

  // The call blocks until the list is done. Its waits are the mesh's timer hooks, which move the
  // clock and run the other nodes; without them no proof could arrive to free the window for seven
  // frames.
  const auto report = send_on_link_stream(n.a.driver, handle->link_id, frames(7));
  EXPECT_FALSE(report.reason.has_value()) << *report.reason;
  EXPECT_EQ(report.sent, 7u);
  EXPECT_EQ(report.total, 7u);
  n.mesh.pump();
  const auto got = n.b.all<node_event::MessageReceived>();
  ASSERT_EQ(got.size(), 7u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data[0], 'a' + i);

  // An empty list is a success with nothing sent, not an error.
  const auto empty = send_on_link_stream(n.a.driver, handle->link_id, {});
  EXPECT_EQ(empty.sent, 0u);
  EXPECT_EQ(empty.total, 0u);
  EXPECT_FALSE(empty.reason.has_value());
  const auto unknown = send_on_link_stream(n.a.driver, LinkId{{9}}, frames(2));
  EXPECT_EQ(unknown.reason, "link_send_error");
  EXPECT_EQ(unknown.sent, 0u);
}

TEST(NodeDriver, FullWindowEndsTheListAfterThreeSeconds) {
  ThreeNodes n;
  auto handle = connect_link(n.a.driver, n.dest, n.signing_key);
  ASSERT_TRUE(handle.ok());
  n.mesh.pump();
  // Set only after the link is up. No frame reaches B any more, so no proof returns and the window
  // stays full.
  n.mesh.drop = [&](const InFlight& f) { return f.to == &n.b; };
  const std::uint64_t before = n.mesh.now_ms();
  const auto report = send_on_link_stream(n.a.driver, handle->link_id, frames(5));
  EXPECT_EQ(report.reason, "fragment_pacing_timeout");
  // `sent` counts frames that left A, not frames that arrived: both were lost on the way to B.
  EXPECT_EQ(report.sent, 2u) << "a link without a measured RTT starts with a window of 2";
  EXPECT_GE(n.mesh.now_ms() - before, 3000u);
  // The 200 ms of slack allow for the last wait running past the limit.
  EXPECT_LT(n.mesh.now_ms() - before, 3200u);
}

TEST(NodeDriver, RefusalsAtTheLinkCapAndWithTheEventLoopStopped) {
  ThreeNodes n;
  n.a.core.link_cap = 0;
  const auto refused = connect_link(n.a.driver, n.dest, n.signing_key);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "link error: link table at its configured cap of 0");
  EXPECT_TRUE(n.a.core.links.empty());
  // The driver returned the error without passing on the core's output, so the refusal event is
  // still waiting in the core.
  const auto out = on_packet_received(n.a.core);
  ASSERT_EQ(out.events.size(), 1u);
  const auto& event = std::get<node_event::LinkRefused>(out.events[0]);
  EXPECT_EQ(event.destination_hash, n.dest);
  EXPECT_EQ(event.links, 0u);
  EXPECT_EQ(event.max, 0u);

  n.a.core.link_cap.reset();
  // A closed queue stands for a stopped event loop. The link is created before its request is
  // queued, so the failure leaves it in the table.
  n.a.driver.outputs.close();
  const auto stopped = connect_link(n.a.driver, n.dest, n.signing_key);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().display(), "node event loop is not running");
  EXPECT_EQ(n.a.core.links.size(), 1u) << "the link stays for the tick to time out";
}

}  // namespace
}  // namespace bravindle::test

namespace bravindle::test {
namespace {

TEST(NodeDriver, RequestPathChecksTheHashAndThrottlesPerDestination) {
  ThreeNodes n;
  const std::vector<std::uint8_t> short_hash(15), long_hash(17);
  EXPECT_EQ(request_path(n.a.driver, short_hash).error(),
            "destination_hash must be 16 bytes, got 15");
  EXPECT_EQ(request_path(n.a.driver, long_hash).error(),
            "destination_hash must be 16 bytes, got 17");
  std::size_t sent = 0;
  n.mesh.drop = [&](const InFlight& f) {
    if (f.from == &n.a) ++sent;
    return false;
  };
  const std::vector<std::uint8_t> hash(16, 0x77);
  // Both calls succeed, as a throttled request is not an error to the caller; only the count of
  // frames tells them apart.
  ASSERT_TRUE(request_path(n.a.driver, hash).ok());
  ASSERT_TRUE(request_path(n.a.driver, hash).ok());
  n.mesh.pump();
  EXPECT_EQ(sent, 1u) << "the second request within 20 s stays home";
  n.a.driver.outputs.close();
  // Another hash is needed because 0x77 is still within its throttle time and would send nothing.
  const std::vector<std::uint8_t> other(16, 0x78);
  EXPECT_EQ(request_path(n.a.driver, other).error(),
            "reticulum request_path: node event loop is not running");
}

}  // namespace
}  // namespace bravindle::test

namespace bravindle::test {
namespace {

TEST(NodeDriver, PacedInterfaceDelaysTheFrameAndCountsTheDeferral) {
  ThreeNodes n;
  auto handle = connect_link(n.a.driver, n.dest, n.signing_key);
  ASSERT_TRUE(handle.ok());
  n.mesh.pump();
  const InterfaceId attached = *n.a.core.links.at(handle->link_id).attached_interface;
  const std::uint64_t before = n.mesh.now_ms();
  // Times here are milliseconds on the mesh clock, so the interface may not send for the next 200
  // ms.
  n.a.core.transport.pacing_ready_at[attached] = before + 200;
  const auto report = send_on_link_stream(n.a.driver, handle->link_id, frames(1));
  EXPECT_FALSE(report.reason.has_value());
  EXPECT_EQ(report.sent, 1u);
  EXPECT_GE(n.mesh.now_ms() - before, 200u);
  // The wait ends soon after the interface is ready; the upper bound catches a driver that sleeps
  // far too long.
  EXPECT_LT(n.mesh.now_ms() - before, 400u);
  // At least one, because the number of attempts depends on how the driver divides its wait.
  EXPECT_GE(n.a.core.links.at(handle->link_id).pacing_deferrals, 1u);
  n.mesh.pump();
  EXPECT_EQ(n.b.all<node_event::MessageReceived>().size(), 1u);
}

TEST(NodeKnownIdentities, AFloodOfNewIdentitiesKeepsTheMirrorNearTheTransportBound) {
  Mesh mesh;
  MeshNode& a = mesh.add(false, 0xA1);
  MeshNode& b = mesh.add(false, 0xB1);
  mesh.join(a, 1, b, 1);
  // Far below the 60 identities announced, so the table overflows many times. An eighth of it is
  // 2, which makes the limit checked in each round 18.
  constexpr std::size_t kCap = 16;
  // Replaced before the first announce, since a new table starts empty.
  a.core.transport.known_identities = BoundedTable<DestinationHash, PublicKeyBytes>(kCap);

  std::vector<DestinationHash> announced;
  for (int i = 0; i < 60; ++i) {
    Destination d = make_destination(static_cast<std::uint8_t>(i + 1));
    announced.push_back(d.hash);
    register_destination(b.core, std::move(d));
    announce(mesh, b, announced.back());
    mesh.advance(2'000);  // past the ingress burst limiter's hold
    // Checked after each announce, so that an overshoot trimmed away later is still caught.
    ASSERT_LE(a.core.known_identities.size(), kCap + kCap / 8) << "after announce " << i;
  }
  // Without this the size limit would also hold if A had ignored the announces. The margin below
  // 60 leaves room for a few that are held back.
  EXPECT_GT(a.core.identities_learned, 40u) << "the flood was learned, not refused";
  // What the mirror keeps beyond the transport's table is at most the slack since the last
  // trim; the newest identity is always kept.
  const auto extra = std::count_if(
      a.core.known_identities.begin(), a.core.known_identities.end(),
      [&](const auto& e) { return !a.core.transport.known_identities.contains(e.first); });
  EXPECT_LE(static_cast<std::size_t>(extra), kCap / 8);
  EXPECT_TRUE(a.core.known_identities.contains(announced.back()));
}

}  // namespace
}  // namespace bravindle::test
