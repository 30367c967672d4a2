// Edges of accepting links and of the link manager's own packets on established links: the
// log lines of refusals and duplicates, the order of the budget and key checks, the responder's
// timers from the reported RTT, keepalive answers, closes and data on links not yet active.

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/tests/test_support.hpp"
#include "transport_fixtures.hpp"
#include "two_nodes.hpp"

namespace bravindle::test {
namespace {

// TwoNodes that keeps the request frame A sends and, while `hold_rtt` is set, holds back A's
// RTT packet so that B's link waits in its handshake.
struct Pair : TwoNodes {
  // The last link request A sent. It still travels on to B; tests hand it over again as a
  // duplicate or alter a copy of it.
  std::vector<std::uint8_t> request;
  // Read for each frame, so a test can switch it midway. It has to be set before open() to catch
  // the RTT packet.
  bool hold_rtt = false;
  // Once withheld, the packet is lost to the mesh and reaches B only when a test passes it to
  // receive_frame by hand.
  std::vector<std::uint8_t> held_rtt;

  // The hook captures `this`, so a Pair has to stay where it was built. The mesh asks it about
  // each frame taken off the air, and true loses the frame.
  explicit Pair(std::uint8_t proof_strategy = kProveNone) : TwoNodes(proof_strategy) {
    mesh.drop = [this](const InFlight& f) {
      if (f.from != &this->a) return false;
      // The low two bits of the first byte are the packet type; 2 is a link request.
      if ((f.bytes[0] & 0x03) == 0x02) request = f.bytes;
      // Flags, hops and a 16-byte address put the context byte at offset 2 + 16 = 18, hence the
      // size check before it is read.
      if (hold_rtt && f.bytes.size() > 18 && f.bytes[18] == 0xFE) {
        held_rtt = f.bytes;
        return true;
      }
      return false;
    };
  }
};

// The stages share one link and a log that is not cleared, so their order matters: each leaves B
// as the next one needs it, and a count of 1 covers the whole test up to that point.
TEST(AcceptingLinks, RefusalsAndDuplicatesAreLoggedAsTheyHappen) {
  Pair n;
  TraceLog log;
  n.hold_rtt = true;
  const LinkId id = n.open();
  ASSERT_FALSE(n.request.empty());
  ASSERT_EQ(n.b.core.links.at(id).phase.kind, LinkPhase::Kind::PendingIncoming);

  // While the RTT is awaited a repeat is answered with the kept proof, counted once.
  const std::uint64_t sent = n.b.core.transport.packet_tx_count;
  // The output is only inspected, not absorbed, so this second proof does not reach A.
  const auto again = receive_frame(n.b.core, 1, n.request);
  ASSERT_EQ(again.actions.size(), 1u);
  EXPECT_EQ(std::get<SendOnInterface>(again.actions[0]).frame, *n.b.core.links.at(id).cached_proof);
  EXPECT_EQ(n.b.core.transport.packet_tx_count, sent + 1);
  EXPECT_EQ(log.count({"DEBUG bravindle_core::node::link_management: Re-sending proof for "
                       "duplicate link request",
                       to_hex(id.bytes)}),
            1u)
      << log.dump();

  // Without an attached interface nothing goes out.
  n.b.core.links.at(id).attached_interface.reset();
  EXPECT_TRUE(receive_frame(n.b.core, 1, n.request).actions.empty());
  EXPECT_EQ(log.count({"WARN bravindle_core::node::link_management: Cannot re-send proof: no "
                       "attached interface"}),
            1u);
  n.b.core.links.at(id).attached_interface = 1;

  // Once established, a repeat only logs.
  n.hold_rtt = false;
  // The mesh already dropped this frame, so it is delivered here by hand; it takes B's link out of
  // its handshake.
  n.mesh.absorb(n.b, receive_frame(n.b.core, 1, n.held_rtt));
  ASSERT_EQ(n.b.core.links.at(id).state, LinkState::Active);
  EXPECT_FALSE(n.b.core.links.at(id).cached_proof.has_value()) << "the kept proof is dropped";
  EXPECT_TRUE(receive_frame(n.b.core, 1, n.request).actions.empty());
  EXPECT_EQ(log.count({"TRACE bravindle_core::node::link_management: Link request ignored, link "
                       "already exists"}),
            1u);

  // Budget full: LINK_REFUSED comes before the key check, so a bad key is refused too.
  n.b.core.link_cap = 1;
  // B already holds one link, so a cap of 1 leaves no room. The changed key makes this a request
  // for another link, which is why it meets the budget and not the duplicate branch.
  auto bad_key = n.request;
  // Two 32-byte keys follow the 19-byte header; only the second, bytes 51 to 82, is overwritten.
  std::fill(bad_key.begin() + 19 + 32, bad_key.begin() + 19 + 64, 0xFF);
  const auto refused = receive_frame(n.b.core, 1, bad_key);
  EXPECT_TRUE(refused.actions.empty());
  ASSERT_EQ(refused.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<node_event::LinkRefused>(refused.events[0]));
  EXPECT_EQ(
      log.count({"DEBUG bravindle_core::link: LINK_REFUSED reason=budget links=1 max=1 dest=" +
                 to_hex(n.dest.bytes)}),
      1u)
      << log.dump();
  EXPECT_EQ(log.count({"Dropped link request"}), 0u);
  n.b.core.link_cap.reset();
  // The same bytes again: with the cap lifted they get as far as the key check.
  EXPECT_TRUE(receive_frame(n.b.core, 1, bad_key).actions.empty());
  EXPECT_EQ(log.count({"WARN bravindle_core::node::link_management: Dropped link request",
                       "invalid link request data"}),
            1u)
      << log.dump();

  // A destination that takes no links: one line and no link. A hash that is no local
  // destination does not reach the link manager at all.
  auto unknown = n.request;
  // Byte 2 is the first byte of the destination hash, so one flipped bit addresses somebody else.
  unknown[2] ^= 0x01;
  n.b.core.destinations.at(n.dest).accepts_links = false;
  // The link of `request` still exists, yet the line logged is the one about not accepting links:
  // that check comes before the one for duplicates.
  for (const auto& f : {unknown, n.request}) {
    EXPECT_TRUE(receive_frame(n.b.core, 1, f).actions.empty());
  }
  EXPECT_EQ(log.count({"TRACE bravindle_core::node::link_management: Link request ignored, "
                       "destination does not accept links",
                       to_hex(n.dest.bytes)}),
            1u);
  EXPECT_EQ(n.b.core.links.size(), 1u);
}

// The responder's keepalive and stale times from the RTT the initiator reports.
TEST(LinkRtt, ResponderTimersFollowTheReportedRtt) {
  // The table fixes the limits: 0.010 s gives the smallest keepalive, 5 s; 1.0 s gives 205 s; 2.0
  // s stops at 360 s instead of doubling to 410. An override replaces the RTT's value but not the
  // lower limit, so 3 becomes 5 while 30 stays. The stale time is twice the keepalive in each row.
  struct Case {
    double rtt;
    std::optional<std::uint64_t> keepalive_override;
    std::uint64_t keepalive, stale;
  };
  for (const Case c : {Case{0.010, {}, 5, 10}, Case{1.0, {}, 205, 410}, Case{2.0, {}, 360, 720},
                       Case{1.0, 3, 5, 10}, Case{0.010, 30, 30, 60}}) {
    Pair n;
    TraceLog log;
    n.b.core.keepalive_override = c.keepalive_override;
    n.hold_rtt = true;
    const LinkId id = n.open();
    ASSERT_FALSE(n.held_rtt.empty());
    // Built from A's link, so B can decrypt it, but with the RTT of the case in place of the one A
    // measured. A's own packet stays withheld.
    auto rtt = build_rtt_packet(n.a.core.links.at(id), c.rtt, secure_random).value();
    n.mesh.absorb(n.b, receive_frame(n.b.core, 1, rtt));
    const Link& b = n.b.core.links.at(id);
    ASSERT_EQ(b.state, LinkState::Active) << c.rtt;
    EXPECT_EQ(b.keepalive_s, c.keepalive) << c.rtt;
    EXPECT_EQ(b.stale_s, c.stale) << c.rtt;
    EXPECT_EQ(b.phase.kind, LinkPhase::Kind::Established);
    const auto up = n.b.all<node_event::LinkEstablished>();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_FALSE(up[0].is_initiator);
    // The override case with the same RTT is left out, since its keepalive of 5 s would make
    // another line.
    if (c.rtt == 1.0 && !c.keepalive_override) {
      EXPECT_EQ(log.count({"Link <" + to_hex(id.bytes) + "> established (responder), RTT 1.000s"}),
                1u)
          << log.dump();
      // The inactivity timeout lies 9 s past the stale time: 410 s + 9 s = 419000 ms.
      EXPECT_EQ(log.count({"LINK_ESTAB link=" + to_hex(id.bytes) +
                           " rtt_ms=1000 keepalive_s=205 stale_s=410 inactivity_timeout_ms=419000 "
                           "hops=1 initiator=false"}),
                1u)
          << log.dump();
    }
    // An RTT on an active link, or on the initiator's own one, changes nothing.
    log.clear();
    // The log was just emptied, so the count of "established" at the end of the loop covers only
    // the repeated packets.
    const std::uint64_t keepalive_before = b.keepalive_s;
    n.mesh.absorb(n.b, receive_frame(n.b.core, 1, rtt));
    EXPECT_EQ(n.b.core.links.at(id).keepalive_s, keepalive_before);
    EXPECT_EQ(n.b.all<node_event::LinkEstablished>().size(), 1u);
    // The responder may be refused such a packet, hence the test on the result. If A took the 3.0
    // s, its keepalive would sit at the upper limit of 360 s, so any other value shows it did not.
    auto from_b = build_rtt_packet(n.b.core.links.at(id), 3.0, secure_random);
    if (from_b) {
      n.mesh.absorb(n.a, receive_frame(n.a.core, 1, from_b.value()));
      EXPECT_NE(n.a.core.links.at(id).keepalive_s, 360u);
    }
    EXPECT_EQ(log.count({"established"}), 0u) << log.dump();
  }
}

TEST(LinkKeepalive, OnlyTheResponderAnswersAndOnlyTheRequestByte) {
  Pair n;
  const LinkId id = n.open();
  Link& a = n.a.core.links.at(id);
  Link& b = n.b.core.links.at(id);
  // Builds a keepalive by hand: 0x0C marks a data packet to a link, then come zero hops, the link
  // id, the context 0xFA and `len` copies of `byte`, unencrypted.
  const auto keepalive = [&](std::uint8_t byte, std::size_t len) {
    std::vector<std::uint8_t> f{0x0C, 0x00};
    f.insert(f.end(), id.bytes.begin(), id.bytes.end());
    f.push_back(0xFA);
    f.insert(f.end(), len, byte);
    return f;
  };
  struct Case {
    bool to_responder;
    std::uint8_t byte;
    std::size_t len;
    bool answered;  // the responder sends 0xFE, or the initiator counts it
  };
  // For each side: the byte it reacts to, the byte meant for the other side, and the right byte in
  // a payload of the wrong length.
  for (const Case c :
       {Case{true, 0xFF, 1, true}, Case{true, 0xFE, 1, false}, Case{true, 0xFF, 2, false},
        Case{false, 0xFE, 1, true}, Case{false, 0xFF, 1, false}, Case{false, 0xFE, 2, false}}) {
    MeshNode& to = c.to_responder ? n.b : n.a;
    Link& link = c.to_responder ? b : a;
    // Cleared for each case, so that a refresh left by the case before cannot pass for this one's.
    // The clock then moves a full second, which keeps the expected time different from 0.
    link.last_inbound_s = 0;
    link.has_inbound = false;
    n.mesh.advance(1000, 1000);
    // Read after the clock has moved, so only the hand-made frame lies between this value and the
    // comparison.
    const std::uint64_t acked = a.keepalives_acked;
    const auto out = receive_frame(to.core, 1, keepalive(c.byte, c.len));
    EXPECT_EQ(link.last_inbound_s, n.mesh.now_ms() / 1000) << "refreshed before any check";
    EXPECT_TRUE(link.has_inbound);
    if (c.to_responder) {
      EXPECT_EQ(out.actions.size(), c.answered ? 1u : 0u) << int{c.byte} << "/" << c.len;
      if (c.answered) {
        const auto& f = std::get<SendOnInterface>(out.actions[0]).frame;
        EXPECT_EQ(f.back(), 0xFE);
      }
    } else {
      // The opener counts an answer but sends nothing back, so one request does not start an
      // endless exchange.
      EXPECT_TRUE(out.actions.empty());
      EXPECT_EQ(a.keepalives_acked, acked + (c.answered ? 1 : 0)) << int{c.byte} << "/" << c.len;
    }
  }
  // The counter stays at its maximum; wrapping would show as 0.
  a.keepalives_acked = UINT64_MAX;
  (void)receive_frame(n.a.core, 1, keepalive(0xFE, 1));
  EXPECT_EQ(a.keepalives_acked, UINT64_MAX);
}

// One link is taken through its life: data before the RTT, a broken token, a proved packet, a
// wrong close and the real one. Each stage relies on the state the one before left behind.
TEST(LinkData, NonActiveLinksBadTokensAndThePeersClose) {
  Pair n(kProveAll);
  TraceLog log;
  n.hold_rtt = true;
  const LinkId id = n.open();
  Link& b = n.b.core.links.at(id);
  ASSERT_EQ(b.state, LinkState::Handshake);
  // A has the link key as soon as it holds B's proof, so it can encrypt while B still waits for
  // the RTT.
  auto data = link_encrypt(n.a.core.links.at(id), std::vector<std::uint8_t>{1},
                           PacketContext(ContextKind::None), secure_random)
                  .value();
  // An arbitrary marker that a refresh would overwrite with the clock's time.
  b.last_inbound_s = 77;
  n.mesh.absorb(n.b, receive_frame(n.b.core, 1, data));
  EXPECT_EQ(b.last_inbound_s, 77u) << "not refreshed on a link still in its handshake";
  EXPECT_EQ(log.count({"TRACE bravindle_core::node::link_management: Data packet for non-active "
                       "link, ignoring"}),
            1u);
  n.hold_rtt = false;
  n.mesh.absorb(n.b, receive_frame(n.b.core, 1, n.held_rtt));
  ASSERT_EQ(b.state, LinkState::Active);

  // A token whose HMAC fails refreshes the link's inbound time and gives nothing else.
  auto forged = data;
  // The HMAC ends the token, so changing the last byte breaks it and leaves the ciphertext as it
  // was.
  forged.back() ^= 0x01;
  n.mesh.advance(3000, 1000);
  // Cleared after the clock has moved, so that only the forged frame can set it again.
  b.has_inbound = false;
  const auto out = receive_frame(n.b.core, 1, forged);
  EXPECT_TRUE(out.actions.empty());
  EXPECT_TRUE(out.events.empty());
  EXPECT_TRUE(b.has_inbound);
  EXPECT_EQ(b.last_inbound_s, n.mesh.now_ms() / 1000);
  EXPECT_EQ(log.count({"DEBUG bravindle_core::node::link_management: Plain data packet "
                       "decryption failed"}),
            1u);

  // PROVE_ALL: one 115-byte proof per data packet, ahead of the data event.
  data = link_encrypt(n.a.core.links.at(id), std::vector<std::uint8_t>{2},
                      PacketContext(ContextKind::None), secure_random)
             .value();
  const auto proved = receive_frame(n.b.core, 1, data);
  ASSERT_EQ(proved.actions.size(), 1u);
  const auto& proof = std::get<SendOnInterface>(proved.actions[0]).frame;
  // 19 header bytes, the 32-byte hash of the proved packet and a 64-byte signature: 19 + 32 + 64 =
  // 115.
  EXPECT_EQ(proof.size(), 115u);
  // The low bits 3 make it a proof, and the next two bits, also 3, address it to a link.
  EXPECT_EQ(proof[0], 0x0F);
  EXPECT_TRUE(std::equal(proof.begin() + 19, proof.begin() + 51, full_packet_hash(data).begin()));
  ASSERT_EQ(proved.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<node_event::LinkDataReceived>(proved.events[0]));

  // A close whose plaintext is not the link id leaves the link; the real one ends it once.
  Link& a = n.a.core.links.at(id);
  a.link_id.bytes[0] ^= 0x01;  // the same key over another plaintext
  auto wrong = build_close_packet(a, secure_random).value();
  a.link_id = id;
  // The header was built with the altered id too. Putting the real one back lets B find the link
  // and decrypt, so that the comparison of the plaintext is what fails.
  std::copy(id.bytes.begin(), id.bytes.end(), wrong.begin() + 2);
  n.mesh.absorb(n.b, receive_frame(n.b.core, 1, wrong));
  ASSERT_TRUE(n.b.core.links.contains(id));
  EXPECT_EQ(n.b.core.links.at(id).state, LinkState::Active);
  const auto close = build_close_packet(n.a.core.links.at(id), secure_random).value();
  // This erases B's link, so the reference `b` must not be used from here on.
  n.mesh.absorb(n.b, receive_frame(n.b.core, 1, close));
  EXPECT_FALSE(n.b.core.links.contains(id));
  const auto closed = n.b.all<node_event::LinkClosed>();
  // The events gathered cover the wrong close as well, so a count of 1 also shows that it reported
  // nothing.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::PeerClosed);
  EXPECT_FALSE(closed[0].is_initiator);
  EXPECT_EQ(log.count({"Link <" + to_hex(id.bytes) + "> closed by peer"}), 1u);
}

// connect_link by the path the engine holds: the request's form, whether it was routed, the
// retries and the airtime the link expects.
TEST(ConnectLink, RequestFormRetriesAndAirtimeFollowThePath) {
  // A request takes 86 bytes, or 102 with the 16-byte address of a next hop. The airtime is that
  // of 500 bytes, 4000 bits: 3333 ms at 1200 bit/s. Without an interface record a path of several
  // hops is reckoned at 13333 ms, which is 300 bit/s, and a single hop at 0.
  struct Case {
    const char* name;
    std::optional<std::uint8_t> hops;  // no path entry when absent
    bool next_hop;
    std::optional<std::uint32_t> bitrate;  // an interface record with this bitrate
    std::size_t frame_bytes;
    bool routed;
    std::uint8_t retries;
    std::uint64_t airtime;
  };
  const std::vector<Case> cases{
      {"no path", {}, false, {}, 86, false, 2, 0},
      {"one hop", 1, false, {}, 86, true, 2, 0},
      {"three hops via a next hop", 3, true, {}, 102, true, 3, 13333},
      {"two hops without a next hop", 2, false, {}, 86, true, 2, 13333},
      {"multi-hop on a record of bitrate 0", 3, true, 0, 102, true, 3, 0},
      {"1200 bit/s", 1, false, 1200, 86, true, 2, 3333},
  };
  for (const Case& c : cases) {
    StdNodeCore core;
    TraceLog log;
    const DestinationHash dest{{0x7A, 0x01}};
    core.transport.interface_hw_mtu[4] = 500;
    if (c.hops) {
      PathEntry path;
      path.interface = 4;
      path.hops = *c.hops;
      path.expires = UINT64_MAX;
      if (c.next_hop) path.next_hop = Hash16{0x42};
      core.transport.path_table.insert(dest, path);
    }
    // Indexing creates the record, so it is done only when the case has a bitrate: a record of 0
    // and no record give different airtimes.
    if (c.bitrate) core.transport.announce_airtime[4].bitrate = *c.bitrate;
    const auto id = connect_link(core, dest, valid_ed25519());
    ASSERT_TRUE(id.ok()) << c.name;
    // connect_link only queues the request; this call takes it out of the core.
    const NodeOutput out = on_packet_received(core);
    ASSERT_EQ(out.actions.size(), 1u) << c.name;
    // std::get throws on the other alternative, so this line also checks whether the request was
    // routed or broadcast.
    const auto& frame = c.routed ? std::get<SendOnInterface>(out.actions[0]).frame
                                 : std::get<Broadcast>(out.actions[0]).frame;
    EXPECT_EQ(frame.size(), c.frame_bytes) << c.name;
    const Link& link = core.links.at(id.value());
    // Without a path entry the link counts as one hop.
    EXPECT_EQ(link.hops, c.hops.value_or(1)) << c.name;
    EXPECT_EQ(link.airtime_per_mtu_ms, c.airtime) << c.name;
    EXPECT_EQ(core.link_retry_budget.at(id.value()).retries_left, c.retries) << c.name;
    // The link id is entered as a local destination, since replies are addressed to it.
    EXPECT_TRUE(core.transport.local_destinations.contains(id.value().bytes));
    EXPECT_EQ(log.count({"LINK_REQUEST_TX link=" + to_hex(id.value().bytes),
                         std::string(" routed=") + (c.routed ? "true" : "false"),
                         "attempt=1 retries_left=" + std::to_string(c.retries)}),
              1u)
        << c.name << log.dump();
  }
}

TEST(ConnectLink, CapAndASigningKeyThatIsNoPoint) {
  StdNodeCore core;
  TraceLog log;
  const DestinationHash dest{{0x7B}};
  // A cap of 0 allows no link at all, unlike an unset cap, which sets no limit.
  core.link_cap = 0;
  const auto refused = connect_link(core, dest, valid_ed25519());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, LinkError::Kind::TableFull);
  EXPECT_TRUE(core.links.empty());
  EXPECT_EQ(log.count({"LINK_REFUSED reason=budget links=0 max=0 dest=" + to_hex(dest.bytes)}), 1u);
  ASSERT_EQ(core.node_events.size(), 1u);

