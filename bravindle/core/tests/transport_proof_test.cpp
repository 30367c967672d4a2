// Proofs: receipts, local delivery, the link table with its frozen hop counts and signature
// check, the reverse table; and proof generation, checked with an independent verifier.

#include <gtest/gtest.h>

#include "bravindle/core/link.hpp"
#include "bravindle/core/transport.hpp"
#include "crypto/tests/test_support.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;
using fenra::crypto::test::bytes_member;
using fenra::crypto::test::load_vectors;
using fenra::crypto::test::member;

// 128 hex digits make 64 bytes, the length of an Ed25519 signature. No key made it, so it fits
// only cases where the engine checks no signature.
const std::string kSig = std::string(128, '5');

// A proof is matched to a receipt by its data length: 64 bytes are looked up by destination hash,
// 96 bytes by the start of the data. A match raises an event and leaves the receipt in place.
TEST(TransportProof, ReceiptsMatchByFormAndStay) {
  TransportEngine e(settings(true));
  Hash32 sent{};
  sent.fill(0x42);
  const Hash16 key = truncated_hash(sent);
  // The key is the truncated hash, but the receipt keeps the full one. The engine needs it to turn
  // a 64-byte proof into the explicit 32 + 64 bytes expected below.
  e.receipts.insert(key, Receipt{sent, dest(kOtherId)});
  const std::string key_hex = hex(key);
  // Implicit: 64 bytes to the truncated hash; the event carries the explicit form.
  ASSERT_TRUE(feed(e, 1, frame("03", "00", "", key_hex, "00", kSig)).ok());
  ASSERT_EQ(e.event_queue.size(), 1u);
  const auto& implicit = std::get<ReceiptProof>(e.event_queue[0]);
  EXPECT_EQ(hex(implicit.proof), hex(sent) + kSig);
  EXPECT_EQ(implicit.destination_hash, dest(kOtherId));
  // Explicit: the first 16 data bytes name the receipt, whatever the rest and the destination.
  const std::string body = key_hex + std::string(32, '0') + kSig;
  ASSERT_TRUE(feed(e, 1, frame("03", "00", "", kDest, "00", body)).ok());
  ASSERT_EQ(e.event_queue.size(), 2u);
  // The 96 bytes come up exactly as received, zero filler included, so the engine does not put the
  // receipt's full hash in their place.
  EXPECT_EQ(hex(std::get<ReceiptProof>(e.event_queue[1]).proof), body);
  EXPECT_TRUE(e.receipts.contains(key));
  // 95 and 97 bytes never match.
  for (const std::size_t n : {95u, 97u}) {
    TransportEngine f(settings(true));
    f.receipts.insert(key, Receipt{sent, dest(kOtherId)});
    // For n = 95 this adds 2 * 79 = 158 digits, that is 79 bytes after the 16 of the key.
    // Destination and data both name the receipt, so only the length can prevent a match.
    const std::string data = key_hex + std::string(2 * (n - 16), '1');
    ASSERT_TRUE(feed(f, 1, frame("03", "00", "", key_hex, "00", data)).ok());
    EXPECT_TRUE(f.event_queue.empty()) << n;
  }
}

TEST(TransportProof, ReverseTableCarriesAProofBackOnlyFromWhereThePacketLeft) {
  const auto proof = frame("03", "00", "", kDest, "00", kSig);
  {
    TransportEngine e(settings(true));
    // The entry's last two numbers are the interface to send the proof back on (2) and the one it
    // has to arrive on (3).
    e.reverse_table.insert(h16(kDest), ReverseEntry{0, 2, 3});
    ASSERT_TRUE(feed(e, 3, proof).ok());
    // An entry carries one proof back and is then gone; a second copy would find nothing here.
    EXPECT_EQ(e.reverse_table.size(), 0u);
    ASSERT_EQ(e.action_queue.size(), 1u);
    const auto& sent = std::get<SendOnInterface>(e.action_queue[0]);
    EXPECT_EQ(sent.interface, 2u);
    // Only the hop byte changes on the way through, from 00 to 01, because the engine counts the
    // hop on arrival.
    EXPECT_EQ(hex(sent.frame), hex(frame("03", "01", "", kDest, "00", kSig)));
  }
  {  // Arriving elsewhere: the entry is spent, nothing is sent; a LINK proof goes up instead.
    TransportEngine e(settings(true));
    e.reverse_table.insert(h16(kDest), ReverseEntry{0, 2, 3});
    // Flag byte 0f differs from 03 only in the bits that mark the destination as LINK. That makes
    // the unmatched proof go up to the local side, where a SINGLE one ends silently.
    ASSERT_TRUE(feed(e, 4, frame("0f", "00", "", kDest, "00", kSig)).ok());
    EXPECT_EQ(e.reverse_table.size(), 0u);
    EXPECT_TRUE(e.action_queue.empty());
    ASSERT_EQ(e.event_queue.size(), 1u);
    EXPECT_FALSE(std::get<DeliverLocal>(e.event_queue[0]).packet_hash.has_value());
  }
  {  // A SINGLE proof matching nothing is consumed silently.
    TransportEngine e(settings(true));
    ASSERT_TRUE(feed(e, 1, proof).ok());
    EXPECT_TRUE(e.event_queue.empty() && e.action_queue.empty());
    // An unmatched proof is not counted as a drop, so the drop counters cannot be used to find
    // such proofs.
    EXPECT_EQ(e.drops_total, 0u);
  }
}

