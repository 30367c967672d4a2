// Proofs: matched to this node's receipts, delivered locally, carried through the link table
// or back along the reverse table; and the proofs this node makes for packets it received.

#include <algorithm>

#include "bravindle/core/transport.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Field;
using fenra::base::log::Level;

// Routes incoming proofs and builds outgoing ones. handle_proof tries a fixed sequence: a matching
// receipt, a local destination, the link table, the reverse table, and last a hand-over to this
// node if the destination type is Link. The first match takes the packet, so the order of the
// tests is the order of priority. Link-table matches go on to forward_link_proof, which settles
// direction and hop count, checks a link-request proof and refreshes the link entry before
// sending. prove_packet makes the 96-byte form, a 32-byte packet hash followed by a 64-byte
// signature.
constexpr std::size_t kExplicitProof = 96;
// The signature alone. The packet it proves is then named only by the proof's destination hash.
constexpr std::size_t kImplicitProof = 64;

const char* yes_no(bool b) { return b ? "true" : "false"; }

// Ready-made text for the hop asymmetry warning. A field stays "none" when there is no path entry,
// or when the entry has no next hop.
struct PathSnapshot {
  std::string hops_now = "none";
  std::string age_ms = "none";
  std::string next_hop = "none";
  std::string iface = "none";
};

// A path entry holds its expiry, not when it was stored, so the age is worked back from the
// interface's path lifetime. With expires 900000, lifetime 600000 and now 650000, it was stored at
// 300000 and is 350000 ms old. Both subtractions stop at 0, because the values are unsigned and
// would wrap.
PathSnapshot path_snapshot(const TransportEngine& engine, const DestinationHash& d,
                           std::uint64_t now) {
  PathSnapshot s;
  const PathEntry* p = engine.path_table.get(d);
  if (p == nullptr) return s;
  const std::uint64_t lifetime = path_lifetime_ms(engine, p->interface);
  const std::uint64_t stored_at = p->expires > lifetime ? p->expires - lifetime : 0;
  s.hops_now = std::to_string(p->hops);
  s.age_ms = std::to_string(now > stored_at ? now - stored_at : 0);
  if (p->next_hop) s.next_hop = to_hex(*p->next_hop);
  s.iface = trace::iface(engine, p->interface);
  return s;
}

// Keeps the log line and the drop counter on the same reason. It reads the packet, so call it
// before the packet is moved away; the caller still has to return.
void record_link_drop(TransportEngine& engine, const Hash32& packet_hash, const Packet& packet,
                      InterfaceId interface, DropReason reason) {
  log_drop(engine, packet_hash, packet, interface, reason);
  count_drop(engine, reason);
}

