// Tunnels: the synthesize checks, establishment, reappearance with the restore rule, and the
// association of announced paths; against synthesize data signed by python3-nacl.

#include <gtest/gtest.h>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "crypto/tests/test_support.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;
using fenra::crypto::test::bytes_member;
using fenra::crypto::test::load_vectors;
using fenra::crypto::test::member;
using fenra::crypto::test::string_member;

// Feeds tunnel synthesize packets to a TransportEngine and checks what they leave in its tables,
// queues and trace log. Vectors loads the signed payloads, synthesize_frame wraps one in a frame
// for the engine's tunnel destination, and feed delivers it on a chosen interface. Payloads 0 and
// 1 carry the same tunnel id, so the first establishes a tunnel and the second, sent on another
// interface, makes it reappear there. The clock from drive_clock has to be moved before a feed,
// since expiry is judged against it.
struct Vectors {
  fenra::base::json::Value doc = load_vectors("transport.json");
  const fenra::base::json::Value& synth() const { return member(doc, "tunnel_synthesize"); }
  std::vector<std::uint8_t> data(std::size_t i) const {
    return bytes_member(member(synth(), "cases").as_array()[i], "data");
  }
  std::string tunnel_id(std::size_t i) const {
    return string_member(member(synth(), "cases").as_array()[i], "tunnel_id");
  }
};

// Addresses the payload to the destination the engine itself computed; the
// ControlDestinationsAndSynthesizeData test is what ties that value to the vectors.
std::vector<std::uint8_t> synthesize_frame(const TransportEngine& e,
                                           const std::vector<std::uint8_t>& data) {
  return frame("08", "00", "", to_string(e.tunnel_synthesize_destination), "00", hex(data));
}

TEST(TransportTunnel, ControlDestinationsAndSynthesizeData) {
  const Vectors v;
  TransportEngine e(settings(true));
  const auto& control = member(v.doc, "control_destinations");
  EXPECT_EQ(to_string(e.path_request_destination), string_member(control, "path_request"));
  EXPECT_EQ(to_string(e.tunnel_synthesize_destination),
            string_member(control, "tunnel_synthesize"));
  const Identity id =
      Identity::from_private_key(bytes_member(v.synth(), "identity_private_key")).value();
  const auto ih = bytes_member(v.synth(), "interface_hash");
  const auto random = bytes_member(member(v.synth(), "cases").as_array()[0], "random");
  // Signing again must give the vector byte for byte, which works because key, interface hash and
  // random bytes are fixed inputs. The spans state their lengths as 32 and 16, so both vector
  // values must be at least that long.
  EXPECT_EQ(hex(build_tunnel_synthesize_data(id, std::span<const std::uint8_t, 32>(ih.data(), 32),
                                             std::span<const std::uint8_t, 16>(random.data(), 16))),
            hex(v.data(0)));

  // Signed by the identity over its first 112 bytes; an identity without its private half
  // cannot make one.
  const auto payload = synthesize_tunnel(id, std::span<const std::uint8_t, 32>(ih.data(), 32),
                                         std::span<const std::uint8_t, 16>(random.data(), 16));
  ASSERT_TRUE(payload.ok());
  // 64 bytes of public key, 32 of interface hash and 16 random make the 112 signed bytes; the
  // 64-byte signature brings them to 176.
  ASSERT_EQ(payload.value().size(), 176u);
  const std::span<const std::uint8_t> p(payload.value());
  EXPECT_TRUE(id.verify(p.first(112), p.subspan(112)));
  const Identity public_only = Identity::from_public_key(p.first(64)).value();
  EXPECT_TRUE(public_only.verify(p.first(112), p.subspan(112)));
  const auto refused =
      synthesize_tunnel(public_only, std::span<const std::uint8_t, 32>(ih.data(), 32),
                        std::span<const std::uint8_t, 16>(random.data(), 16));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "No private key available");
}

// Each case starts from the valid payload 0 and changes one thing; the logged message tells which
// check turned it down.
TEST(TransportTunnel, SynthesizeChecksLeaveEverythingAsItWas) {
  const Vectors v;
  auto bad_signature = v.data(0);
  // Byte 150 lies in the signature, which fills 112 to 175, so the signed part and the key stay
  // intact.
  bad_signature[150] ^= 0x01;
  auto bad_key = v.data(0);
  // Replaces the second half of the 64-byte key. That also changes signed bytes and so breaks the
  // signature, which means the expected message holds the engine to looking at the key first.
  for (std::size_t i = 32; i < 64; ++i) bad_key[i] = 0;
  bad_key[32] = 0x01;  // a small-order point
  auto shorter = v.data(0);
  shorter.pop_back();
  auto longer = v.data(0);
  longer.push_back(0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"175 bytes", shorter, "Dropped malformed tunnel synthesize packet len=175"},
      {"177 bytes", longer, "Dropped malformed tunnel synthesize packet len=177"},
      {"invalid key", bad_key, "Dropped tunnel synthesize with invalid public key"},
      {"invalid signature", bad_signature, "Dropped tunnel synthesize with invalid signature"},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings(true));
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, synthesize_frame(e, c.data)).ok()) << c.name;
    EXPECT_EQ(log.count({"Intercepted tunnel synthesize on iface:1"}), 1u) << c.name;
    EXPECT_EQ(log.count({c.message}), 1u) << c.name << "\n" << log.dump();
    EXPECT_TRUE(e.tunnels.empty() && e.interface_tunnels.empty()) << c.name;
    EXPECT_TRUE(e.event_queue.empty() && e.action_queue.empty()) << c.name;
    // A refused synthesize is logged as dropped but does not count among the dropped packets.
    EXPECT_EQ(e.drops_total, 0u) << c.name;
  }
}