  core.link_cap = 1;
  std::array<std::uint8_t, 32> bad{};
  bad.fill(0xFF);
  const auto opened = connect_link(core, dest, bad);
  ASSERT_TRUE(opened.ok()) << "the link is opened without the key";
  // The refusal's event is still queued and comes out here too, so only the actions are counted.
  EXPECT_EQ(on_packet_received(core).actions.size(), 1u) << "and its request sent";
  EXPECT_EQ(log.count({"DEBUG bravindle_core::node::link_management: set_destination_keys failed",
                       "key exchange failed"}),
            1u)
      << log.dump();
  EXPECT_EQ(connect_link(core, dest, valid_ed25519()).error().kind, LinkError::Kind::TableFull)
      << "the cap is reached";
}

TEST(LinkIdentify, TheInitiatorRefusesEvenBeforeItsLinkIsUp) {
  StdNodeCore core;
  TraceLog log;
  const LinkId id = connect_link(core, DestinationHash{{0x7C}}, valid_ed25519()).value();
  ASSERT_EQ(core.links.at(id).state, LinkState::Pending);
  std::vector<std::uint8_t> frame{0x0C, 0x00};
  frame.insert(frame.end(), id.bytes.begin(), id.bytes.end());
  frame.push_back(0xFB);
  // The 80 bytes are filler and no valid token. The log line names the role, so that check comes
  // before any decryption, and before the link's state matters.
  frame.resize(frame.size() + 80, 0x11);
  (void)receive_frame(core, 1, frame);
  EXPECT_EQ(log.count({"DEBUG bravindle_core::node::link_management: LinkIdentify rejected: we "
                       "are initiator"}),
            1u)
      << log.dump();
}

}  // namespace
}  // namespace bravindle::test
