// The node core between two directly wired cores: link requests and their refusals, link data
// and its proofs, keepalives, staleness, receipts, the host's receive budget and the output
// step.

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/tests/test_support.hpp"
#include "transport_fixtures.hpp"
#include "two_nodes.hpp"

namespace bravindle::test {
namespace {

// A link request frame to `d` with the given key and signalling bytes after the two keys.
std::vector<std::uint8_t> request_frame(const DestinationHash& d, const std::string& tail,
                                        const std::array<std::uint8_t, 32>& ed) {
  // The header is 19 bytes: flags, a zero byte, the 16-byte destination hash and a context byte of
  // 0. The first key therefore fills bytes 19 to 50, the Ed25519 key bytes 51 to 82, and the
  // signalling bytes start at 83.
  std::vector<std::uint8_t> f{0x02, 0x00};
  f.insert(f.end(), d.bytes.begin(), d.bytes.end());
  f.push_back(0x00);
  for (int i = 0; i < 32; ++i) f.push_back(static_cast<std::uint8_t>(i + 1));
  f.insert(f.end(), ed.begin(), ed.end());
  const auto t = unhex(tail);
  f.insert(f.end(), t.begin(), t.end());
  return f;
}

// A data packet on a link (header 1) with the given context byte.
bool is_link_frame_with(const std::vector<std::uint8_t>& f, std::uint8_t context) {
  // The mask keeps bits 0 to 3 and bit 6: 0x0C means the low two bits are 0 (data), bits 2 and 3
  // are both set (link) and bit 6 is clear (header 1). The size check guarantees at least one byte
  // after the context at index 18.
  return f.size() > 19 && (f[0] & 0x4F) == 0x0C && f[18] == context;
}

// 6000 * max(hops, 1) + 54000, plus the jitter in per mille: a responder's wait for the RTT.
std::uint64_t establishment_threshold(const Link& link) {
  // A hop count of 0 counts as one hop, so the smallest base is 6000 + 54000 = 60000 ms. A jitter
  // of 100 per mille then adds 60000 * 100 / 1000 = 6000, giving 66000.
  const std::uint64_t base = 6000 * std::max<std::uint64_t>(link.hops, 1) + 54000;
  return base + base * link.establishment_jitter / 1000;
}

// Feeds one hand-made request per row straight into B's receive path, then checks either the
// negotiated link or the logged refusal. Every row gets its own pair of nodes, so one link in B's
// table can only come from that row's request.
TEST(NodeCoreLinkRequest, NegotiatesMtuAndDropsMalformedRequests) {
  struct Case {
    std::optional<std::uint32_t> iface_mtu;
    std::string tail;  // signalling bytes in hex
    std::optional<std::uint32_t> mtu;
    std::string error;
  };
  // The last two signalling bytes carry the MTU: 0x012c is 300, 0x2000 is 8192 and 0x01f4 is 500.
  // With an 80-byte interface, a signalled 500 is cut to 80 and refused, while a request without
  // signalling still gets 500. A first byte of 0x40 instead of 0x20 selects a mode that is
  // refused.
  const std::vector<Case> cases{
      {1064, "", 500, ""},
      {1064, "0000", 500, ""},
      {1064, "20012c", 500, ""},          // 300 is raised to 500
      {1064, "202000", 1064, ""},         // 8192 is cut to the interface
      {std::nullopt, "202000", 500, ""},  // no interface MTU: 500
      {80, "2001f4", std::nullopt, "link MTU 80 is below the floor of 84"},
      {80, "", 500, ""},
      {1064, "4001f4", std::nullopt, "unsupported link encryption mode"},
  };
  for (const Case& c : cases) {
    TwoNodes n;
    TraceLog log;
    // The frames arrive on interface 1, so the MTU has to be entered under that index to have an
    // effect.
    if (c.iface_mtu) n.b.core.transport.interface_hw_mtu[1] = *c.iface_mtu;
    const auto frame = request_frame(n.dest, c.tail, valid_ed25519());
    n.mesh.absorb(n.b, receive_frame(n.b.core, 1, frame));
    const std::string label = c.tail + "/" + std::to_string(c.iface_mtu.value_or(0));
    if (c.mtu) {
      ASSERT_EQ(n.b.core.links.size(), 1u) << label;
      const Link& link = n.b.core.links.begin()->second;
      EXPECT_EQ(link.mtu, *c.mtu) << label;
      // An accepted request leaves the responder in Handshake and PendingIncoming; it does not
      // become Active from the request alone.
      EXPECT_EQ(link.state, LinkState::Handshake) << label;
      EXPECT_EQ(link.phase.kind, LinkPhase::Kind::PendingIncoming) << label;
      EXPECT_EQ(link.attached_interface, 1u) << label;
    } else {
      EXPECT_TRUE(n.b.core.links.empty()) << label;
      // A refusal has to be logged exactly once and with its reason, so a row cannot pass because
      // the request was dropped for some other cause.
      EXPECT_EQ(log.count({"Dropped link request", c.error}), 1u) << label << log.dump();
    }
  }
  // A key that is no curve point.
  TwoNodes n;
  std::array<std::uint8_t, 32> bad{};
  bad.fill(0xFF);
  n.mesh.absorb(n.b, receive_frame(n.b.core, 1, request_frame(n.dest, "", bad)));
  EXPECT_TRUE(n.b.core.links.empty());
}

// Works on the results of receive_frame directly and never hands them to the mesh, so A takes no
// part and each call's actions and events can be counted on their own.
TEST(NodeCoreLinkRequest, DuplicateRequestGetsTheSameProofAndTheBudgetRefusesNewOnes) {
  TwoNodes n;
  n.b.core.link_cap = 1;
  const auto frame = request_frame(n.dest, "", valid_ed25519());
  auto first = receive_frame(n.b.core, 1, frame);
  ASSERT_EQ(first.actions.size(), 1u);
  // This reference points into `first`, which must stay alive and unchanged until the comparison
  // with the second proof below.
  const auto& proof = std::get<SendOnInterface>(first.actions[0]);
  EXPECT_EQ(proof.frame.size(), kLinkProofPacketBytes);
  EXPECT_EQ(proof.interface, 1u);
  const auto again = receive_frame(n.b.core, 1, frame);
  ASSERT_EQ(again.actions.size(), 1u) << "a duplicate is answered even with the budget full";
  EXPECT_EQ(std::get<SendOnInterface>(again.actions[0]).frame, proof.frame);

  auto other = frame;
  // Byte 20 is the second byte of the first key, which starts at byte 19. The destination and the
  // Ed25519 key stay valid, so only the full budget can cause the refusal.
  other[20] ^= 0x01;  // another initiator key, another link id
  const auto refused = receive_frame(n.b.core, 1, other);
  EXPECT_TRUE(refused.actions.empty());
  ASSERT_EQ(refused.events.size(), 1u);
  const auto& r = std::get<node_event::LinkRefused>(refused.events[0]);
  // The event reports the links held at the moment of refusal next to the cap; the refused request
  // is not counted among them.
  EXPECT_EQ(r.links, 1u);
  EXPECT_EQ(r.max, 1u);
  EXPECT_EQ(n.b.core.links.size(), 1u);

  // Unknown destinations and destinations that refuse links give no link.
  n.b.core.link_cap.reset();
  // The cap was lifted just above; with it still at 1, the full table alone would explain why no
  // link appears. The frame is the one refused before, so its link id is still unknown to B.
  n.b.core.destinations.at(n.dest).accepts_links = false;
  EXPECT_TRUE(receive_frame(n.b.core, 1, other).actions.empty());
  EXPECT_EQ(n.b.core.links.size(), 1u);
}

// Runs the same exchange once per strategy. The data event has to appear under all three, while
// the application is asked for a proof only under kProveApp.
TEST(NodeCoreLinkData, ProofStrategyDecidesWhatFollowsTheData) {
  for (const std::uint8_t strategy : {kProveNone, kProveApp, kProveAll}) {
    TwoNodes n(strategy);
    const LinkId id = n.open();
    ASSERT_EQ(n.b.core.links.at(id).state, LinkState::Active);
    // Drops the events that opening the link produced, so that the counts below cover the data
    // packet alone.
    n.b.events.clear();
    const auto packet = n.send_data(id, {1, 2, 3});
    const auto data = n.b.all<node_event::LinkDataReceived>();
    ASSERT_EQ(data.size(), 1u) << int{strategy};
    EXPECT_EQ(data[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
    const auto asked = n.b.all<node_event::LinkProofRequested>();
    EXPECT_EQ(asked.size(), strategy == kProveApp ? 1u : 0u);
    // The event names the packet by the hash of the frame as sent, so the application can tell
    // which packet it is asked to prove.
    if (!asked.empty()) EXPECT_EQ(asked[0].packet_hash, full_packet_hash(packet));
    if (strategy == kProveApp) {
      // The request for a proof has to come before the data event. Both events are known to exist
      // here, so comparing their distances from the start of the list compares their order.
      EXPECT_LT(std::find_if(n.b.events.begin(), n.b.events.end(),
                             [](const NodeEvent& e) {
                               return std::holds_alternative<node_event::LinkProofRequested>(e);
                             }) -
                    n.b.events.begin(),
                std::find_if(n.b.events.begin(), n.b.events.end(), [](const NodeEvent& e) {
                  return std::holds_alternative<node_event::LinkDataReceived>(e);
                }) - n.b.events.begin());
    }
  }
}

// Sets up two receipts by hand with the same deadline and sends only one of the packets. The proof
// from B, which proves everything, must remove the first receipt, and the clock must end the
// second.
TEST(NodeCoreLinkData, PlainReceiptIsConfirmedByTheProofOrFailsAtItsDeadline) {
  TwoNodes n(kProveAll);
  const LinkId id = n.open();
  // A receipt for a packet that gets proved, and one for a packet that is lost.
  auto proved = link_encrypt(n.a.core.links.at(id), std::vector<std::uint8_t>{7},
                             PacketContext(ContextKind::None), secure_random)
                    .value();
  // This packet is encrypted but never sent, so no proof for it can come back.
  auto lost = link_encrypt(n.a.core.links.at(id), std::vector<std::uint8_t>{8},
                           PacketContext(ContextKind::None), secure_random)
                  .value();
  for (const auto* p : {&proved, &lost}) {
    LinkReceipt r;
    r.packet_hash = full_packet_hash(*p);
    // The truncated hash is the first 16 bytes of the full packet hash; both have to describe the
    // same packet.
    std::copy_n(r.packet_hash.begin(), 16, r.truncated_hash.begin());
    r.link_id = id;
    r.deadline_ms = n.mesh.now_ms() + 1000;
    n.a.core.link_receipts.push_back(r);
  }
  // Sending only prepares the frame in A's core. The output step on the next line hands it to the
  // mesh, and the pump carries it to B and brings the proof back.
  send_link_packet(n.a.core, id, proved);
  n.mesh.absorb(n.a, on_packet_received(n.a.core));
  n.mesh.pump();
  const auto confirmed = n.a.all<node_event::LinkDeliveryConfirmed>();
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0].packet_hash, full_packet_hash(proved));
  ASSERT_EQ(n.a.core.link_receipts.size(), 1u);
  // No time has passed since the receipts were made, so the clock now stands 1 ms before their
  // deadline. The next step lands exactly on it, and a receipt fails at its deadline, not one tick
  // later.
  n.mesh.advance(999, 999);
  EXPECT_TRUE(n.a.all<node_event::LinkDeliveryFailed>().empty()) << "due 1 ms later";
  n.mesh.advance(1, 1);
  const auto failed = n.a.all<node_event::LinkDeliveryFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].packet_hash, full_packet_hash(lost));
  EXPECT_TRUE(n.a.core.link_receipts.empty());
}