// A link-request proof made by the link's destination, from the committed handshake vectors
// (signed with python3-nacl).
TEST(TransportProof, LinkRequestProofIsValidatedAndForwarded) {
  const auto doc = load_vectors("mesh.json");
  const auto& link = member(doc, "link");
  const auto request = bytes_member(link, "request");
  const auto proof_frame = bytes_member(link, "proof");
  const Identity dest_identity =
      Identity::from_private_key(bytes_member(link, "destination_private_key")).value();
  // The relay's table is keyed by this id, and the proof frame is addressed to it. Checking it
  // against the vector first keeps a wrong id from showing up later as a puzzling forwarding
  // failure.
  const LinkId id = link_id_from_packet(request);
  ASSERT_EQ(hex(id.bytes), hex(bytes_member(link, "link_id")));

  // Builds a fresh relay for each case, because a proof that passes changes the link entry. Only
  // the cached signing key varies: the right one, an unusable one or none.
  const auto relay_with = [&](std::optional<std::array<std::uint8_t, 32>> key) {
    TransportEngine e(settings(true));
    drive_clock(e, 500);
    LinkEntry entry;
    entry.destination_hash = unpack_packet(request).value().destination_hash;
    entry.next_hop_interface = 1;   // toward the destination
    entry.receiving_interface = 2;  // toward the initiator
    entry.remaining_hops = 1;
    entry.hops = 1;
    entry.destination_signing_key = key;
    insert_link_entry(e, id, entry);
    return e;
  };
  {
    TransportEngine e = relay_with(dest_identity.ed25519_public());
    ASSERT_TRUE(feed(e, 1, proof_frame).ok());  // hop byte 0 arrives as 1 = remaining
    ASSERT_EQ(e.action_queue.size(), 1u);
    EXPECT_EQ(std::get<SendOnInterface>(e.action_queue[0]).interface, 2u);
    EXPECT_TRUE(e.link_table.get(id)->validated);
    // Validation also moves the entry's timestamp to the engine's clock, which relay_with set to
    // 500.
    EXPECT_EQ(e.link_table.get(id)->timestamp, 500u);
    EXPECT_FALSE(is_known_packet(e, full_packet_hash(proof_frame)));
  }
  {  // A tampered signature is dropped as lrproof-invalid.
    TransportEngine e = relay_with(dest_identity.ed25519_public());
    auto forged = proof_frame;
    // Skips the 19 header bytes and flips one bit in byte 10 of the signature. The size stays
    // valid, so the proof gets as far as the signature check.
    forged[19 + 10] ^= 0x01;
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, forged).ok());
    EXPECT_EQ(drops(e, DropReason::LrproofInvalid), 1u);
    EXPECT_EQ(log.count({"Dropped LRPROOF, signature verification failed"}), 1u);
    EXPECT_FALSE(e.link_table.get(id)->validated);
    EXPECT_TRUE(e.action_queue.empty());
  }
  {  // No cached key: forwarded unvalidated, entry marked validated.
    TransportEngine e = relay_with(std::nullopt);
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, proof_frame).ok());
    EXPECT_EQ(e.action_queue.size(), 1u);
    EXPECT_TRUE(e.link_table.get(id)->validated);
    EXPECT_EQ(log.count({"forwarding LRPROOF without signature validation"}), 1u);
  }
  // 99 data bytes are 64 of signature, 32 of X25519 key and 3 signal bytes. The form without
  // signal bytes has 96, so the lengths below lie just around the two valid ones.
  ASSERT_EQ(proof_frame.size(), 19u + 99u);
  for (const std::size_t len : {95u, 97u, 100u}) {  // malformed sizes, once the direction passed
    TransportEngine e = relay_with(dest_identity.ed25519_public());
    auto odd = proof_frame;
    // Cuts the proof to 95 or 97 bytes, or pads it with one zero to 100. The header is untouched,
    // so the hop count still equals remaining_hops and the size check is reached.
    odd.resize(19 + len, 0);
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, odd).ok());
    EXPECT_EQ(drops(e, DropReason::LrproofInvalid), 1u) << len;
    EXPECT_EQ(log.count({"Dropped LRPROOF, malformed proof size", "len=" + std::to_string(len)}),
              1u)
        << log.dump();
    EXPECT_FALSE(e.link_table.get(id)->validated);
  }
  {  // 99 bytes with other signal bytes: the signature covers link id, X25519 key, signing key and
     // the 3 signal bytes.
    const auto signing_key = dest_identity.ed25519_public();
    // The X25519 key follows the 64-byte signature, so it takes data bytes 64 to 95.
    std::vector<std::uint8_t> data(proof_frame.begin() + 19 + 64, proof_frame.begin() + 19 + 96);
    const std::vector<std::uint8_t> signal{0x20, 0x01, 0xf4};
    std::vector<std::uint8_t> message(id.bytes.begin(), id.bytes.end());
    message.insert(message.end(), data.begin(), data.end());
    // The signing key is part of the signed message but not of the frame. The relay has to add it
    // from its link entry, so the order here must match the engine's: 16 + 32 + 32 + 3 = 83 bytes.
    message.insert(message.end(), signing_key.begin(), signing_key.end());
    message.insert(message.end(), signal.begin(), signal.end());
    ASSERT_EQ(message.size(), 83u);
    const auto sig = dest_identity.sign(message).value();
    // The vector's header is reused, so link id, context and hop byte stay valid and only the
    // proof data is new.
    std::vector<std::uint8_t> f(proof_frame.begin(), proof_frame.begin() + 19);
    f.insert(f.end(), sig.begin(), sig.end());
    f.insert(f.end(), data.begin(), data.end());
    f.insert(f.end(), signal.begin(), signal.end());
    TransportEngine e = relay_with(signing_key);
    ASSERT_TRUE(feed(e, 1, f).ok());
    EXPECT_EQ(e.action_queue.size(), 1u);
    EXPECT_TRUE(e.link_table.get(id)->validated);
    f.back() ^= 0x01;  // the signal bytes are signed
    TransportEngine g = relay_with(signing_key);
    ASSERT_TRUE(feed(g, 1, f).ok());
    EXPECT_EQ(drops(g, DropReason::LrproofInvalid), 1u);
  }
  {  // A cached key that is no Ed25519 point.
    std::array<std::uint8_t, 32> bad{};
    bad[0] = 0x01;
    TransportEngine e = relay_with(bad);
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, proof_frame).ok());
    EXPECT_EQ(drops(e, DropReason::LrproofInvalid), 1u);
    // An unusable key drops the proof; it does not fall back to the unvalidated forwarding used
    // when no key is cached. The drop reason is the same as for a bad signature, so only the log
    // tells them apart.
    EXPECT_EQ(log.count({"Dropped LRPROOF, malformed Ed25519 key"}), 1u) << log.dump();
  }
}