TEST(TransportTunnel, ReappearanceRestoresPathsByTheRestoreRule) {
  const Vectors v;
  TransportEngine e(settings(true));
  auto now = drive_clock(e, 1000);
  TraceLog log;
  ASSERT_TRUE(feed(e, 1, synthesize_frame(e, v.data(0))).ok());
  ASSERT_EQ(e.tunnels.size(), 1u);
  const Hash32 id = e.tunnels.begin()->first;
  EXPECT_EQ(hex(id), v.tunnel_id(0));
  EXPECT_EQ(hex(e.interface_tunnels.at(1)), v.tunnel_id(0));
  // Eight hours past the clock: 1,000 + 28,800,000 = 28,801,000 ms.
  EXPECT_EQ(e.tunnels.at(id).expires, 1000u + 28'800'000u);
  EXPECT_EQ(log.count({"event=TUNNEL_ESTABLISHED tunnel=" + v.tunnel_id(0) + " iface=iface:1"}),
            1u);

  // Paths stored over interface 1 are associated with the tunnel.
  const auto blob = [](std::uint64_t t) {
    // Writes the low 40 bits of t big-endian into bytes 5 to 9, where newest_blob_timebase reads
    // them: 300 is 0x012C, so byte 8 becomes 0x01 and byte 9 becomes 0x2C.
    RandomBlob b{};
    for (int i = 0; i < 5; ++i)
      b[static_cast<std::size_t>(9 - i)] = static_cast<std::uint8_t>(t >> (8 * i));
    return b;
  };
  const auto d = [](std::uint8_t n) {
    DestinationHash h;
    h.bytes.fill(n);
    return h;
  };
  // Stores the path with the tunnel and not in path_table, so a destination has a current path
  // only if the test inserts one below. It works because interface 1 already belongs to the
  // tunnel.
  const auto remember = [&](std::uint8_t n, std::uint8_t hops, std::uint64_t expires,
                            std::uint64_t timebase) {
    PathEntry p;
    p.interface = 1;
    p.hops = hops;
    p.expires = expires;
    p.random_blobs = {blob(timebase)};
    associate_tunnel_path(e, 1, d(n), p, *now);
  };
  remember(1, 2, 5000, 100);   // no current path, not expired: restored
  remember(2, 2, 1500, 100);   // no current path, expired at the reappearance: dropped
  remember(3, 4, 900, 200);    // current path fewer hops but expired, older: restored
  remember(4, 4, 90000, 100);  // current path fewer hops, unexpired: never
  remember(5, 1, 90000, 100);  // current path more hops, newer current blob: not restored
  remember(6, 3, 900, 150);    // current path more hops, equal timebases: restored
  EXPECT_EQ(e.tunnels.at(id).paths.size(), 6u);
  // One object is altered between the inserts, so their order matters. Destination 3 gets 2 hops,
  // expiry 1800 and timebase 150; 4 differs in its expiry of 99999; 6 then has 5 hops; 5 goes back
  // to 2 hops with timebase 300.
  PathEntry current;
  current.interface = 7;
  current.hops = 2;
  current.expires = 1800;
  current.random_blobs = {blob(150)};
  e.path_table.insert(d(3), current);
  current.expires = 99999;
  e.path_table.insert(d(4), current);
  current.hops = 5;
  e.path_table.insert(d(6), current);
  current.hops = 2;
  current.random_blobs = {blob(300)};
  e.path_table.insert(d(5), current);

  *now = 2000;
  log.clear();
  ASSERT_TRUE(feed(e, 9, synthesize_frame(e, v.data(1))).ok());  // same peer, on interface 9
  EXPECT_EQ(e.tunnels.size(), 1u);
  EXPECT_EQ(e.tunnels.at(id).interface, 9u);
  EXPECT_EQ(
      log.count({"event=TUNNEL_REAPPEARED tunnel=" + v.tunnel_id(1) + " iface=iface:9 paths=6"}),
      1u)
      << log.dump();
  EXPECT_EQ(e.path_table.get(d(1))->interface, 9u);
  EXPECT_EQ(e.path_table.get(d(3))->interface, 9u);
  EXPECT_EQ(*e.path_states.get(d(1)), 0);
  EXPECT_FALSE(e.path_table.contains(d(2)));
  EXPECT_EQ(e.path_table.get(d(4))->interface, 7u);
  EXPECT_EQ(e.path_table.get(d(5))->interface, 7u);
  // Restored although its stored expiry of 900 is long past at 2000, as with destination 3: the
  // stored expiry decides when there is no current path, as for 2.
  EXPECT_EQ(e.path_table.get(d(6))->interface, 9u);
  EXPECT_EQ(e.path_table.get(d(6))->hops, 3u);
  EXPECT_EQ(log.count({"event=PATH_RESTORED"}), 3u);
  const auto& kept = e.tunnels.at(id).paths;
  // Paths that were not restored are dropped from the tunnel too, so a later reappearance cannot
  // bring them back.
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept.contains(d(1)) && kept.contains(d(3)) && kept.contains(d(6)));

  // A vanished tunnel: the interface's entry is dropped silently on the next association.
  e.tunnels.clear();
  associate_tunnel_path(e, 1, d(1), PathEntry{}, *now);
  EXPECT_FALSE(e.interface_tunnels.contains(1));
}