// Takes one link through its whole life: keepalives in both directions, silence until stale,
// recovery by ordinary traffic, and a second silence that ends it. The phases build on each
// other's clock and link state, so their order matters.
TEST(NodeCoreLiveness, KeepalivesStalenessRecoveryAndClosing) {
  TwoNodes n;
  const LinkId id = n.open();
  // This reference is valid only while A still holds the link. The last phase erases the link, so
  // nothing after that may read through it.
  const Link& a = n.a.core.links.at(id);
  ASSERT_EQ(a.keepalive_s, 5u) << "no measurable RTT on the test clock";
  ASSERT_EQ(n.b.core.links.at(id).keepalive_s, 102u) << "the responder works with the 0.5 s report";

  // The initiator's keepalives are answered and counted.
  n.mesh.advance(5000, 1000);
  // Five seconds is exactly one keepalive interval of the initiator, hence one keepalive sent and
  // one answer counted.
  EXPECT_EQ(a.keepalives_sent, 1u);
  EXPECT_EQ(a.keepalives_acked, 1u);

  // B falls silent: A marks the link stale after 10 s, recovers on traffic, then closes it.
  n.mesh.drop = [&](const InFlight& f) { return f.from == &n.b; };
  // Twelve seconds are enough to pass the 10 s stale limit but must not reach the closing, because
  // the recovery below needs the link to exist.
  n.mesh.advance(12000, 1000);
  ASSERT_EQ(n.a.all<node_event::LinkStale>().size(), 1u);
  EXPECT_EQ(n.a.core.links.at(id).state, LinkState::Stale);
  n.mesh.drop = nullptr;
  auto& b_link = n.b.core.links.at(id);
  // A plain data packet is used instead of a keepalive answer, which shows that ordinary link
  // traffic brings a stale link back to Active.
  auto ping = link_encrypt(b_link, std::vector<std::uint8_t>{1}, PacketContext(ContextKind::None),
                           secure_random)
                  .value();
  send_link_packet(n.b.core, id, ping);
  n.mesh.absorb(n.b, on_packet_received(n.b.core));
  n.mesh.pump();
  ASSERT_EQ(n.a.all<node_event::LinkRecovered>().size(), 1u);
  EXPECT_EQ(n.a.core.links.at(id).state, LinkState::Active);

  n.mesh.drop = [&](const InFlight& f) { return f.from == &n.b; };
  // The silence starts over after the recovery, so these 20 s have to cover the 10 s until stale
  // and the further wait until the link is closed.
  n.mesh.advance(20000, 1000);
  const auto closed = n.a.all<node_event::LinkClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::Stale);
  EXPECT_TRUE(n.a.core.links.empty());
  // The close packet travels from A to B, the direction that is not cut, so B ends the link with
  // PeerClosed while A itself records Stale.
  const auto b_closed = n.b.all<node_event::LinkClosed>();
  ASSERT_EQ(b_closed.size(), 1u) << "the close packet reaches the silent peer";
  EXPECT_EQ(b_closed[0].reason, LinkCloseReason::PeerClosed);
}