TEST(TransportProof, LinkTableDirectionTable) {
  // Here n becomes the entry's next-hop interface and r its receiving one. When they are equal the
  // interface cannot tell the direction, so the hop count decides. received_hops is the byte on
  // the wire, one less than the count the engine compares. A case with neither out nor drop is
  // passed by without being counted.
  struct Case {
    const char* name;
    InterfaceId n, r, arrived_on;
    std::string received_hops;
    bool lrproof;
    bool rewrite_setting;
    std::optional<InterfaceId> out;
    std::optional<std::uint8_t> sent_hops;
    std::optional<DropReason> drop;
  };
  // With remaining 3 and taken 2, byte 02 arrives as 3 and 01 as 2. On a shared interface a
  // link-request proof must match 3, since it comes from the destination, while other proofs may
  // match either count. Byte 04 arrives as 5 and matches neither, so the setting decides between
  // sending 3 and dropping.
  const std::vector<Case> cases = {
      {"shared: lrproof matches remaining", 7, 7, 7, "02", true, false, 7, 3, std::nullopt},
      {"shared: lrproof with taken count is an echo", 7, 7, 7, "01", true, false, std::nullopt,
       std::nullopt, DropReason::LinkRepeatEcho},
      {"shared: other proof with taken count", 7, 7, 7, "01", false, false, 7, 2, std::nullopt},
      {"shared: another interface", 7, 7, 9, "02", false, false, std::nullopt, std::nullopt,
       DropReason::LinkRepeatEcho},
      {"asymmetric, rewritten", 1, 2, 1, "04", false, true, 2, 3, std::nullopt},
      {"asymmetric, dropped", 1, 2, 1, "04", false, false, std::nullopt, std::nullopt,
       DropReason::LrproofInvalid},
      {"asymmetric link-request proof, rewritten", 1, 2, 1, "04", true, true, 2, 3, std::nullopt},
      {"asymmetric link-request proof, dropped", 1, 2, 1, "04", true, false, std::nullopt,
       std::nullopt, DropReason::LrproofInvalid},
      {"initiator's side, rewritten to the taken count", 1, 2, 2, "03", false, true, 1, 2,
       std::nullopt},
      {"initiator's side", 1, 2, 2, "01", false, false, 1, 2, std::nullopt},
      {"unknown direction", 1, 2, 5, "01", false, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = settings(true);
    s.lrproof_hop_rewrite = c.rewrite_setting;
    TransportEngine e(s);
    LinkEntry entry;
    entry.next_hop_interface = c.n;
    entry.receiving_interface = c.r;
    // The two counts differ on purpose: the hop byte sent then shows which one the engine used.
    entry.remaining_hops = 3;
    entry.hops = 2;
    insert_link_entry(e, LinkId{h16(kDest)}, entry);
    // Link-request proofs without a cached key skip the signature; 96 data bytes.
    const auto f = frame("0f", c.received_hops, "", kDest, c.lrproof ? "ff" : "00",
                         kSig + std::string(64, 'a'));
    TraceLog log;
    ASSERT_TRUE(feed(e, c.arrived_on, f).ok()) << c.name;
    if (c.out) {
      ASSERT_EQ(e.action_queue.size(), 1u) << c.name;
      const auto& sent = std::get<SendOnInterface>(e.action_queue[0]);
      EXPECT_EQ(sent.interface, *c.out) << c.name;
      EXPECT_EQ(sent.frame[1], *c.sent_hops) << c.name;
      // Other link proofs are remembered as known packets once forwarded; link-request proofs are
      // not.
      EXPECT_EQ(is_known_packet(e, full_packet_hash(f)), !c.lrproof) << c.name;
    } else {
      EXPECT_TRUE(e.action_queue.empty()) << c.name;
    }
    EXPECT_EQ(e.drops_total, c.drop ? 1u : 0u) << c.name;
    if (c.drop) {
      EXPECT_EQ(drops(e, *c.drop), 1u) << c.name;
    }
    // The log checks are picked by the exact case name. Renaming a case in the table without
    // changing it here skips its check, and the test still passes.
    if (std::string(c.name) == "initiator's side, rewritten to the taken count") {
      EXPECT_EQ(log.count({"LRPROOF hop asymmetry: rewriting forwarded hops to the frozen count "
                           "(taken hops)",
                           "packet_hops=4 hops=2 remaining_hops=3 dir=received rewritten_to=2"}),
                1u)
          << log.dump();
    }
    if (std::string(c.name) == "asymmetric link-request proof, dropped") {
      // path_hops_now is none because this engine's path table was never filled.
      EXPECT_EQ(log.count({"LRPROOF hop asymmetry: dropping proof, hops match neither frozen "
                           "count (remaining_hops)",
                           "dir=next_hop path_hops_now=none"}),
                1u)
          << log.dump();
    }
    if (std::string(c.name) == "asymmetric, rewritten") {
      EXPECT_EQ(log.count({"LRPROOF hop asymmetry: rewriting forwarded hops to the frozen count "
                           "(remaining_hops)",
                           "dir=next_hop rewritten_to=3 path_hops_now=none path_age_ms=none "
                           "path_next_hop=none path_iface=none"}),
                1u)
          << log.dump();
    }
  }
}

// Local destinations come before the link table; a link table the node may not use is passed
// by for the reverse table and the link fallback.
TEST(TransportProof, LocalDeliveryAndTheTransitConditions) {
  // Hop byte 00 arrives as 1, which equals the entry's remaining_hops. The link table would
  // therefore accept this proof, and each result below depends only on whether the table is
  // consulted.
  const auto lrproof = frame("0f", "00", "", kDest, "ff", kSig + std::string(64, 'a'));
  LinkEntry entry;
  entry.next_hop_interface = 1;
  entry.receiving_interface = 2;
  entry.remaining_hops = 1;
  entry.hops = 1;
  {
    TransportEngine e(settings(true));
    e.local_destinations.insert(h16(kDest));
    insert_link_entry(e, LinkId{h16(kDest)}, entry);
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, lrproof).ok());
    ASSERT_EQ(e.event_queue.size(), 1u);
    EXPECT_FALSE(std::get<DeliverLocal>(e.event_queue[0]).packet_hash.has_value());
    // Local delivery records the proof as known, unlike forwarding a link-request proof through
    // the link table.
    EXPECT_TRUE(is_known_packet(e, full_packet_hash(lrproof)));
    EXPECT_TRUE(e.action_queue.empty());
    EXPECT_EQ(log.count({"Proof for <" + kDest + "> delivered to local destination on iface:1"}),
              1u);
  }
  {
    TransportEngine e(settings(false));
    insert_link_entry(e, LinkId{h16(kDest)}, entry);
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, lrproof).ok());
    EXPECT_EQ(log.count({"LRPROOF for <" + kDest +
                         "> on iface:1: transport=false from_local=false for_local=false"}),
              1u)
        << log.dump();
    EXPECT_TRUE(e.action_queue.empty());
    // With transport off the matching entry is not even marked validated.
    EXPECT_FALSE(e.link_table.get(LinkId{h16(kDest)})->validated);
    ASSERT_EQ(e.event_queue.size(), 1u);  // the link fallback
    EXPECT_TRUE(std::holds_alternative<DeliverLocal>(e.event_queue[0]));
  }
  {
    TransportEngine e(settings(true));
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, lrproof).ok());
    EXPECT_EQ(log.count({"LRPROOF for <" + kDest + "> on iface:1: no link_table entry found"}), 1u);
  }
}