// The proof of a link in transit: direction and frozen hop counts, the link-request proof's
// signature, then the forward out of the link's other side.
TransportResult forward_link_proof(TransportEngine& engine, Packet packet, InterfaceId in,
                                   const Hash32& packet_hash) {
  // A proof on a link carries the link id in its destination hash field.
  const LinkId id{packet.destination_hash.bytes};
  // Dereferenced without a test: the caller must already have found this entry. It is a copy, so
  // the checks below work on fixed values, and changes have to go through get_mut.
  const LinkEntry entry = *engine.link_table.get(id);
  const InterfaceId n = entry.next_hop_interface;
  const InterfaceId r = entry.receiving_interface;
  const unsigned h = packet.hops;
  const unsigned rem = entry.remaining_hops;
  const unsigned taken = entry.hops;
  const bool lrproof = packet.context.kind() == ContextKind::Lrproof;
  // Written out only for a line that is logged: a proof passing through needs neither.
  const auto link = [&id] { return to_hex(id.bytes); };
  const auto dest = [&entry] { return trace::dst(entry.destination_hash); };
  if (lrproof && trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug,
                   "LRPROOF link_table hit dest=<" + link() +
                       "> iface=" + trace::iface(engine, in) + " hops=" + std::to_string(h) +
                       " entry(next_hop=" + trace::iface(engine, n) +
                       " remaining=" + std::to_string(rem) + " recv=" + trace::iface(engine, r) +
                       " hops=" + std::to_string(taken) + ")");
  }

  InterfaceId out = 0;
  // Empty means the packet leaves with the hop count it arrived with.
  std::optional<std::uint8_t> rewrite;
  // Only logs; the caller decides whether to drop or rewrite. The path as it stands now is added,
  // so that the counts frozen in the link entry can be compared with it.
  const auto asymmetry = [&](bool rewriting, const char* which, const char* dir, unsigned frozen) {
    const PathSnapshot snap = path_snapshot(engine, entry.destination_hash, engine.now_ms());
    const std::string text = std::string("LRPROOF hop asymmetry: ") +
                             (rewriting ? "rewriting forwarded hops to the frozen count ("
                                        : "dropping proof, hops match neither frozen count (") +
                             which + ")";
    std::vector<Field> f{{"link_id", link()}, {"dest", dest()},        {"packet_hops", h},
                         {"hops", taken},     {"remaining_hops", rem}, {"dir", dir}};
    if (rewriting) f.emplace_back("rewritten_to", frozen);
    f.emplace_back("path_hops_now", snap.hops_now);
    f.emplace_back("path_age_ms", snap.age_ms);
    f.emplace_back("path_next_hop", snap.next_hop);
    f.emplace_back("path_iface", snap.iface);
    fenra::base::log::emit(Level::kWarn, trace::kTransport, text, f);
  };

  // Both sides of the link share one interface, so the arrival interface can't tell the direction
  // and the hop count has to. With remaining 2 and taken 3, a proof with 2 hops passes, one with 3
  // passes unless it is a link-request proof, and one with 5 is dropped as an echo.
  if (n == r) {
    // A link-request proof comes from the destination's side, so only the remaining count fits it.
    if (in == n && (h == rem || (!lrproof && h == taken))) {
      out = n;
    } else {
      if (trace::enabled(Level::kDebug)) {
        const std::string i = trace::iface(engine, in);
        fenra::base::log::debug(
            trace::kTransport,
            "same-interface link repeat: hops match neither frozen count, dropping echo",
            {{"link_id", link()},
             {"dest", dest()},
             {"packet_hops", h},
             {"hops", taken},
             {"remaining_hops", rem},
             {"iface", i}});
      }
      record_link_drop(engine, packet_hash, packet, in, DropReason::LinkRepeatEcho);
      // A dropped proof is a handled packet, not an error, so the drops in this function return
      // ok.
      return transport_ok();
    }
  } else if (in == n || in == r) {
    // The next-hop side leads to the destination and the receiving side to the requester. The
    // proof leaves on the side it did not come in on.
    const bool from_destination = in == n;
    out = from_destination ? r : n;
    // The count expected depends on the side: remaining hops for a proof from the destination,
    // taken hops for one from the requester.
    const unsigned frozen = from_destination ? rem : taken;
    if (h != frozen) {
      const char* which = from_destination ? "remaining_hops" : "taken hops";
      const char* dir = from_destination ? "next_hop" : "received";
      // The setting chooses between passing a mismatched proof on with the frozen count and
      // dropping it. With 4 hops on arrival and a frozen count of 3, it goes out with 3 or not at
      // all.
      const bool rewriting = engine.settings.lrproof_hop_rewrite;
      asymmetry(rewriting, which, dir, frozen);
      if (!rewriting) {
        record_link_drop(engine, packet_hash, packet, in, DropReason::LrproofInvalid);
        return transport_ok();
      }
      // Only noted here and applied just before sending, so a drop further down still records the
      // hop count that arrived.
      rewrite = static_cast<std::uint8_t>(frozen);
    }
  } else {
    // The proof came in on neither side of the link. This exit writes a debug line at most and
    // adds nothing to the drop counters.
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug,
                     "Dropped proof for <" + link() + "> on " + trace::iface(engine, in) +
                         ", unknown link direction (next_hop=" + trace::iface(engine, n) +
                         ", recv=" + trace::iface(engine, r) + ")");
    }
    return transport_ok();
  }

  if (lrproof) {
    const auto data = packet.payload.bytes();
    // The layout is a 64-byte signature, 32 bytes of signed content and either 0 or 3 more signed
    // bytes. The slices below rely on this check, since they reach up to offset 96.
    if (data.size() != 96 && data.size() != 99) {
      fenra::base::log::warn(trace::kTransport, "Dropped LRPROOF, malformed proof size",
                             {{"dest", link()}, {"len", data.size()}});
      record_link_drop(engine, packet_hash, packet, in, DropReason::LrproofInvalid);
      return transport_ok();
    }
    // Without a stored signing key there is nothing to verify against, so the proof goes on after
    // the size check alone, with a warning.
    if (!entry.destination_signing_key) {
      fenra::base::log::warn(
          trace::kTransport,
          "forwarding LRPROOF without signature validation — announce not cached for link",
          {{"link_id", link()}});
    } else {
      const auto& key = *entry.destination_signing_key;
      // Tested ahead of the signature so that an unusable key gets its own log line.
      if (!fenra::crypto::ed25519_public_key_is_valid(key)) {
        fenra::base::log::warn(trace::kTransport, "Dropped LRPROOF, malformed Ed25519 key",
                               {{"dest", link()}});
        record_link_drop(engine, packet_hash, packet, in, DropReason::LrproofInvalid);
        return transport_ok();
      }
      // Rebuilds the message that was signed: link id, the 32 bytes after the signature, the
      // destination's signing key, then the trailing bytes if present. That makes 16 + 32 + 32 =
      // 80 bytes, or 83 with the trailer. The order must match the signer's, or every signature
      // fails.
      std::vector<std::uint8_t> signed_data(id.bytes.begin(), id.bytes.end());
      signed_data.insert(signed_data.end(), data.begin() + 64, data.begin() + 96);
      signed_data.insert(signed_data.end(), key.begin(), key.end());
      signed_data.insert(signed_data.end(), data.begin() + 96, data.end());
      if (!fenra::crypto::ed25519_verify(key, signed_data, data.first(64))) {
        fenra::base::log::warn(trace::kTransport, "Dropped LRPROOF, signature verification failed",
                               {{"dest", link()}});
        record_link_drop(engine, packet_hash, packet, in, DropReason::LrproofInvalid);
        return transport_ok();
      }
    }
  }

  const std::uint64_t now = engine.now_ms();
  // The first proof to get past the checks marks the link as validated. The entry is looked up
  // again because the one above is a copy.
  if (!entry.validated) {
    if (LinkEntry* e = engine.link_table.get_mut(id)) {
      e->validated = true;
      e->timestamp = now;
    }
  }
  // Reached only after the last drop, so a refused proof never has its hash recorded here.
  // Link-request proofs are left out: their hash isn't cached, and they set the timestamp only
  // when they validate the link.
  if (!lrproof) {
    cache_packet_hash(engine, packet_hash);
    if (LinkEntry* e = engine.link_table.get_mut(id)) e->timestamp = now;
  }
  if (trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug, "Proof for <" + link() + "> forwarding via link table to " +
                                      trace::iface(engine, out));
  }
  if (rewrite) packet.hops = *rewrite;
  // The packet is moved from here on, and the payload view taken above must not be used
  // afterwards.
  return forward_step(engine, out, in, std::move(packet), hash_prefix(packet_hash), std::nullopt);
}

}  // namespace