TEST(NodeCoreLinkProof, ForgedProofClosesTheLinkOnce) {
  TwoNodes n;
  // The drop hook serves to alter a frame here: it returns false in every case, so the link proof
  // still arrives at A, but with one bit flipped. Frames of another size or for B pass unchanged.
  n.mesh.drop = [&](const InFlight& f) {
    if (f.to != &n.a || f.bytes.size() != kLinkProofPacketBytes) return false;
    auto& bytes = const_cast<std::vector<std::uint8_t>&>(f.bytes);
    bytes[30] ^= 0x01;  // inside the signature
    return false;
  };
  // The link is already gone from A when this returns. The id is still needed to check that the
  // close event names the right link.
  const LinkId id = n.open();
  const auto closed = n.a.all<node_event::LinkClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].link_id, id);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::InvalidProof);
  EXPECT_TRUE(closed[0].is_initiator);
  EXPECT_TRUE(n.a.core.links.empty());
  EXPECT_TRUE(n.a.all<node_event::LinkEstablished>().empty());
}

// Builds three channel packets on A's side and hands them to B in a chosen order, bypassing the
// mesh. The budget limits how many messages B may pass to its host, and held messages must come
// out later, in sequence and without repeats.
TEST(NodeCoreChannel, HostBudgetHoldsMessagesBackUntilThereIsRoom) {
  TwoNodes n;
  const LinkId id = n.open();
  Link& a = n.a.core.links.at(id);
  a.channel = channel_new(100);  // window 16
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint8_t i = 0; i < 3; ++i) {
    // Each call takes the next sequence number, so packets[i] carries sequence i and the single
    // payload byte i.
    auto env = channel_send(*a.channel, 0, std::vector<std::uint8_t>{i}, 431, 0, 100).value();
    packets.push_back(
        link_encrypt(a, env, PacketContext(ContextKind::Channel), secure_random).value());
  }
  const auto deliver = [&](const std::vector<std::uint8_t>& p) {
    n.mesh.absorb(n.b, receive_frame(n.b.core, 1, p));
  };
  n.b.core.host_sink_budget = 0;
  // The refusal must leave no trace of the packet: the same bytes are delivered again below and
  // have to be accepted as sequence 0.
  deliver(packets[0]);
  EXPECT_TRUE(n.b.all<node_event::MessageReceived>().empty()) << "refused before decryption";
  n.b.core.host_sink_budget = 1;
  // Sequences 2 and 1 arrive while 0 is missing, so they produce no event and use up none of the
  // budget.
  deliver(packets[2]);  // buffered
  deliver(packets[1]);  // buffered
  // Sequence 0 makes all three deliverable, but a budget of 1 lets out only this one and falls to
  // 0. Sequences 1 and 2 stay buffered.
  deliver(packets[0]);  // in order: only this one fits
  ASSERT_EQ(n.b.all<node_event::MessageReceived>().size(), 1u);
  EXPECT_EQ(n.b.core.host_sink_budget, 0u);
  // An empty budget means no limit, unlike a budget of 0, which refuses everything.
  n.b.core.host_sink_budget.reset();
  // This repeat of sequence 0 is what sets the buffered messages free. The total is then 1 + 2 = 3
  // events; a fourth would mean that sequence 0 was delivered twice.
  deliver(packets[0]);  // already delivered: proved again, no second event
  const auto got = n.b.all<node_event::MessageReceived>();
  ASSERT_EQ(got.size(), 3u) << "the buffered successors follow once the budget allows";
  for (std::uint16_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].sequence, i);
}

