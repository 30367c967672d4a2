// Three engines in one process, joined by wires that carry frames as bytes, on the test's
// clock: paths are asked for, answered by the transport engine from its table or discovered on
// the asker's behalf, data crosses by the path table with its proof routed back, and the
// maintenance pass ages the paths and reverse entries out again.

#include <gtest/gtest.h>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

constexpr std::uint64_t kEmission = 1800000000;
const std::string kAId = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kTId = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kBId = "cccccccccccccccccccccccccccccccc";

TransportEngine make(const std::string& id, bool transport) {
  auto s = settings(transport);
  s.transport_identity_hash = h16(id);
  s.path_expiry_secs = 600;
  return TransportEngine(s);
}

template <class T>
std::vector<T> taken(TransportEngine& e) {
  std::vector<T> out;
  for (auto& ev : e.event_queue) {
    if (auto* x = std::get_if<T>(&ev)) out.push_back(std::move(*x));
  }
  return out;
}

// A --(a:1 / t:1)-- T --(t:2 / b:1)-- B, and T's third interface, busy with path requests.
struct Mesh {
  TransportEngine a = make(kAId, false), t = make(kTId, true), b = make(kBId, false);
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'000'000);
  Identity identity = identity_of(0x42);
  Destination service = Destination::create(identity, Direction::In, DestinationType::Single,
                                            "fenra", std::vector<std::string>{"service"})
                            .value();
  Destination hidden = Destination::create(identity, Direction::In, DestinationType::Single,
                                           "fenra", std::vector<std::string>{"hidden"})
                           .value();
  Air air;
  Wire a1{1, &t, 1, &air}, t1{1, &a, 1, &air}, t2{2, &b, 1, &air}, b1{1, &t, 2, &air};
  std::map<TransportEngine*, std::vector<DispatchInterface*>> wires{
      {&a, {&a1}}, {&t, {&t1, &t2}}, {&b, {&b1}}};
  std::vector<std::vector<std::uint8_t>> heard_by_a;
  std::uint8_t seed = 1;

  Mesh() {
    for (TransportEngine* e : {&a, &t, &b}) {
      e->clock.now = [start = e->clock.start, n = now] {
        return start + std::chrono::milliseconds(*n);
      };
    }
    a.interface_names = {{1, "a-t"}};
    t.interface_names = {{1, "t-a"}, {2, "t-b"}, {3, "t-busy"}};
    b.interface_names = {{1, "b-t"}};
    b.local_destinations.insert(service.hash.bytes);
    b.local_destinations.insert(hidden.hash.bytes);
  }
  void run() {
    const auto pump = [&](TransportEngine* e) {
      dispatch_actions(wires[e], std::exchange(e->action_queue, {}), e->interface_ifac);
    };
    for (auto& [e, w] : wires) pump(e);
    while (!air.empty()) {
      auto [to, iface, bytes] = std::move(air.front());
      air.pop_front();
      if (to == &a) heard_by_a.push_back(bytes);
      std::optional<Hash32> known;
      const auto r = handle_inbound_packet(*to, iface, bytes, known, false);
      ASSERT_TRUE(r.ok()) << r.error().display();
      pump(to);
    }
  }
  void tick_all(std::uint64_t advance) {
    *now += advance;
    for (TransportEngine* e : {&a, &t, &b}) transport_maintenance(*e);
    run();
  }
  std::vector<std::uint8_t> announce_of(Destination& d, ContextKind context = ContextKind::None) {
    Packet p = build_announce(d, scripted(std::vector<std::uint8_t>(16, seed++)), *now, kEmission,
                              std::nullopt)
                   .value();
    p.context = PacketContext(context);
    std::vector<std::uint8_t> out(MTU);
    out.resize(pack_packet(p, out).value());
    return out;
  }
};

