// Nodes built from settings and storage directories, each started on its own thread, joined by
// frame pipes: A -- T (transport) -- B. Announces, paths, a link and a stream of channel
// messages all travel through the event loops; a restart finds the stored tables again.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "bravindle/core/destination.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

using namespace std::chrono_literals;

// Storage path and transport flag differ per node. The interfaces are moved out of the vector into
// the builder, in vector order.
std::unique_ptr<ReticulumNode> build_node(const std::filesystem::path& dir, bool transport,
                                          std::vector<NodeInterface> ifaces) {
  ReticulumConfig config;
  config.enable_transport = transport;
  config.storage_path = dir.string();
  config.data_channel_capacity = 512;
  ReticulumNodeBuilder builder;
  builder.config(config);
  for (auto& i : ifaces) builder.add_interface(std::move(i));
  auto built = builder.build();
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().display());
  return std::move(built).value();
}

// Members are destroyed in reverse order: first the event receivers, then the nodes, then the
// pipes and the temporary directories. A node therefore never outlives the pipe ends or the
// storage directory it was built with. Keep the nodes declared after both.
struct Chain {
  TempDir dir_a, dir_t, dir_b;
  FramePipe at, tb;
  std::unique_ptr<ReticulumNode> a, t, b;
  NodeEvents ev_a, ev_b;
  DestinationHash dest;
  std::array<std::uint8_t, 32> signing_key{};

  Chain() {
    // The vector is filled with push_back inside a lambda because a braced initializer list would
    // copy its elements, while push_back moves the pipe end in.
    a = build_node(dir_a.path(), false, [&] {
      std::vector<NodeInterface> v;
      v.push_back(at.end(0, "pipe to t"));
      return v;
    }());
    // T holds end 1 of the first pipe and end 0 of the second, and it alone has transport enabled.
    // A and B share no pipe, so whatever passes between them has to cross T.
    t = build_node(dir_t.path(), true, [&] {
      std::vector<NodeInterface> v;
      v.push_back(at.end(1, "pipe to a"));
      v.push_back(tb.end(0, "pipe to b"));
      return v;
    }());
    b = build_node(dir_b.path(), false, [&] {
      std::vector<NodeInterface> v;
      v.push_back(tb.end(1, "pipe to t"));
      return v;
    }());
    // An empty optional from start means success; a value would be the error.
    for (auto* n : {a.get(), t.get(), b.get()}) EXPECT_FALSE(n->start().has_value());
    ev_a = std::move(*a->take_events());
    ev_b = std::move(*b->take_events());

    const NodeIdentity owner = NodeIdentity::generate();
    const std::vector<std::string> aspects{"mesh"};
    Destination d = Destination::create(owner.identity(), Direction::In, DestinationType::Single,
                                        "fenra", aspects)
                        .value();
    // The hash and the signing key are copied out before the destination is moved into B. The
    // tests later need both to address B from A's side.
    dest = d.hash;
    std::copy(d.identity->ed25519_public().begin(), d.identity->ed25519_public().end(),
              signing_key.begin());
    b->register_destination(std::move(d));
  }
};