TEST(NodeCoreOutput, LocalDeliveryAndUnknownContexts) {
  TwoNodes n;
  Destination plain = Destination::create(std::nullopt, Direction::In, DestinationType::Plain,
                                          "fenra", std::vector<std::string>{"plain"})
                          .value();
  // The hash is copied first because the destination is moved into the core on the next line.
  const DestinationHash p = plain.hash;
  register_destination(n.b.core, std::move(plain));
  const std::string dh = to_hex(p.bytes);
  const auto out = receive_frame(n.b.core, 1, frame("08", "00", "", dh, "00", "c0ffee"));
  ASSERT_EQ(out.events.size(), 1u);
  const auto& got = std::get<node_event::PacketReceived>(out.events[0]);
  EXPECT_EQ(got.destination, p);
  EXPECT_EQ(got.data, unhex("c0ffee"));
  EXPECT_EQ(got.interface_index, 1u);

  // The frame differs from the one before only in its context byte, 0x0f instead of 0x00, so the
  // context alone causes the drop.
  const auto unknown = receive_frame(n.b.core, 1, frame("08", "00", "", dh, "0f", "c0ffee"));
  EXPECT_TRUE(unknown.events.empty());
  EXPECT_EQ(drops(n.b.core.transport, DropReason::UnknownContext), 1u);

  // A frame the engine refuses (18 bytes do not parse) is logged by the receive path with the
  // interface as the engine shows it, and nothing leaves.
  n.b.core.transport.interface_names[1] = "wire-b";
  // A header takes 19 bytes (2 + 16 + 1), so 18 is one byte too short.
  const std::vector<std::uint8_t> stub(18, 0x00);
  TraceLog log;
  // Interface 1 was given a name and 7 was not, so the log shows "wire-b" for one and the fallback
  // "iface:7" for the other.
  for (const InterfaceId iface : {InterfaceId{1}, InterfaceId{7}}) {
    const auto refused = receive_frame(n.b.core, iface, stub);
    EXPECT_TRUE(refused.events.empty());
    EXPECT_TRUE(refused.actions.empty());
  }
  EXPECT_EQ(log.count({"TRACE bravindle_core::node: Failed to process incoming packet on wire-b: "
                       "packet error: packet too short"}),
            1u)
      << log.dump();
  EXPECT_EQ(log.count({"TRACE bravindle_core::node: Failed to process incoming packet on iface:7: "
                       "packet error: packet too short"}),
            1u)
      << log.dump();
}

}  // namespace
}  // namespace bravindle::test