TEST(TransportProof, ProvePacketSignsAnExplicitProof) {
  TransportEngine e(settings());
  const Identity id = identity_of(0x55);
  Hash32 h{};
  // Gives 0, 3, 6 up to 93, all different, so a wrong slice of the hash cannot compare equal by
  // chance.
  for (std::size_t i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(i * 3);
  TraceLog log;
  ASSERT_TRUE(prove_packet(e, h, dest(kDest), id, 6, h16(kOtherId)).ok());
  ASSERT_TRUE(prove_packet(e, h, dest(kDest), id, 6, std::nullopt).ok());
  ASSERT_EQ(e.action_queue.size(), 2u);
  const auto& a = std::get<SendOnInterface>(e.action_queue[0]);
  const auto& b = std::get<SendOnInterface>(e.action_queue[1]);
  // 19 header bytes, the full 32-byte hash and a 64-byte signature make 115.
  ASSERT_EQ(a.frame.size(), 115u);
  EXPECT_EQ(a.frame, b.frame);  // deterministic signatures
  EXPECT_EQ(a.via_peer, h16(kOtherId));
  // The proof is addressed to the first 16 bytes of the proved packet's hash, not to the
  // destination passed in. This is the key under which the receipts above are found.
  EXPECT_EQ(hex(std::span(a.frame).first(19)), "0300" + hex(std::span(h).first(16)) + "00");
  EXPECT_EQ(hex(std::span(a.frame).subspan(19, 32)), hex(h));
  // The signature covers the 32-byte hash alone, without the header.
  EXPECT_TRUE(fenra::crypto::ed25519_verify(id.ed25519_public(), h, std::span(a.frame).last(64)));
  EXPECT_EQ(log.count({"event=PROOF_SEND pkt=" + hex(std::span(h).first(16)) +
                       " iface=iface:6 peer=\"Some(\\\"" + kOtherId + "\\\")\""}),
            1u)
      << log.dump();
  EXPECT_EQ(e.packet_tx_count, 2u);
  // Without a private key: NoPath and nothing queued.
  const Identity public_only = Identity::from_public_key(id.public_key()).value();
  TransportEngine f(settings());
  EXPECT_EQ(prove_packet(f, h, dest(kDest), public_only, 6, std::nullopt).error().kind,
            TransportSendError::Kind::NoPath);
  EXPECT_TRUE(f.action_queue.empty());
}

}  // namespace
}  // namespace bravindle
