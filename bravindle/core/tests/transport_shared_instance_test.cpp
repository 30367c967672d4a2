// The boundary between a shared instance and the programs attached to it as local clients, with
// three engines passing frames as bytes: a network node N, the instance I and a local program L.
// Frames cross I's local-client interface without gaining a hop, so a path reads the same count
// on both sides; the instance answers its programs' path requests at once, passes the network's
// requests for their destinations on to them, carries their traffic even without transport, and
// spreads plain broadcasts across the boundary.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "bravindle/core/transport_dispatch.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

// Three distinct ids, so that a next_hop seen in a path table identifies one engine.
const std::string kN = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
const std::string kI = "1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b";
const std::string kL = "2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c";
// One fixed value for every announce keeps the frames independent of the wall clock.
constexpr std::uint64_t kEmission = 1800000000;
constexpr InterfaceId kNetwork = 1;  // I's interface to N
constexpr InterfaceId kClient = 2;   // I's interface to L

// The names are the same for every destination, so two of them differ only through the identity
// that fill selects.
Destination destination_of(std::uint8_t fill) {
  return Destination::create(identity_of(fill), Direction::In, DestinationType::Single, "fenra",
                             std::vector<std::string>{"mesh"})
      .value();
}

// Builds a ready-to-send announce. The hop count is written after build_announce, so a test can
// make an announce look as if it had already travelled far, and receivers still accept it.
std::vector<std::uint8_t> announce_frame(Destination& d, std::uint8_t hops = 0) {
  auto built = build_announce(d, scripted(std::vector<std::uint8_t>(16, 7)), 0, kEmission,
                              std::nullopt);
  // A function that returns a value cannot use the ASSERT macros, which return void, hence EXPECT.
  EXPECT_TRUE(built.ok());
  Packet p = built.value();
  p.hops = hops;
  // The buffer starts at the largest frame size and is then cut to the length that pack_packet
  // returns.
  std::vector<std::uint8_t> out(MTU);
  out.resize(pack_packet(p, out).value());
  return out;
}

TransportEngine engine(const std::string& id, bool transport) {
  auto s = settings(transport);
  s.transport_identity_hash = h16(id);
  return TransportEngine(s);
}