namespace bravindle::test {
namespace {

// A asks for a destination that B owns. B reports the request at once but holds its answer back,
// so A learns the path, and the identity with it, only after the clock has moved.
TEST(NodeCoreOutput, PathRequestForALocalDestinationIsAnsweredWithAFreshAnnounce) {
  TwoNodes n;
  ASSERT_TRUE(request_path(n.a.driver, n.dest.bytes).ok());
  n.mesh.pump();
  ASSERT_EQ(n.b.all<node_event::PathRequestReceived>().size(), 1u);
  EXPECT_FALSE(n.a.core.transport.path_table.contains(n.dest)) << "the answer waits 400 ms";
  // 500 ms takes the clock past the 400 ms wait and leaves time for the announce to reach A.
  n.mesh.advance(500);
  const PathEntry* path = n.a.core.transport.path_table.get(n.dest);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 1);
  ASSERT_EQ(n.a.all<node_event::AnnounceReceived>().size(), 1u);
  EXPECT_TRUE(n.a.all<node_event::AnnounceReceived>()[0].announce.is_path_response);
  EXPECT_TRUE(n.a.core.known_identities.contains(n.dest));
}

}  // namespace
}  // namespace bravindle::test

namespace bravindle::test {
namespace {

TEST(NodeCoreTick, RttReportIsResentUntilSixSendingsWhileThePeerStaysSilent) {
  TwoNodes n;
  n.a.core.keepalive_override = 1000;  // keeps staleness out of the way
  std::vector<std::uint64_t> rtt_sent_at;
  // A's RTT reports are recorded and let through. Once the first is seen, everything from B is
  // dropped except frames of the link proof's size, so A can establish the link but never gets its
  // report confirmed.
  n.mesh.drop = [&](const InFlight& f) {
    if (f.from == &n.a && is_link_frame_with(f.bytes, 0xFE)) rtt_sent_at.push_back(n.mesh.now_ms());
    return f.from == &n.b && rtt_sent_at.size() >= 1 && f.bytes.size() != kLinkProofPacketBytes;
  };
  const LinkId id = n.open();
  // Six sendings 10 s apart span 50 s. The remaining 40 s show that no seventh follows.
  n.mesh.advance(90'000, 1000);
  ASSERT_EQ(rtt_sent_at.size(), 6u);
  for (std::size_t i = 1; i < rtt_sent_at.size(); ++i) {
    EXPECT_EQ(rtt_sent_at[i] - rtt_sent_at[i - 1], 10'000u) << i;
  }
  EXPECT_EQ(n.a.core.links.at(id).rtt_attempts, 6);
  EXPECT_FALSE(n.a.core.links.at(id).rtt_confirmed);
}

// B answers the request but never gets the RTT report, so its link stays in PendingIncoming until
// the establishment wait runs out.
TEST(NodeCoreTick, ResponderWhoseRttNeverArrivesGivesTheLinkUp) {
  TwoNodes n;
  n.mesh.drop = [&](const InFlight& f) {
    return f.from == &n.a && is_link_frame_with(f.bytes, 0xFE);
  };
  const LinkId id = n.open();
  ASSERT_EQ(n.b.core.links.at(id).phase.kind, LinkPhase::Kind::PendingIncoming);
  // Computed while the link still exists, since its hops and jitter are gone once B gives it up.
  const std::uint64_t threshold = establishment_threshold(n.b.core.links.at(id));
  n.mesh.advance(threshold, 1000);
  EXPECT_TRUE(n.b.all<node_event::LinkClosed>().empty()) << "not before the threshold";
  n.mesh.advance(2000, 1000);
  const auto closed = n.b.all<node_event::LinkClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::Timeout);
  EXPECT_FALSE(closed[0].is_initiator);
  EXPECT_TRUE(n.b.core.links.empty());
  // The link id is also entered among the transport's local destinations and has to be removed
  // together with the link.
  EXPECT_FALSE(n.b.core.transport.local_destinations.contains(id.bytes));
}

}  // namespace
}  // namespace bravindle::test

namespace bravindle::test {
namespace {

TEST(NodeCoreOutput, NextDeadlineIsTheEarliestLinkTimer) {
  TwoNodes n;
  EXPECT_FALSE(on_packet_received(n.a.core).next_deadline_ms.has_value()) << "nothing pending";
  n.mesh.drop = [](const InFlight&) { return true; };
  const LinkId id = connect_link(n.a.core, n.dest, n.key).value();
  const Link& pending = n.a.core.links.at(id);
  // No path: one hop, no airtime allowance; T = 6000 + 6000 plus the jitter.
  const std::uint64_t t = 12000 + 12000 * pending.establishment_jitter / 1000;
  // The clock still stands at 0, so the deadline equals the duration. With a jitter of 50 per
  // mille it would be 12000 + 600 = 12600.
  EXPECT_EQ(on_packet_received(n.a.core).next_deadline_ms, t);

  TwoNodes m;
  const LinkId up = m.open();
  // The initiator's first keepalive (5 s after establishment) comes before staleness (10 s).
  EXPECT_EQ(on_packet_received(m.a.core).next_deadline_ms, 5000u);
  m.a.core.links.at(up).channel = channel_new(500);
  // The one-second look comes before the keepalive due at 5000, so it takes over as the earliest
  // timer.
  EXPECT_EQ(on_packet_received(m.a.core).next_deadline_ms, m.mesh.now_ms() + 1000)
      << "a link with a channel is looked at every second";
}

}  // namespace
}  // namespace bravindle::test

namespace bravindle::test {
namespace {

// Uses a bare core without a peer and puts resource events straight into its queue; the output
// step then has to draw the consequences for the request. The foreign link goes first because its
// failure must leave the request pending.
TEST(NodeCoreOutput, FailedResourceEndsTheRequestItCarriedOnItsOwnLinkOnly) {
  StdNodeCore core;
  const LinkId link{{1}}, other{{2}};
  const Hash16 request{{7}};
  const Hash32 resource{{9}};
  for (const LinkId& on : {other, link}) {
    // Both entries are written anew in each round, so the second round does not depend on what the
    // first left behind.
    core.pending_requests[request] = PendingRequest{link, std::nullopt};
    core.outgoing_request_resources[resource] = request;
    // The failure names the same resource hash in both rounds; only the link differs, so the hash
    // alone must not be enough to end the request.
    core.node_events.emplace_back(
        node_event::ResourceFailed{on, resource, ResourceError{}, /*is_sender=*/true});
    const auto out = on_packet_received(core);
    std::size_t timed_out = 0;
    for (const auto& e : out.events) {
      if (const auto* t = std::get_if<node_event::RequestTimedOut>(&e)) {
        ++timed_out;
        EXPECT_EQ(t->link_id, link);
        EXPECT_EQ(t->request_id, request);
      }
    }
    if (on == other) {
      EXPECT_EQ(timed_out, 0u);
      EXPECT_TRUE(core.pending_requests.contains(request));
    } else {
      EXPECT_EQ(timed_out, 1u);
      EXPECT_FALSE(core.pending_requests.contains(request));
      EXPECT_FALSE(core.outgoing_request_resources.contains(resource));
    }
  }
  // A completed response resource stamps the request instead.
  core.pending_requests[request] = PendingRequest{link, std::nullopt};
  core.incoming_request_resources[resource] = request;
  core.node_events.emplace_back(node_event::ResourceCompleted{link, resource, {}, {}, 1, 1, false});
  (void)on_packet_received(core);
  // The request stays in the table after the response has arrived, and its timeout is now measured
  // from the stamped time.
  EXPECT_TRUE(core.pending_requests.at(request).timeout_from_ms.has_value());
}

}  // namespace
}  // namespace bravindle::test