// Takes the packet by value and moves it into whichever branch claims it. A proof that nothing
// claims is let go with an ok result.
TransportResult handle_proof(TransportEngine& engine, Packet packet, InterfaceId interface,
                             const Hash32& packet_hash) {
  // Copied, because the log lines and the delivery event need it around the point where the packet
  // is moved.
  const DestinationHash d = packet.destination_hash;
  const auto data = packet.payload.bytes();
  const bool lrproof = packet.context.kind() == ContextKind::Lrproof;
  // Written out only for a line that is logged: a proof sent on needs neither.
  const auto dst = [&d] { return trace::dst(d); };
  const auto in = [&] { return trace::iface(engine, interface); };
  if (trace::enabled(Level::kTrace)) {
    trace::message(Level::kTrace, "handling proof dest=<" + dst() + "> iface=" + in() +
                                      " proof_len=" + std::to_string(data.size()));
  }
  if (lrproof && trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug, "LRPROOF arrived dest=<" + dst() + "> iface=" + in() +
                                      " hops=" + std::to_string(packet.hops) +
                                      " proof_len=" + std::to_string(data.size()));
  }

  // Receipts: the engine only recognises the candidate; the node layer checks the signature.
  std::optional<Hash16> key;
  // Receipts are keyed by 16 bytes. An explicit proof opens with the full packet hash, so its
  // first 16 bytes are the key; an implicit one has only its destination hash to offer. An
  // explicit proof without a match isn't tried by destination hash but goes on to the routes
  // below.
  if (data.size() == kExplicitProof) {
    Hash16 k{};
    std::copy_n(data.begin(), 16, k.begin());
    if (engine.receipts.contains(k)) key = k;
  } else if (data.size() == kImplicitProof && engine.receipts.contains(d.bytes)) {
    key = d.bytes;
  }
  if (key) {
    const Receipt& receipt = *engine.receipts.get(*key);
    ReceiptProof event;
    if (data.size() == kExplicitProof) {
      if (trace::enabled(Level::kTrace)) {
        fenra::base::log::trace(trace::kTransport, "Proof matched local receipt (explicit format)",
                                {{"dest", dst()}});
      }
      std::copy(data.begin(), data.end(), event.proof.begin());
    } else {
      if (trace::enabled(Level::kTrace)) {
        fenra::base::log::trace(trace::kTransport, "Proof matched local receipt (implicit format)",
                                {{"dest", dst()}});
      }
      // Brings an implicit proof into the explicit layout, with the receipt's hash at 0 to 31 and
      // the signature at 32 to 95, so whoever reads the event handles a single format.
      std::copy(receipt.packet_hash.begin(), receipt.packet_hash.end(), event.proof.begin());
      std::copy(data.begin(), data.end(), event.proof.begin() + 32);
    }
    event.receipt_key = *key;
    event.destination_hash = receipt.destination_hash;
    event.packet_hash = receipt.packet_hash;
    // The receipt stays in the table, since the signature has not been checked at this point.
    engine.event_queue.emplace_back(event);
    return transport_ok();
  }

  // Moves the packet into the event, so it may run only as the last step of a branch.
  const auto deliver = [&] {
    cache_packet_hash(engine, packet_hash);
    engine.event_queue.emplace_back(
        DeliverLocal{std::make_unique<Packet>(std::move(packet)), d, interface, std::nullopt});
    return transport_ok();
  };
  if (engine.local_destinations.contains(d.bytes)) {
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug,
                     "Proof for <" + dst() + "> delivered to local destination on " + in());
    }
    return deliver();
  }

  const bool from_local = engine.local_client_interfaces.contains(interface);
  const LinkEntry* link = engine.link_table.get(LinkId{d.bytes});
  // True when a local client sits on either end of the link.
  const bool for_local =
      link != nullptr && (engine.local_client_interfaces.contains(link->next_hop_interface) ||
                          engine.local_client_interfaces.contains(link->receiving_interface));
  const bool transport = engine.settings.enable_transport;
  // With transport switched off the node still carries link proofs that come from a local client
  // or belong to a local client's link.
  const bool transit = transport || from_local || for_local;
  if (transit && link != nullptr) {
    return forward_link_proof(engine, std::move(packet), interface, packet_hash);
  }
  if (lrproof && trace::enabled(Level::kDebug)) {
    if (transit) {
      trace::message(Level::kDebug,
                     "LRPROOF for <" + dst() + "> on " + in() + ": no link_table entry found");
    } else {
      trace::message(Level::kDebug,
                     "LRPROOF for <" + dst() + "> on " + in() + ": transport=" + yes_no(transport) +
                         " from_local=" + yes_no(from_local) + " for_local=" + yes_no(for_local));
    }
  }

  // Keyed by the proof's destination hash, which prove_packet fills with the first 16 bytes of the
  // proved packet's hash.
  const ReverseEntry* reverse = engine.reverse_table.get(d.bytes);
  const bool proof_for_local_client =
      reverse != nullptr && engine.local_client_interfaces.contains(reverse->receiving_interface);
  if (reverse != nullptr && (transport || from_local || proof_for_local_client)) {
    // Copied first, because removing the entry invalidates the pointer. The entry serves once: it
    // is gone even if the interface test below fails.
    const ReverseEntry back = *reverse;
    engine.reverse_table.remove(d.bytes);
    // The proof must return on the interface the packet went out on. Otherwise it falls through to
    // the last test below.
    if (back.outbound_interface == interface) {
      if (trace::enabled(Level::kTrace)) {
        trace::message(Level::kTrace, "Proof for <" + dst() + "> forwarding via reverse table to " +
                                          trace::iface(engine, back.receiving_interface));
      }
      return forward_step(engine, back.receiving_interface, interface, std::move(packet),
                          hash_prefix(packet_hash), std::nullopt);
    }
  }

  // A link proof with no route is handed to this node as a local delivery; other types end here.
  if (packet.destination_type == DestinationType::Link) return deliver();
  return transport_ok();
}