// The peer's connection drops and comes back as another interface: losing the first takes the
// paths learnt over it and voids the tunnel; the peer's next synthesize on the new interface
// gives the paths back there, and data follows them with no new announce.
TEST(TransportTunnel, APeerBackOnANewInterfaceGetsItsPathsBack) {
  const Vectors v;
  TransportEngine e(settings(true));
  auto now = drive_clock(e, 1000);
  e.interface_names = {{1, "peer"}, {3, "lan"}, {5, "peer2"}};
  ASSERT_TRUE(feed(e, 1, synthesize_frame(e, v.data(0))).ok());
  std::vector<DestinationHash> learnt;
  for (const char* aspect : {"one", "two"}) {
    const Identity id = identity_of(0x5A);
    auto d = Destination::create(id, Direction::In, DestinationType::Single, "fenra",
                                 std::vector<std::string>{aspect})
                 .value();
    auto built =
        build_announce(d, scripted(std::vector<std::uint8_t>(16, 3)), 0, 1800000000, std::nullopt)
            .value();
    // pack_packet writes into a buffer of MTU bytes and returns the length used; cutting the rest
    // keeps padding out of the fed frame.
    std::vector<std::uint8_t> f(MTU);
    f.resize(pack_packet(built, f).value());
    ASSERT_TRUE(feed(e, 1, f).ok());
    learnt.push_back(d.hash);
  }
  // Copied by value, because forget_interface erases the interface's entry in this map.
  const Hash32 tunnel = e.interface_tunnels.at(1);
  EXPECT_EQ(e.tunnels.at(tunnel).paths.size(), 2u);

  *now = 60'000;
  forget_interface(e, 1);
  for (const auto& d : learnt) EXPECT_FALSE(e.path_table.contains(d));
  // The tunnel outlives its interface: it keeps both paths but points to no interface until the
  // peer returns.
  EXPECT_FALSE(e.tunnels.at(tunnel).interface.has_value());
  EXPECT_EQ(e.tunnels.at(tunnel).paths.size(), 2u);

  *now = 90'000;
  e.event_queue.clear();
  e.action_queue.clear();
  TraceLog log;
  ASSERT_TRUE(feed(e, 5, synthesize_frame(e, v.data(1))).ok());
  EXPECT_EQ(log.count({"event=TUNNEL_REAPPEARED", "iface=peer2 paths=2"}), 1u) << log.dump();
  EXPECT_EQ(log.count({"event=PATH_RESTORED", "iface=peer2 next_hop=None source=tunnel"}), 2u);
  EXPECT_EQ(e.tunnels.at(tunnel).interface, 5u);
  for (const auto& d : learnt) {
    ASSERT_TRUE(e.path_table.contains(d));
    EXPECT_EQ(e.path_table.get(d)->interface, 5u);
    EXPECT_EQ(e.path_table.get(d)->hops, 1u);
  }
  EXPECT_TRUE(e.action_queue.empty());  // nothing was announced or asked for

  // The frame arrives from the lan side and names this engine as its transport. As the path is one
  // hop long, the engine sends it on without the transport id and with the hop count raised from
  // 00 to 01.
  const auto data = frame("50", "00", kOwnId, to_string(learnt[1]), "00", kBody);
  ASSERT_TRUE(feed(e, 3, data).ok());
  ASSERT_EQ(e.action_queue.size(), 1u);
  const auto& sent = std::get<SendOnInterface>(e.action_queue[0]);
  EXPECT_EQ(sent.interface, 5u);
  EXPECT_EQ(hex(sent.frame), hex(frame("00", "01", "", to_string(learnt[1]), "00", kBody)));
}

}  // namespace
}  // namespace bravindle