TEST(NodeMesh, AnnouncedPathLinkAndOrderedStreamThroughATransportNode) {
  Chain c;
  ASSERT_FALSE(c.b->announce(c.dest).has_value());
  // The wait must come before connect_link, so that A knows a route to B when it asks for the
  // link. The predicate skips paths to other destinations.
  const auto found = await_event<node_event::PathFound>(
      c.ev_a, [&](const node_event::PathFound& p) { return p.destination_hash == c.dest; });
  ASSERT_TRUE(found.has_value()) << "the announce reaches A through T";
  // Two pipes lie between the nodes: B to T is the first hop, T to A the second.
  EXPECT_EQ(found->hops, 2);
  EXPECT_EQ(found->interface_index, 0u);

  auto link = connect_link(c.a->driver(), c.dest, c.signing_key);
  ASSERT_TRUE(link.ok()) << link.error().display();
  // B sees the same link id as A but did not open the link, so its event carries is_initiator
  // false.
  const auto up = await_event<node_event::LinkEstablished>(
      c.ev_b,
      [&](const node_event::LinkEstablished& e) { return e.link_id == link.value().link_id; });
  ASSERT_TRUE(up.has_value());
  EXPECT_FALSE(up->is_initiator);
  const auto established = c.a->completions().await_link(link.value().link_id).wait_for(3s);
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->status, 255) << "the loop's mirror answers the host's wait";
  // The waiter from connect_link is a second view of the link, with its own status value. It is
  // polled for up to 2 s, then compared once more so that a timeout shows the actual status.
  fenra::test_support::eventually([&] { return link.value().waiter.status() == 0; }, 2s);
  EXPECT_EQ(link.value().waiter.status(), 0);

  std::vector<std::vector<std::uint8_t>> frames;
  // Frame i holds 40 + i bytes of value i, so sizes run from 40 to 63. Length and content both
  // identify a frame, and a swapped or missing one breaks the comparison below.
  for (std::uint8_t i = 0; i < 24; ++i) frames.push_back(std::vector<std::uint8_t>(40 + i, i));
  const StreamSendReport sent = send_on_link_stream(c.a->driver(), link.value().link_id, frames);
  ASSERT_FALSE(sent.reason.has_value()) << *sent.reason;
  EXPECT_EQ(sent.sent, frames.size());

  std::vector<std::vector<std::uint8_t>> received;
  // The 15 s limit covers the whole stream. A single wait lasts at most 1 s and may come back
  // empty, in which case the loop just tries again.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (received.size() < frames.size() && std::chrono::steady_clock::now() < deadline) {
    auto m = await_event<node_event::MessageReceived>(
        c.ev_b, [](const node_event::MessageReceived&) { return true; }, 1s);
    if (m) received.push_back(m->data);
  }
  EXPECT_EQ(received, frames) << "every message arrives once, in order";

  ASSERT_FALSE(c.a->close_link(link.value().link_id).has_value());
  const auto closed = await_event<node_event::LinkClosed>(
      c.ev_b, [&](const node_event::LinkClosed& e) { return e.link_id == link.value().link_id; });
  ASSERT_TRUE(closed.has_value()) << "the close packet reaches B through T";
  // A's loop sends the close packet before it hands its own LinkClosed to the mirror, so B may
  // hear of the close first: the history holds it once A's own event is out.
  ASSERT_TRUE(await_event<node_event::LinkClosed>(
      c.ev_a, [&](const node_event::LinkClosed& e) { return e.link_id == link.value().link_id; }));
  // The same call gave 255 while the link was up; now it gives 0.
  const auto after = c.a->completions().await_link(link.value().link_id).wait_for(1s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 0) << "a wait after the close is answered from the history";
  EXPECT_FALSE(c.a->close_link(link.value().link_id).has_value()) << "closing twice is no error";
}

TEST(NodeMesh, StopsWithinItsBoundAndARestartFindsItsIdentityAndKnownDestinations) {
  Chain c;
  ASSERT_FALSE(c.b->announce(c.dest).has_value());
  // Seeing the path first proves that A has learned B's destination, so there is something to find
  // again after the restart.
  ASSERT_TRUE(await_event<node_event::PathFound>(
      c.ev_a, [&](const node_event::PathFound& p) { return p.destination_hash == c.dest; }));
  const Hash16 a_identity = c.a->identity_hash();

  const auto t0 = std::chrono::steady_clock::now();
  c.a->stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The limit leaves 100 ms above the 400 ms bound for scheduling.
  EXPECT_LT(took, 500ms) << "stop waits at most 400 ms for the loop";
  EXPECT_FALSE(c.a->running());
  EXPECT_EQ(c.a->with_core([](StdNodeCore&) {})->display(), "node event loop is not running");
  EXPECT_FALSE(request_path(c.a->driver(), c.dest.bytes).ok())
      << "a host operation after stop reports the stopped loop";
  // The first node is destroyed before another is built on its directory, so two nodes do not use
  // the same files at once.
  c.a.reset();

  auto again = ReticulumNodeBuilder().storage_path(c.dir_a.path()).enable_transport(false).build();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->identity_hash(), a_identity);
  // The rebuilt node is never started, so no loop thread runs and its core is read without the
  // mutex.
  const auto& known = again.value()->driver().core.known_identities;
  ASSERT_TRUE(known.contains(c.dest)) << "the destination learned before the stop is known";
  EXPECT_EQ(known.at(c.dest).ed25519_public(), c.signing_key);
}

TEST(NodeMesh, StartTwiceIsRefusedAndALostInterfaceTakesItsPathsAlong) {
  Chain c;
  // Chain has already started A, so this is the second start.
  const auto twice = c.a->start();
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->display(), "configuration error: node already running");

  ASSERT_FALSE(c.b->announce(c.dest).has_value());
  ASSERT_TRUE(await_event<node_event::PathFound>(
      c.ev_a, [&](const node_event::PathFound& p) { return p.destination_hash == c.dest; }));
  c.at.cut(0);  // A's medium ends: its inbound channel closes
  const auto down = await_event<node_event::InterfaceDown>(
      c.ev_a, [](const node_event::InterfaceDown& d) { return d.interface_index == 0; });
  ASSERT_TRUE(down.has_value());
  // A's loop is still running after the loss of its interface, so the path table is read under the
  // core mutex. PathFound showed the entry was there before, so a null result means it was
  // removed.
  auto lock = lock_recovering(c.a->driver().core_mutex);
  EXPECT_EQ(c.a->driver().core.transport.path_table.get(c.dest), nullptr);
}

}  // namespace
}  // namespace bravindle::driver::test