// The three engines and the links between them. The wires hold pointers to sibling members, so a
// copied or moved object would still point into the old one. Members are initialised in
// declaration order: the clock value and destinations come before the engines, and the engines
// before the wires.
struct Boundary {
  explicit Boundary(bool transport)
      : n(engine(kN, false)), i(engine(kI, transport)), l(engine(kL, false)) {
    for (auto* e : {&n, &i, &l}) {
      // Each clock adds the shared millisecond count to its own start, so one change of *now moves
      // all three engines together. The lambda holds its own copy of the shared pointer.
      e->clock.now = [start = e->clock.start, now = now] {
        return start + std::chrono::milliseconds(*now);
      };
    }
    n.interface_names = {{1, "to instance"}};
    i.interface_names = {{kNetwork, "network"}, {kClient, "local client"}};
    l.interface_names = {{1, "instance"}};
    i.local_client_interfaces = {kClient};
    l.shared_instance_interface = 1;
    // Registering the hashes as local is what turns arriving data into DeliverLocal events on N
    // and L.
    n.local_destinations.insert(far.hash.bytes);
    l.local_destinations.insert(program.hash.bytes);
  }
  // Carries the queued frames between the engines without advancing *now, so what a check sees
  // right after it happened at once.
  void run() { run_air(wires, air); }
  // Lets time pass and runs every engine's announce transmission pass.
  void pass(std::uint64_t ms) {
    *now += ms;
    // Time moves first, then announces that have become due are queued, and run carries them
    // across.
    for (auto* e : {&n, &i, &l}) emit_announce(*e, *now);
    run();
  }
  // The instance has learned the network destination, and the network the program's.
  void announced() {
    broadcast_packet(n, announce_frame(far));
    broadcast_packet(l, announce_frame(program));
    run();
    pass(60'000);
  }
  // Collects the events of one type in queue order. The pointers lead into the engine's own queue,
  // so call it after the last run or clear and do not keep the result beyond the next one.
  template <class T>
  std::vector<const T*> events(const TransportEngine& e) const {
    std::vector<const T*> out;
    for (const auto& ev : e.event_queue)
      if (const auto* v = std::get_if<T>(&ev)) out.push_back(v);
    return out;
  }

  // This and farther pass values from a case's act to its check, since the two are separate
  // functions.
  std::uint64_t forwarded_before = 0;
  DestinationHash farther;
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(100'000);
  Destination far = destination_of(0x41);      // on N
  Destination program = destination_of(0x42);  // on L
  TransportEngine n, i, l;
  Air air;
  // Each wire gives its own interface id, the engine at the far end and the id under which the
  // frame arrives there. The two directions of a link must mirror each other: n1 leads from 1 to
  // kNetwork, and i1 from kNetwork to 1.
  Wire n1{1, &i, kNetwork, &air}, i1{kNetwork, &n, 1, &air}, i2{kClient, &l, 1, &air},
      l1{1, &i, kClient, &air};
  std::map<TransportEngine*, std::vector<DispatchInterface*>> wires{
      {&n, {&n1}}, {&i, {&i1, &i2}}, {&l, {&l1}}};
};

TEST(SharedInstanceBoundary, HopCountsAndPathAnswersAcrossTheLocalClientInterface) {
  struct Case {
    const char* name;
    std::function<void(Boundary&)> act;
    std::function<void(Boundary&, bool transport)> check;
  };
  const Hash16 tag = h16("5555555555555555aaaaaaaaaaaaaaaa");
  const std::vector<Case> cases = {
      {"a network announce reaches the program with the instance's count",
       [](Boundary& b) {
         // The announce leaves N with 0 hops and counts 1 at I. L records 1 as well, where an
         // ordinary link would have made it 2.
         broadcast_packet(b.n, announce_frame(b.far));
         b.run();
       },
       [](Boundary& b, bool) {
         ASSERT_NE(b.i.path_table.get(b.far.hash), nullptr);
         ASSERT_NE(b.l.path_table.get(b.far.hash), nullptr);
         EXPECT_EQ(b.i.path_table.get(b.far.hash)->hops, 1);
         EXPECT_EQ(b.l.path_table.get(b.far.hash)->hops, 1) << "no hop across the boundary";
         EXPECT_EQ(b.l.path_table.get(b.far.hash)->next_hop, h16(kI));
       }},
      {"the relay to programs stops at 127 hops, below a max_hops of 128",
       [](Boundary& b) {
         b.i.settings.max_hops = 128;
         Destination farther = destination_of(0x43);
         b.farther = farther.hash;
         broadcast_packet(b.n, announce_frame(b.far, 126));
         broadcast_packet(b.n, announce_frame(farther, 127));
         b.run();
       },
       [](Boundary& b, bool) {
         ASSERT_NE(b.i.path_table.get(b.far.hash), nullptr);
         ASSERT_NE(b.i.path_table.get(b.farther), nullptr) << "accepted at 128 hops";
         EXPECT_EQ(b.i.path_table.get(b.farther)->hops, 128);
         ASSERT_NE(b.l.path_table.get(b.far.hash), nullptr);
         EXPECT_EQ(b.l.path_table.get(b.far.hash)->hops, 127);
         EXPECT_EQ(b.l.path_table.get(b.farther), nullptr) << "not relayed past 127";
       }},
      {"a program's announce is 0 hops at the instance and 1 in the network",
       [](Boundary& b) { b.announced(); },
       [](Boundary& b, bool) {
         const PathEntry* at_i = b.i.path_table.get(b.program.hash);
         ASSERT_NE(at_i, nullptr);
         EXPECT_EQ(at_i->hops, 0);
         EXPECT_EQ(at_i->interface, kClient);
         EXPECT_EQ(*b.i.local_client_dest_map.get(b.program.hash), kClient);
         ASSERT_NE(b.n.path_table.get(b.program.hash), nullptr) << "rebroadcast to the network";
         EXPECT_EQ(b.n.path_table.get(b.program.hash)->hops, 1);
       }},
      {"a program's path request is answered at once from the instance's cache",
       [tag](Boundary& b) {
         broadcast_packet(b.n, announce_frame(b.far));
         b.run();
         b.l.path_table.remove(b.far.hash);
         // The first announce has already left events on L. Clearing them makes the single
         // PathFound below belong to the request.
         b.l.event_queue.clear();
         ASSERT_TRUE(request_path(b.l, b.far.hash, std::nullopt, tag).ok());
         b.run();  // no time passes
       },
       [](Boundary& b, bool) {
         ASSERT_EQ(b.events<PathFound>(b.l).size(), 1u);
         ASSERT_NE(b.l.path_table.get(b.far.hash), nullptr);
         EXPECT_EQ(b.l.path_table.get(b.far.hash)->hops, b.i.path_table.get(b.far.hash)->hops);
         EXPECT_EQ(b.i.outgoing_announce_times[kClient].size(), 1u);
       }},
      {"the network's path request for a program's destination",
       [tag](Boundary& b) {
         b.announced();
         // N must have lost the path before it asks, or finding one afterwards would prove
         // nothing.
         b.n.path_table.remove(b.program.hash);
         b.l.event_queue.clear();
         ASSERT_TRUE(request_path(b.n, b.program.hash, std::nullopt, tag).ok());
         b.run();
       },
       [](Boundary& b, bool transport) {
         if (transport) {
           // Answered from the cache after the grace; the program is asked too, under the
           // requester's tag, and its answer awaited for 15 s.
           const auto pending = b.i.pending_local_path_requests.find(b.program.hash);
           ASSERT_NE(pending, b.i.pending_local_path_requests.end());
           EXPECT_EQ(pending->second.interface, kNetwork);
           // The deadline can be compared exactly because run does not move the clock: *b.now is
           // still the time of the request.
           EXPECT_EQ(pending->second.deadline, *b.now + 15'000);
           EXPECT_EQ(b.events<LocalPathRequest>(b.l).size(), 1u);
           EXPECT_EQ(b.n.path_table.get(b.program.hash), nullptr) << "not before the grace";
           // One second is enough for the grace to end and the cached answer to go out; the path
           // then shows the usual 1 hop.
           b.pass(1000);
           ASSERT_NE(b.n.path_table.get(b.program.hash), nullptr);
           EXPECT_EQ(b.n.path_table.get(b.program.hash)->hops, 1);
         } else {
           // Without transport the cache answers no one: the request goes to the program.
           EXPECT_EQ(b.events<LocalPathRequest>(b.l).size(), 1u);
           // The test never answers the LocalPathRequest on L's behalf, so the same second passes
           // and N still has no path.
           b.pass(1000);
           EXPECT_EQ(b.n.path_table.get(b.program.hash), nullptr);
         }
       }},
      {"data from the network reaches the program through any instance",
       [](Boundary& b) {
         b.announced();
         // Taken after the announces have settled, so that the difference in the check counts this
         // one data frame alone.
         b.forwarded_before = b.i.packets_forwarded;
         const auto data = frame("00", "00", "", to_string(b.program.hash), "00", kBody);
         ASSERT_TRUE(send_to_destination(b.n, b.program.hash, data).ok());
         b.run();
       },
       [](Boundary& b, bool) {
         const auto delivered = b.events<DeliverLocal>(b.l);
         ASSERT_EQ(delivered.size(), 1u) << "a path of 0 hops marks a local client's";
         EXPECT_EQ(hex(delivered[0]->packet->payload.bytes()), kBody);
         EXPECT_EQ(delivered[0]->packet->hops, 1);
         EXPECT_EQ(b.i.packets_forwarded - b.forwarded_before, 1u);
       }},
      {"data from the program reaches the network through any instance",
       [](Boundary& b) {
         b.announced();
         const auto data = frame("00", "00", "", to_string(b.far.hash), "00", kBody);
         ASSERT_TRUE(send_to_destination(b.l, b.far.hash, data).ok());
         b.run();
       },
       [](Boundary& b, bool) {
         const auto delivered = b.events<DeliverLocal>(b.n);
         ASSERT_EQ(delivered.size(), 1u) << "a local client's traffic always transits";
         EXPECT_EQ(hex(delivered[0]->packet->payload.bytes()), kBody);
         EXPECT_EQ(delivered[0]->packet->hops, 1);
       }},
      {"plain broadcasts cross the boundary both ways",
       [](Boundary& b) {
         // Both ends register the same destination, so either could deliver either broadcast.
         b.n.local_destinations.insert(h16(kDest));
         b.l.local_destinations.insert(h16(kDest));
         broadcast_packet(b.l, frame("08", "00", "", kDest, "00", kBody));
         b.run();
         // The different body gives this frame its own packet hash and lets the check tell which
         // broadcast arrived where.
         broadcast_packet(b.n, frame("08", "00", "", kDest, "00", "0909"));
         b.run();
       },
       [](Boundary& b, bool) {
         const auto at_n = b.events<DeliverLocal>(b.n);
         const auto at_l = b.events<DeliverLocal>(b.l);
         // One delivery on each side also shows that a broadcast does not come back to its sender
         // as a second delivery.
         ASSERT_EQ(at_n.size(), 1u);
         ASSERT_EQ(at_l.size(), 1u);
         EXPECT_EQ(hex(at_n[0]->packet->payload.bytes()), kBody);
         EXPECT_EQ(at_n[0]->packet->hops, 1);
         EXPECT_EQ(hex(at_l[0]->packet->payload.bytes()), "0909");
         EXPECT_EQ(at_l[0]->packet->hops, 1);
         EXPECT_EQ(b.i.packets_forwarded, 2u);
       }},
  };
  for (const bool transport : {true, false}) {
    for (const auto& c : cases) {
      // The lambdas contain the assertions, so without this trace a failure would not say which
      // case or transport setting it came from.
      SCOPED_TRACE(std::string(c.name) + (transport ? ", transport" : ", no transport"));
      // Each run gets new engines and a new clock, so no path, event or counter carries over. A
      // failed ASSERT leaves only its own lambda: check still runs after a failed act, and the
      // later cases follow.
      Boundary b(transport);
      c.act(b);
      c.check(b, transport);
    }
  }
}

}  // namespace
}  // namespace bravindle