// Signs the full 32-byte hash and sends the proof out on the given interface. The destination is
// used only for the trace line and doesn't affect the packet.
TransportResult prove_packet(TransportEngine& engine, const Hash32& packet_hash,
                             const DestinationHash& destination, const Identity& signing_identity,
                             InterfaceId interface, const std::optional<Hash16>& via_peer) {
  const auto signature = signing_identity.sign(packet_hash);
  // A failed signing is reported as NoPath, and nothing is sent.
  if (!signature) return Err{TransportSendError(TransportSendError::Kind::NoPath)};
  std::vector<std::uint8_t> proof(packet_hash.begin(), packet_hash.end());
  proof.insert(proof.end(), signature->begin(), signature->end());
  Packet packet;
  packet.header_type = HeaderType::Header1;
  packet.transport_type = TransportType::Broadcast;
  packet.destination_type = DestinationType::Single;
  packet.packet_type = PacketType::Proof;
  packet.context = PacketContext(ContextKind::None);
  packet.hops = 0;
  // Addressed to the proved packet rather than to a node: these 16 bytes are what handle_proof
  // looks up in receipts and reverse entries.
  std::copy_n(packet_hash.begin(), 16, packet.destination_hash.bytes.begin());
  packet.payload = PacketPayload(proof);
  if (trace::enabled(Level::kDebug)) {
    const std::string for_pkt = to_hex(std::span(packet_hash).first(16));
    const std::string to_dst = trace::dst(destination);
    const std::string i = trace::iface(engine, interface);
    const std::string peer = via_peer ? "Some(\"" + to_hex(*via_peer) + "\")" : "None";
    trace::event(Level::kDebug, trace::kTransport, "PROOF_GEN",
                 {{"for_pkt", for_pkt}, {"to_dst", to_dst}});
    trace::event(Level::kDebug, trace::kTransport, "PROOF_SEND",
                 {{"pkt", for_pkt}, {"iface", i}, {"peer", peer}});
  }
  // Room for the header and the 96-byte proof; it is cut to the packed length below so that no
  // padding is sent.
  std::vector<std::uint8_t> buffer(HEADER_1_SIZE + kExplicitProof);
  const auto n = pack_packet(packet, buffer);
  if (!n.ok()) return Err{TransportSendError::packet_error(n.error())};
  buffer.resize(n.value());
  return send_raw_on_interface(engine, interface, buffer, via_peer);
}

}  // namespace bravindle