TEST(PathMesh, AskedPathIsAnsweredByTheTransportEngineAndCarriesDataAndProof) {
  Mesh m;
  // B announces while A is not yet on the air: T learns the path, A does not.
  m.wires[&m.t] = {&m.t2};
  broadcast_packet(m.b, m.announce_of(m.service));
  m.run();
  for (int i = 0; i < 10; ++i) m.tick_all(2'000);
  ASSERT_NE(m.t.path_table.get(m.service.hash), nullptr);
  ASSERT_TRUE(m.t.announce_table.empty());
  m.wires[&m.t] = {&m.t1, &m.t2};
  ASSERT_EQ(m.a.path_table.get(m.service.hash), nullptr);

  // A asks everywhere; a second ask within 20 s sends nothing.
  const Hash16 tag = own_path_request_tag(*m.now, m.service.hash);
  ASSERT_TRUE(request_path(m.a, m.service.hash, std::nullopt, tag).ok());
  ASSERT_EQ(m.a.action_queue.size(), 1u);
  m.run();
  *m.now += 19'999;
  ASSERT_TRUE(request_path(m.a, m.service.hash, std::nullopt, tag).ok());
  EXPECT_TRUE(m.a.action_queue.empty());
  // T holds its answer for the grace period, then sends it to A alone.
  const AnnounceEntry* answer = m.t.announce_table.get(m.service.hash);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->attached_interface, InterfaceId{1});
  m.heard_by_a.clear();
  m.tick_all(1);
  ASSERT_EQ(m.heard_by_a.size(), 1u);
  const PathEntry* learnt = m.a.path_table.get(m.service.hash);
  ASSERT_NE(learnt, nullptr);
  EXPECT_EQ(learnt->hops, 2);
  EXPECT_EQ(learnt->next_hop, h16(kTId));
  EXPECT_EQ(learnt->interface, 1u);

  // Data from A crosses T by its path table; B's proof comes back along the reverse entry.
  m.a.event_queue.clear();
  m.b.event_queue.clear();
  const auto data = frame("00", "00", "", to_hex(m.service.hash.bytes), "00", kBody);
  const Hash32 h = full_packet_hash(data);
  Receipt receipt;
  receipt.packet_hash = h;
  receipt.destination_hash = m.service.hash;
  receipt.sent_at = *m.now;
  receipt.timeout_ms = 10'000;
  add_receipt(m.a, truncated_hash(h), receipt);
  ASSERT_TRUE(send_to_destination(m.a, m.service.hash, data).ok());
  m.run();
  const auto delivered = taken<DeliverLocal>(m.b);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(hex(delivered[0].packet->payload.bytes()), kBody);
  const ReverseEntry* rev = m.t.reverse_table.get(truncated_hash(h));
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(rev->receiving_interface, 1u);
  EXPECT_EQ(rev->outbound_interface, 2u);
  ASSERT_TRUE(prove_packet(m.b, h, m.service.hash, m.identity, 1, std::nullopt).ok());
  m.run();
  const auto proofs = taken<ReceiptProof>(m.a);
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0].packet_hash, h);

  // The maintenance pass ages the reverse entry out after 480 s and T's path after its
  // lifetime, with the dependent entries.
  m.a.receipts.remove(truncated_hash(h));
  m.t.event_queue.clear();
  m.tick_all(480'001);
  EXPECT_TRUE(m.t.reverse_table.empty());
  EXPECT_TRUE(taken<PathLost>(m.t).empty());
  m.tick_all(120'000);
  const auto lost = taken<PathLost>(m.t);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].destination_hash, m.service.hash);
  EXPECT_EQ(m.t.path_table.get(m.service.hash), nullptr);
  EXPECT_FALSE(m.t.announce_cache.contains(m.service.hash));
  EXPECT_FALSE(m.t.path_states.contains(m.service.hash));
}

TEST(PathMesh, UnknownPathIsDiscoveredOnTheAskersBehalfAroundABusyInterface) {
  Mesh m;
  m.t.interface_modes[1] = InterfaceMode::Gateway;
  m.t.egress_control[3] = 1;
  for (int k = 0; k < 10; ++k) m.t.outgoing_pr_times[3].push_back(*m.now - 900 + k * 90);

  const Hash16 tag = own_path_request_tag(*m.now, m.hidden.hash);
  ASSERT_TRUE(request_path(m.a, m.hidden.hash, std::nullopt, tag).ok());
  m.run();
  // T remembered the asker and passed the request on under A's tag, not on the busy interface.
  const PendingPathRequest* pending = m.t.discovery_path_requests.get(m.hidden.hash);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->interface, 1u);
  const auto asked = taken<LocalPathRequest>(m.b);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].destination_hash, m.hidden.hash);
  EXPECT_EQ(m.t.outgoing_pr_times[3].size(), 10u);
  EXPECT_EQ(m.t.outgoing_pr_times[2].size(), 1u);

  // B's node answers with a path response; T hands it on to A at once.
  m.b.event_queue.clear();
  m.heard_by_a.clear();
  ASSERT_TRUE(
      send_raw_on_interface(m.b, 1, m.announce_of(m.hidden, ContextKind::PathResponse), std::nullopt)
          .ok());
  m.run();
  EXPECT_FALSE(m.t.discovery_path_requests.contains(m.hidden.hash));
  ASSERT_FALSE(m.heard_by_a.empty());
  const auto answer = unpack_packet(m.heard_by_a.front());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->context.kind(), ContextKind::PathResponse);
  EXPECT_EQ(answer->transport_id, h16(kTId));
  const PathEntry* learnt = m.a.path_table.get(m.hidden.hash);
  ASSERT_NE(learnt, nullptr);
  EXPECT_EQ(learnt->hops, 2);
  EXPECT_EQ(learnt->next_hop, h16(kTId));
}

}  // namespace
}  // namespace bravindle
