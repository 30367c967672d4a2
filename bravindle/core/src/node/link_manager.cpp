// The link manager's receive side: the dispatch of link packets, incoming link requests, the
// link proof and establishment, link data, keepalives, close and RTT, data proofs and the
// channel. Every handler finds its link again by id; none answers a refusal on the wire.

#include <algorithm>
#include <cstdio>

#include "bravindle/core/node.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "node/common.hpp"

namespace bravindle {

using namespace node_detail;

namespace node_detail {

// Renders a link's phase for the log lines of handle_link_proof. Each pending kind prints the one
// timestamp that belongs to it: creation for an outgoing link, proof sending for an incoming one.
std::string phase_debug(const LinkPhase& phase) {
  switch (phase.kind) {
    case LinkPhase::Kind::PendingOutgoing:
      return "PendingOutgoing { created_at_ms: " + std::to_string(phase.created_at_ms) + " }";
    case LinkPhase::Kind::PendingIncoming:
      return "PendingIncoming { proof_sent_at_ms: " + std::to_string(phase.proof_sent_at_ms) + " }";
    case LinkPhase::Kind::Established:
      return "Established";
  }
  return "Unknown";
}

// Milliseconds a link may take to establish, by role. With 2 hops and 300 ms of airtime the
// initiator's base is 300 + 12000 + 6000 = 18300; the responder's is 12000 + 54000 = 66000 and
// leaves airtime out.
std::uint64_t establishment_threshold_ms(const Link& link) {
  // Zero hops count as one, so a direct neighbour still gets a full per-hop share of 6000 ms.
  const std::uint64_t h = std::max<std::uint64_t>(link.hops, 1);
  const std::uint64_t base = link.initiator
                                 ? sat_add(sat_add(link.airtime_per_mtu_ms, 6000 * h), 6000)
                                 : sat_add(6000 * h, 54000);
  // The jitter is in thousandths of the base: a base of 18300 with jitter 100 gives 18300 + 1830 =
  // 20130. Multiplying before dividing keeps the fraction that integer division would lose.
  return sat_add(base, sat_mul(base, link.establishment_jitter) / 1000);
}

// Takes a link out of the table, then does the bookkeeping of its close. An id no longer in the
// table does nothing, so ending a link twice reports one close. Callers must drop their references
// to the link once this has run.
void end_link(StdNodeCore& core, const LinkId& link_id, LinkCloseReason reason) {
  const auto it = core.links.find(link_id);
  if (it == core.links.end()) return;
  // Both values are copied out because the bookkeeping needs them after remove_link, when the
  // iterator may no longer be used.
  const bool initiator = it->second.initiator;
  const DestinationHash destination = it->second.destination_hash;
  remove_link(core, link_id);
  close_link_bookkeeping(core, link_id, reason, initiator, destination);
}

}  // namespace node_detail

namespace {

// Three decimals for a log line, so 1.23456 becomes 1.235. The size given to snprintf bounds the
// write, and a longer text would be cut off.
std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Called by both ends once round trip and keepalive are set, so the line shows the values the link
// will run with. The level check comes first to spare building the string when debug is off.
void log_establishment(const Link& link) {
  if (!log::enabled(log::Level::kDebug)) return;
  log::debug(kLink,
             "LINK_ESTAB link=" + hex(link.link_id) +
                 " rtt_ms=" + std::to_string(link_rtt_ms(link)) + " keepalive_s=" +
                 std::to_string(link.keepalive_s) + " stale_s=" + std::to_string(link.stale_s) +
                 " inactivity_timeout_ms=" + std::to_string(link.inactivity_timeout_ms()) +
                 " hops=" + std::to_string(link.hops) + " initiator=" + yes_no(link.initiator));
}

// Records a sign of life from the peer, in seconds. The flag goes with the time so that a clock
// reading of 0 can be told from having heard nothing.
void mark_inbound(Link& link, std::uint64_t now_s) {
  link.last_inbound_s = now_s;
  link.has_inbound = true;
}

// --- incoming link requests ---

void send_establishment_proof(StdNodeCore& core, const LinkId& id) {
  // A failure here is logged and ends the send; the link stays in the table and the peer gets no
  // answer.
  const auto fail = [&](const LinkError& e) {
    log::debug(kLinkManagement, "auto-accept: establishment proof send failed",
               {{"e", e.display()}, {"link", hex(id)}});
  };
  const auto it = core.links.find(id);
  if (it == core.links.end()) return fail(LinkError(LinkError::Kind::NotFound));
  Link& link = it->second;
  const auto dest = core.destinations.find(link.destination_hash);
  // The destination's identity signs the proof, so a destination that is gone, or has no identity,
  // ends the attempt before the link is touched.
  if (dest == core.destinations.end() || !dest->second.identity) {
    return fail(LinkError(LinkError::Kind::DestinationNotRegistered));
  }
  const std::uint64_t t = core.now_ms();
  // The destination's strategies are copied into the link here, and handle_plain_data later reads
  // the link's copy. A change made to the destination afterwards does not reach this link by way
  // of these lines.
  link.proof_strategy = dest->second.proof_strategy;
  link.resource_strategy = dest->second.resource_strategy;
  if (dest->second.identity->has_private_key()) link.signing_identity = *dest->second.identity;
  // The proof is built over link.mtu, which handle_link_request has settled by now, so the size
  // must not change between that and this call.
  auto proof = build_link_proof(link, *dest->second.identity, link.mtu, kLinkModeAes256Cbc);
  if (!proof) return fail(proof.error());
  // Kept so that a repeated request can be answered with the same bytes. The copy has to be taken
  // before the proof is moved into the send below.
  link.cached_proof = proof.value();
  // The phase that handle_link_request looks for when it decides whether a repeated request gets
  // its proof again. It is set once there is a proof to repeat.
  link.phase = LinkPhase{LinkPhase::Kind::PendingIncoming, 0, t};
  if (log::enabled(log::Level::kDebug)) {
    log::debug(
        kLinkManagement, "",
        {{"event", "PROOF_GEN"}, {"for_pkt", hex(id)}, {"to_dst", hex(link.destination_hash)}});
    log::debug(kLink, "LINK_PROOF_TX link=" + hex(id) + " dest=" + hex(link.destination_hash) +
                          " t_ms=" + std::to_string(t) +
                          " proof_len=" + std::to_string(proof->size()));
  }
  if (link.attached_interface) {
    log::debug(kLinkManagement, "",
               {{"event", "PROOF_SEND"},
                {"pkt", hex(id)},
                {"iface", iface(core, *link.attached_interface)}});
    send_on_interface(core.transport, *link.attached_interface, std::move(proof).value(),
                      std::nullopt, std::nullopt);
    ++core.transport.packet_tx_count;
  } else {
    // Links made from a request always have their interface; one without goes out everywhere
    // but where the interface modes and transit flags keep the link's packets off.
    TransportEngine& t = core.transport;
    // The link id stands in as a destination hash, as it does in the link's packets, so the
    // announce rules can be asked about it. With no interface modes set the skip list stays empty.
    const DestinationHash to{id.bytes};
    std::vector<InterfaceId> skip;
    if (!t.interface_modes.empty()) skip = announce_skip_list(t, to, core.destinations.contains(to));
    broadcast_raw_packet(t, std::nullopt, std::nullopt, std::move(skip), proof.value(),
                         std::nullopt);
    ++t.packet_tx_count;
  }
}

// The packet's bytes packed again from its fields; none when the fields do not pack.
std::optional<std::vector<std::uint8_t>> repacked(const Packet& packet) {
  // Header2 takes 16 bytes more than the other layout: a payload of 100 bytes needs 135 bytes with
  // it and 119 without. The buffer must have its full size before packing, because pack_packet
  // writes into it.
  const std::size_t header = packet.header_type == HeaderType::Header2 ? 35 : 19;
  std::vector<std::uint8_t> raw(header + packet.payload.size());
  const auto written = pack_packet(packet, raw);
  if (!written) {
    log::warn(kLinkManagement, "repack_packet failed — dropping packet",
              {{"e", written.error().display()}});
    return std::nullopt;
  }
  // Cuts the buffer to what was written, since trailing zeros would change a hash taken over it.
  // The minimum keeps the resize from growing the buffer.
  raw.resize(std::min(written.value(), raw.size()));
  return raw;
}

// The packet's full hash: the one taken of its bytes as received, else that of its bytes packed
// again (packing is the exact inverse of parsing, so both agree); none when it does not pack.
std::optional<Hash32> hash_of(const Packet& packet, const std::optional<Hash32>& known) {
  // A hash taken on receipt is used as it is, which spares packing the packet a second time.
  if (known) return known;
  const auto raw = repacked(packet);
  if (!raw) return std::nullopt;
  return full_packet_hash(*raw);
}

// Checks run from cheap to costly, and nothing is stored until they have all passed. Duplicates
// are looked for before the link cap, so a peer whose proof was lost can still get it again while
// the table is full.
void handle_link_request(StdNodeCore& core, const Packet& packet, std::span<const std::uint8_t> raw,
                         InterfaceId interface) {
  const auto dest = core.destinations.find(packet.destination_hash);
  if (dest == core.destinations.end() || !dest->second.accepts_links) {
    log::trace(kLinkManagement, "Link request ignored, destination does not accept links",
               {{"dest", hex(packet.destination_hash)}});
    return;
  }
  // The id is derived from the request's bytes, so the same request sent again leads to the same
  // link and is caught just below.
  const LinkId id = link_id_from_packet(raw);
  if (const auto existing = core.links.find(id); existing != core.links.end()) {
    Link& link = existing->second;
    // Past PendingIncoming the peer has no more use for the proof, so a late duplicate is dropped
    // without touching the link.
    if (link.phase.kind != LinkPhase::Kind::PendingIncoming) {
      log::trace(kLinkManagement, "Link request ignored, link already exists", {{"link", hex(id)}});
      return;
    }
    if (!link.cached_proof) return;
    if (!link.attached_interface) {
      log::warn(kLinkManagement, "Cannot re-send proof: no attached interface",
                {{"link", hex(id)}});
      return;
    }
    log::debug(kLinkManagement, "Re-sending proof for duplicate link request", {{"link", hex(id)}});
    // The proof goes out on the link's own interface, even if the duplicate came in on another.
    // The cached bytes are not moved from, so a further duplicate can be answered too.
    send_on_interface(core.transport, *link.attached_interface, *link.cached_proof, std::nullopt,
                      std::nullopt);
    ++core.transport.packet_tx_count;
    return;
  }
  // The cap counts links of both directions, pending ones included: with a cap of 8 and 8 entries
  // in the table the ninth is refused. Without a cap there is no limit.
  if (core.link_cap && core.links.size() >= *core.link_cap) {
    refuse_link_budget(core, packet.destination_hash);
    return;
  }
  const auto drop = [&](const LinkError& e) {
    log::warn(kLinkManagement, "Dropped link request",
              {{"link", hex(id)}, {"iface", iface(core, interface)}, {"e", e.display()}});
  };
  const auto payload = packet.payload.bytes();
  const auto request = parse_link_request_data(payload);
  if (!request) return drop(LinkError(LinkError::Kind::InvalidRequest));
  // Stands when the request carries no signalling, and also when the interface has no hardware MTU
  // on record, whatever size the peer asked for.
  std::uint32_t mtu = kLinkDefaultMtu;
  if (request->signalling) {
    // A request that signals a mode must name the one mode send_establishment_proof passes to its
    // proof; one without signalling is taken to use it.
    if (request->signalling->mode != kLinkModeAes256Cbc) {
      return drop(LinkError(LinkError::Kind::UnsupportedMode));
    }
    if (const auto hw = core.transport.interface_hw_mtu.find(interface);
        hw != core.transport.interface_hw_mtu.end()) {
      if (hw->second < kLinkMtuFloor) return drop(LinkError::mtu_below_floor(hw->second));
      // The peer's figure is raised to the default if it is lower, then cut to what the interface
      // can carry. With a hardware MTU of 1000 and a peer asking for 8000 the link gets 1000.
      mtu = std::min(hw->second, std::max(request->signalling->mtu, kLinkDefaultMtu));
    }
  }
  // Checked before the link is made, so a key that is not a valid Ed25519 point leaves no entry
  // behind.
  if (!fenra::crypto::ed25519_public_key_is_valid(request->ed25519_public)) {
    return drop(LinkError(LinkError::Kind::InvalidRequest));
  }
  // The false marks this end as the responder, the role that handle_keepalive, handle_rtt and
  // establishment_threshold_ms later branch on.
  Link link = Link::create(false, core.random);
  link.link_id = id;
  link.destination_hash = packet.destination_hash;
  link.peer_x25519_public = request->x25519_public;
  link.peer_ed25519_public = request->ed25519_public;
  link.attached_interface = interface;
  link.hops = packet.hops;
  link.mtu = mtu;
  // Timing figures are looked up per interface; where there is none, the link keeps the value it
  // was created with.
  if (const auto p = core.per_part_time_ms.find(interface); p != core.per_part_time_ms.end()) {
    link.per_part_time_ms = p->second;
  }
  if (const auto b = core.base_time_ms.find(interface); b != core.base_time_ms.end()) {
    link.base_time_ms = b->second;
  }
  // Stored in the link as well as applied, because handle_rtt works the keepalive out again from
  // the measured round trip and passes this override along.
  link.keepalive_override_s = core.keepalive_override;
  // An override takes effect right away, with a floor of 5 s: a setting of 2 gives 5.
  if (core.keepalive_override)
    link.set_keepalive(std::max<std::uint64_t>(*core.keepalive_override, 5));
  // Phase and state are separate: the state stays Pending here, and send_establishment_proof moves
  // the phase to PendingIncoming once it has a proof.
  link.phase = LinkPhase{LinkPhase::Kind::Established, 0, 0};
  link.state = LinkState::Pending;
  // The link has to be in the table before the proof is sent, since send_establishment_proof finds
  // it by id. The local variable is moved from here and must not be read below.
  core.links.insert_or_assign(id, std::move(link));
  // Packets of the link carry its id as their destination hash, so the transport has to know those
  // bytes as a local destination.
  core.transport.local_destinations.insert(id.bytes);
  if (log::enabled(log::Level::kDebug)) {
    const std::string i = iface(core, interface);
    log::debug(kLinkManagement, "Incoming link request <" + hex(id) + "> for <" +
                                    hex(packet.destination_hash) + "> accepted on " + i);
    log::debug(kLinkManagement, "",
               {{"event", "LINK_LOCAL"},
                {"link", hex(id)},
                {"dst", hex(packet.destination_hash)},
                {"iface", i}});
    log::debug(kLink, "LINK_REQUEST_RX link=" + hex(id) + " dest=" + hex(packet.destination_hash) +
                          " t_ms=" + std::to_string(core.now_ms()) +
                          " hops=" + std::to_string(packet.hops) + " iface=" + i);
  }
  // Comes last because it needs the finished link: its interface, MTU and destination hash all go
  // into building or sending the proof.
  send_establishment_proof(core, id);
}

// --- proofs ---

void handle_data_proof(StdNodeCore& core, const LinkId& id, std::span<const std::uint8_t> proof) {
  // The caller has checked that the proof is 96 bytes long; the reads of its first 16 and 32 bytes
  // rely on that. The first 16 serve as the key to the receipts.
  Hash16 truncated{};
  std::copy_n(proof.begin(), 16, truncated.begin());
  log::debug(kLinkManagement, "link_mgr: data proof received",
             {{"proof_hash", to_hex(proof.first(32))},
              {"truncated", to_hex(truncated)},
              {"link", hex(id)},
              {"receipts", core.link_receipts.size()}});
  // A lambda because the search runs twice: once to find what to check the signature against, and
  // again after the calls that may have changed the receipts.
  const auto find = [&] {
    return std::find_if(core.link_receipts.begin(), core.link_receipts.end(),
                        [&](const LinkReceipt& r) { return r.truncated_hash == truncated; });
  };
  auto receipt = find();
  if (receipt == core.link_receipts.end()) {
    log::debug(kLinkManagement, "link_mgr: data proof — no matching receipt",
               {{"receipts", core.link_receipts.size()}});
    return;
  }
  // A receipt is bound to the link its packet went out on. A proof arriving on another link leaves
  // the receipt in place for the right one.
  if (receipt->link_id != id) {
    log::debug(kLinkManagement, "link_mgr: data proof — link_id mismatch");
    return;
  }
  const auto link = core.links.find(id);
  // The lookup matched 16 bytes; the signature is checked against the full packet hash held in the
  // receipt.
  if (link == core.links.end() || !validate_data_proof(link->second, proof, receipt->packet_hash)) {
    log::debug(kLinkManagement, "link_mgr: data proof — signature validation failed");
    return;
  }
  const std::uint64_t now_ms = core.now_ms();
  // The proof counts as a sign of life after it has been validated, and a stale link is given its
  // chance to recover before the activity is recorded.
  recover_from_stale(core, id, now_ms / 1000);
  if (const auto l = core.links.find(id); l != core.links.end())
    mark_inbound(l->second, now_ms / 1000);
  confirm_rtt_by_inbound(core.links, id);
  // Searched again because the earlier iterator may not have outlived the calls above. If the
  // receipt has gone meanwhile, there is nothing left to confirm.
  receipt = find();
  if (receipt == core.link_receipts.end()) return;
  // Copied out before its slot is overwritten by the last receipt. Filling the gap from the back
  // avoids shifting the rest, so the receipts keep no particular order.
  const LinkReceipt taken = *receipt;
  *receipt = core.link_receipts.back();
  core.link_receipts.pop_back();
  log::debug(kLinkManagement, "link_mgr: data proof validated — delivered",
             {{"receipts", core.link_receipts.size()}});
  // A receipt with a sequence number belongs to a channel message, so the channel is told too.
  // Other packets skip this and go straight to the delivery event.
  if (const auto l = core.links.find(id);
      l != core.links.end() && taken.channel_sequence && l->second.channel) {
    channel_delivered(*l->second.channel, *taken.channel_sequence, now_ms, link_rtt_ms(l->second));
  }
  core.node_events.emplace_back(node_event::LinkDeliveryConfirmed{id, taken.packet_hash});
}

// Sorts three kinds of proof: 96 bytes without a context prove a data packet, ResourcePrf goes to
// the resource code, and the rest is taken as the answer to a link request of ours.
void handle_link_proof(StdNodeCore& core, const Packet& packet, std::uint64_t now_ms,
                       InterfaceId interface) {
  const LinkId id{packet.destination_hash.bytes};
  const auto proof = packet.payload.bytes();
  log::debug(kLinkManagement, "handle_link_proof: link=<" + hex(id) +
                                  "> context=" + packet.context.debug() +
                                  " proof_len=" + std::to_string(proof.size()) +
                                  " iface=" + std::to_string(interface));
  if (proof.size() == 96 && packet.context.kind() == ContextKind::None) {
    return handle_data_proof(core, id, proof);
  }
  if (log::enabled(log::Level::kDebug)) {
    log::debug(kLink, "LINK_PROOF_RX link=" + hex(id) + " t_ms=" + std::to_string(now_ms) +
                          " proof_len=" + std::to_string(proof.size()) +
                          " iface=" + std::to_string(interface));
  }
  if (packet.context.kind() == ContextKind::ResourcePrf) {
    return on_resource_proof(core, id, proof, now_ms / 1000);
  }
  // Zero stands for no figure, which the maximum taken further down turns into keeping the link's
  // own value.
  std::uint64_t per_part = 0, base = 0;
  if (const auto p = core.per_part_time_ms.find(interface); p != core.per_part_time_ms.end()) {
    per_part = p->second;
  }
  if (const auto b = core.base_time_ms.find(interface); b != core.base_time_ms.end())
    base = b->second;
  const auto it = core.links.find(id);
  if (it == core.links.end()) {
    log::debug(kLinkManagement, "handle_link_proof: link <" + hex(id) +
                                    "> not found in self.links (" +
                                    std::to_string(core.links.size()) + " links tracked)");
    return;
  }
  Link& link = it->second;
  // Also stops a second copy of a good proof: the first one resets the phase below, so the copy no
  // longer finds PendingOutgoing.
  if (link.phase.kind != LinkPhase::Kind::PendingOutgoing) {
    log::debug(kLinkManagement, "handle_link_proof: link <" + hex(id) + "> phase=" +
                                    phase_debug(link.phase) + ", expected PendingOutgoing");
    return;
  }
  if (link.state != LinkState::Pending || !link.initiator) {
    log::debug(kLinkManagement,
               "handle_link_proof: link <" + hex(id) + "> state=" + link_state_name(link.state) +
                   " initiator=" + yes_no(link.initiator) + ", expected Pending+initiator");
    return;
  }
  // The link is tied to the interface the proof came in on. Of the two timing figures the slower
  // wins: 40 ms on the link against 25 ms for the interface stays 40.
  link.attached_interface = interface;
  link.per_part_time_ms = std::max(link.per_part_time_ms, per_part);
  link.base_time_ms = std::max(link.base_time_ms, base);
  // A returned error means the proof did not verify. The link is then ended, so the reference must
  // not be used after this branch.
  if (const auto e = validate_link_proof(link, proof)) {
    log::debug(kLinkManagement,
               "handle_link_proof: link <" + hex(id) + "> proof verification failed, closing");
    return end_link(core, id, LinkCloseReason::InvalidProof);
  }
  // Measured from the creation time held in the phase, so it must be read before the phase is
  // reset. Created at 10000 and proved at 10250 gives 250 ms, stored as 250000 µs; a clock that
  // went back gives 0.
  const std::uint64_t rtt_ms = sat_sub(now_ms, link.phase.created_at_ms);
  // A round trip of 0 ms is too short to measure and leaves the stored value as it was.
  if (rtt_ms > 0) link.rtt_us = rtt_ms * 1000;
  link.phase = LinkPhase{};
  // The link is up, so its retry allowance is dropped along with the pending phase.
  core.link_retry_budget.erase(id);
  link.set_keepalive(
      keepalive_from_rtt(static_cast<double>(rtt_ms) / 1000.0, link.keepalive_override_s));
  const std::uint64_t now_s = now_ms / 1000;
  link.established_at_s = now_s;
  mark_inbound(link, now_s);
  log::debug(kLinkManagement,
             "Link <" + hex(id) + "> established with RTT " + std::to_string(rtt_ms) + "ms");
  log_establishment(link);
  // The peer is told at least half a second: 250 ms is sent as 0.5 and 1200 ms as 1.2. The
  // keepalive on this side, set above, uses the measured value instead.
  auto rtt = build_rtt_packet(
      link, static_cast<double>(std::max<std::uint64_t>(rtt_ms, 500)) / 1000.0, core.random);
  // Made once for both ways out: the link counts as established for the host even if the RTT
  // packet could not be built.
  const node_event::LinkEstablished established{id, link.destination_hash, true};
  if (!rtt) {
    log::warn(kLinkManagement,
              "handle_link_proof: link <" + hex(id) +
                  "> established but build_rtt_packet failed: " + rtt.error().debug());
    core.node_events.emplace_back(established);
    return;
  }
  // The time and the attempt are noted before sending, while the reference to the link is still
  // known to be good.
  link.rtt_sent_at_ms = now_ms;
  ++link.rtt_attempts;
  core.node_events.emplace_back(established);
  send_link_packet(core, id, rtt.value());
}

// --- data, keepalive, close, RTT ---

void handle_plain_data(StdNodeCore& core, const LinkId& id, const Packet& packet,
                       const Hash32& h, std::uint64_t now_s) {
  const auto it = core.links.find(id);
  if (it == core.links.end()) {
    log::trace(kLinkManagement, "Data packet for unknown link, ignoring", {{"link", hex(id)}});
    return;
  }
  Link& link = it->second;
  // A stale link has had its chance to recover in handle_link_packet before this point, so one
  // that is still not Active gets no data through.
  if (link.state != LinkState::Active) {
    log::trace(kLinkManagement, "Data packet for non-active link, ignoring", {{"link", hex(id)}});
    return;
  }
  mark_inbound(link, now_s);
  auto plain = link_decrypt(link, packet.payload.bytes());
  if (!plain) {
    log::debug(kLinkManagement, "Plain data packet decryption failed", {{"link", hex(id)}});
    return;
  }
  // The proof covers the hash of the packet, not the decrypted text. With kProveAll it is sent at
  // once; with kProveApp the host is asked by an event that comes ahead of the data event. Other
  // strategies do neither.
  if (link.proof_strategy == kProveAll) {
    if (auto proof = build_data_proof(link, h)) send_link_packet(core, id, proof.value());
  } else if (link.proof_strategy == kProveApp) {
    core.node_events.emplace_back(node_event::LinkProofRequested{id, h});
  }
  core.node_events.emplace_back(node_event::LinkDataReceived{id, std::move(plain).value()});
}

// The two ends use different bytes: the responder answers 0xFF, and the initiator accepts 0xFE
// without answering. That difference is what keeps a keepalive from bouncing back and forth.
void handle_keepalive(StdNodeCore& core, const LinkId& id, const Packet& packet,
                      std::uint64_t now_s) {
  const auto it = core.links.find(id);
  if (it == core.links.end()) return;
  Link& link = it->second;
  mark_inbound(link, now_s);
  const auto payload = packet.payload.bytes();
  if (payload.size() != 1) return;
  // Stale is let through as well as Active, so a link that has gone quiet can still exchange
  // keepalives.
  if (link.state != LinkState::Active && link.state != LinkState::Stale) return;
  if (link.initiator) {
    if (payload[0] != 0xFE) return;
    // Stops at the maximum so that the counter does not wrap to zero.
    if (link.keepalives_acked != UINT64_MAX) ++link.keepalives_acked;
    if (log::enabled(log::Level::kDebug)) {
      log::debug(kLink, "LINK_ACTIVITY link=" + hex(id) +
                            " kind=keepalive_resp t_ms=" + std::to_string(sat_mul(now_s, 1000)) +
                            " keepalives_sent=" + std::to_string(link.keepalives_sent) +
                            " keepalives_acked=" + std::to_string(link.keepalives_acked));
    }
    return;
  }
  if (payload[0] != 0xFF) return;
  if (auto answer = build_keepalive_packet(link)) send_link_packet(core, id, answer.value());
}

void handle_close(StdNodeCore& core, const LinkId& id, const Packet& packet) {
  const auto it = core.links.find(id);
  if (it == core.links.end()) return;
  // A returned error means the close did not verify; the packet is then ignored and the link stays
  // up.
  if (verify_close_packet(it->second, packet.payload.bytes())) return;
  log::debug(kLinkManagement, "Link <" + hex(id) + "> closed by peer");
  end_link(core, id, LinkCloseReason::PeerClosed);
}

// The responder's side of establishment, answering the RTT packet that handle_link_proof sends.
// Outside Handshake, or on the initiator, the packet has no effect.
void handle_rtt(StdNodeCore& core, const LinkId& id, const Packet& packet, std::uint64_t now_s) {
  const auto it = core.links.find(id);
  if (it == core.links.end()) return;
  Link& link = it->second;
  if (link.state != LinkState::Handshake || link.initiator) return;
  const auto rtt = handle_rtt_packet(link, packet.payload.bytes());
  if (!rtt) return;
  // The round trip is the peer's figure, in seconds, as decoded from the packet. It replaces the
  // keepalive set when the request came in, with the override still passed along.
  link.set_keepalive(keepalive_from_rtt(rtt.value(), link.keepalive_override_s));
  link.established_at_s = now_s;
  mark_inbound(link, now_s);
  // Ends PendingIncoming, so a request repeated after this no longer gets the cached proof.
  link.phase = LinkPhase{};
  log::debug(kLinkManagement,
             "Link <" + hex(id) + "> established (responder), RTT " + fixed3(rtt.value()) + "s");
  log_establishment(link);
  core.node_events.emplace_back(node_event::LinkEstablished{id, link.destination_hash, false});
}

// --- channel ---

std::optional<std::vector<std::uint8_t>> build_channel_proof(const Link& link, const LinkId& id,
                                                             const Hash32& h) {
  // Asked first so that a missing key gets its own warning. In both failing cases the caller gets
  // nothing and sends no proof for that packet.
  if (!link_can_prove(link)) {
    log::warn(kLinkManagement, "link_mgr: channel proof skipped — no signing key",
              {{"link", hex(id)}});
    return std::nullopt;
  }
  auto proof = build_data_proof(link, h);
  if (!proof) {
    log::warn(kLinkManagement, "link_mgr: channel proof build failed",
              {{"hash", to_hex(h)}, {"link", hex(id)}, {"error", proof.error().debug()}});
    return std::nullopt;
  }
  log::debug(kLinkManagement, "link_mgr: channel proof generated",
             {{"hash", to_hex(h)}, {"link", hex(id)}, {"proof_len", proof->size()}});
  return std::move(proof).value();
}

// Warns at most once per 5 s about a counted condition and restarts the count.
bool rate_limited_warning(std::uint64_t& count, std::uint64_t& logged_at, std::uint64_t now_ms,
                          std::uint64_t& elapsed_s, std::uint64_t& reported) {
  ++count;
  const std::uint64_t elapsed = sat_sub(now_ms, logged_at);
  // A logged_at of 0 means no warning yet, so the first event warns at once. After a warning at
  // 10000, events at 11000 and 14999 are counted in silence and one at 15000 reports 3 in 5 s.
  if (logged_at != 0 && elapsed < 5000) return false;
  elapsed_s = elapsed / 1000;
  reported = count;
  count = 0;
  logged_at = now_ms;
  return true;
}

void handle_channel_packet(StdNodeCore& core, const LinkId& id, const Packet& packet,
                           const Hash32& h, std::uint64_t now_ms, std::uint64_t now_s) {
  const auto it = core.links.find(id);
  if (it == core.links.end()) {
    log::trace(kLinkManagement, "Channel packet for unknown link, ignoring", {{"link", hex(id)}});
    return;
  }
  Link& link = it->second;
  if (link.state != LinkState::Active) {
    log::trace(kLinkManagement, "Channel packet for non-active link, ignoring",
               {{"link", hex(id)}});
    return;
  }
  mark_inbound(link, now_s);
  std::uint64_t elapsed_s = 0, reported = 0;
  // With no room left at the host the packet is turned away before it is decrypted, and no proof
  // is sent. An unset budget means no limit.
  if (core.host_sink_budget && *core.host_sink_budget == 0) {
    if (rate_limited_warning(core.channel_refused_count, core.channel_refused_logged_at_ms, now_ms,
                             elapsed_s, reported)) {
      log::warn(kLinkManagement, "link_mgr: channel packet refused — host sink full, " +
                                     std::to_string(reported) + " refused in last " +
                                     std::to_string(elapsed_s) + "s (sender will retransmit)");
    }
    return;
  }
  const auto envelope = link_decrypt(link, packet.payload.bytes());
  if (!envelope) {
    log::debug(kLinkManagement, "Channel packet decryption failed", {{"link", hex(id)}});
    return;
  }
  // The channel is made when the first channel packet decrypts, starting from the round trip known
  // by then.
  if (!link.channel) link.channel = channel_new(link_rtt_ms(link));
  // Lowers the host's budget by the messages handed over, stopping at zero because the count is
  // unsigned and would wrap.
  const auto lower_budget = [&](std::uint64_t n) {
    if (core.host_sink_budget) *core.host_sink_budget -= std::min(*core.host_sink_budget, n);
  };
  // Proofs are gathered here and sent at the very end, after the last use of the link reference
  // and its channel.
  std::vector<std::vector<std::uint8_t>> proofs;
  const auto prove = [&](const Hash32& hash) {
    if (auto p = build_channel_proof(link, id, hash)) proofs.push_back(std::move(*p));
  };
  bool dropped = false;
  // The packet's hash goes in with the message, so that one buffered out of order can still be
  // proved when its turn comes.
  auto outcome = channel_receive(*link.channel, envelope.value(), h);
  if (!outcome) {
    if (outcome.error().kind == ChannelError::Kind::RxRingFull) {
      // The message had no place in the ring, so it gets no proof. The drain below still runs.
      dropped = true;
    } else {
      log::debug(kLinkManagement, "link_mgr: channel receive failed",
                 {{"e", outcome.error().debug()}});
    }
  } else if (auto* in_order = std::get_if<ChannelInOrder>(&outcome.value())) {
    ChannelMessage& m = in_order->message;
    log::debug(kLinkManagement, "link_mgr: channel message received (in-order)",
               {{"seq", m.sequence}, {"msgtype", m.msgtype}, {"len", m.data.size()}});
    // The data is moved into the event, which is why the log line above reads its size first.
    core.node_events.emplace_back(
        node_event::MessageReceived{id, std::move(m.data), m.msgtype, m.sequence});
    lower_budget(1);
    prove(h);
  } else if (std::holds_alternative<ChannelBuffered>(outcome.value())) {
    // No proof yet: a buffered message is proved when it is taken in order below, so a proof
    // stands for a message handed to the host.
    log::debug(kLinkManagement, "link_mgr: channel message buffered (out-of-order)");
  } else if (std::holds_alternative<ChannelAlreadyDelivered>(outcome.value())) {
    // The message went to the host earlier, so there is no second event, but it is proved again in
    // case the first proof was lost.
    prove(h);
  }
  // Hands over what the new message has unblocked, as far as the budget goes. With a budget of 3,
  // message 5 arriving and 6, 7 and 8 buffered, 5 leaves 2, then 6 and 7 follow and 8 waits.
  const auto taken =
      channel_take_in_order(*link.channel, core.host_sink_budget.value_or(UINT64_MAX));
  lower_budget(taken.size());
  for (const auto& slot : taken) {
    core.node_events.emplace_back(node_event::MessageReceived{
        id, slot.message.data, slot.message.msgtype, slot.message.sequence});
    // Uses the hash stored with the message, not the one of the packet being handled, since the
    // sender matches a proof to the packet it sent.
    prove(slot.packet_hash);
  }
  // The order of the test matters: the counter goes up inside the call, so it must run for dropped
  // messages alone.
  if (dropped && rate_limited_warning(core.rx_ring_dropped_count, core.rx_ring_dropped_logged_at_ms,
                                      now_ms, elapsed_s, reported)) {
    log::warn(kLinkManagement, "link_mgr: channel rx_ring full — " + std::to_string(reported) +
                                   " messages dropped in last " + std::to_string(elapsed_s) +
                                   "s (cap=" + std::to_string(kChannelRxRingCap) + ")");
  }
  for (const auto& p : proofs) send_link_packet(core, id, p);
}

}  // namespace

// Reports a link refused for want of room, with the number of links held and the cap, or 0 if
// there is none. The event reaches the host whether or not debug logging is on.
void refuse_link_budget(StdNodeCore& core, const DestinationHash& destination) {
  const std::uint64_t count = core.links.size();
  const std::uint64_t max = core.link_cap.value_or(0);
  if (log::enabled(log::Level::kDebug)) {
    log::debug(kLink, "LINK_REFUSED reason=budget links=" + std::to_string(count) +
                          " max=" + std::to_string(max) + " dest=" + hex(destination));
  }
  core.node_events.emplace_back(node_event::LinkRefused{destination, count, max});
}

// Entry point for link packets. Proofs and requests leave by the first switch and announces are
// ignored; data packets go on to be sorted by context. The second switch returns for contexts that
// need no hash, and the third serves those that do.
void handle_link_packet(StdNodeCore& core, const Packet& packet,
                        const std::optional<Hash32>& packet_hash, std::uint64_t now_ms,
                        InterfaceId interface) {
  switch (packet.packet_type) {
    case PacketType::Proof:
      return handle_link_proof(core, packet, now_ms, interface);
    case PacketType::Announce:
      return;
    case PacketType::LinkRequest: {
      // The link id is a hash over the request's bytes, which only its fields still hold here.
      const auto raw = repacked(packet);
      if (!raw) return;
      return handle_link_request(core, packet, *raw, interface);
    }
    case PacketType::Data:
      break;
  }
  const std::uint64_t now_s = now_ms / 1000;
  // In a link's packets the destination field holds the link id.
  const LinkId id{packet.destination_hash.bytes};
  // Has to come before the handlers, several of which turn away a link that is not Active. The
  // table is checked after it, so the lookup sees what recovery left.
  recover_from_stale(core, id, now_s);
  if (!core.links.contains(id)) {
    log::trace(kLinkManagement, "Link data packet for unknown link, ignoring", {{"link", hex(id)}});
    return;
  }
  // Any data packet on a known link shows that the peer is answering, so this runs before its
  // context is looked at.
  confirm_rtt_by_inbound(core.links, id);
  const ContextKind kind = packet.context.kind();
  switch (kind) {
    // These three steer the link itself and leave before the activity line, so they are not logged
    // as data.
    case ContextKind::Keepalive:
      return handle_keepalive(core, id, packet, now_s);
    case ContextKind::LinkClose:
      return handle_close(core, id, packet);
    case ContextKind::Lrrtt:
      return handle_rtt(core, id, packet, now_s);
    default:
      break;
  }
  if (log::enabled(log::Level::kDebug)) {
    std::string ctx = packet.context.debug();
    if (kind == ContextKind::Unknown) ctx = "Unknown";
    log::debug(kLink, "LINK_ACTIVITY link=" + hex(id) +
                          " kind=data t_ms=" + std::to_string(now_ms) + " ctx=" + ctx);
  }
  // Contexts that break out here have their hash worked out below, and those without a case in the
  // last switch end as plain data. A newly served context that needs no hash should return from
  // this switch.
  switch (kind) {
    case ContextKind::None:
    case ContextKind::ResourcePrf:
    case ContextKind::PathResponse:
    case ContextKind::Command:
    case ContextKind::CommandStatus:
    case ContextKind::LinkProof:
    case ContextKind::Lrproof:
    case ContextKind::Channel:
    case ContextKind::Request:
      break;
    case ContextKind::Resource:
      return on_resource_part(core, id, packet.payload.bytes(), now_ms, now_s);
    case ContextKind::ResourceAdv:
      return on_resource_advertisement(core, id, packet.payload.bytes(), now_ms, now_s);
    case ContextKind::ResourceReq:
      return handle_resource_request(core, id, packet.payload.bytes(), now_ms, now_s);
    case ContextKind::ResourceHmu:
      return on_resource_hashmap_update(core, id, packet.payload.bytes(), now_ms, now_s);
    case ContextKind::ResourceIcl:
      // The flag is what tells the two cancel contexts apart in the shared handler: true for
      // ResourceIcl, false for ResourceRcl.
      return on_resource_cancel(core, id, true);
    case ContextKind::ResourceRcl:
      return on_resource_cancel(core, id, false);
    case ContextKind::CacheRequest:
      return on_cache_request(core, id, packet.payload.bytes(), now_s);
    case ContextKind::Response:
      return on_response_packet(core, id, packet.payload.bytes(), now_s);
    case ContextKind::LinkIdentify:
      return on_link_identify(core, id, packet.payload.bytes(), now_s);
    case ContextKind::Unknown:
      log::debug(kLinkManagement, "Link packet with unrecognised context byte, not interpreted",
                 {{"link", hex(id)}, {"ctx", packet.context.byte()}});
      return;
    default:
      // Contexts that never travel as link data (announce path responses aside) end here.
      log::trace(kLinkManagement, "Link packet context not served by this node core",
                 {{"link", hex(id)}, {"ctx", packet.context.debug()}});
      return;
  }
  // The rest prove the packet or key a request by its hash.
  const auto hash = hash_of(packet, packet_hash);
  // Without a hash the packet could be neither proved nor used as a request's key, so it is
  // dropped.
  if (!hash) return;
  switch (kind) {
    case ContextKind::Channel:
      return handle_channel_packet(core, id, packet, *hash, now_ms, now_s);
    case ContextKind::Request:
      return on_request_packet(core, id, packet.payload.bytes(), *hash, now_s);
    // Takes the remaining contexts, such as None, Command or PathResponse. The data event carries
    // the link id and the bytes but not the context.
    default:
      return handle_plain_data(core, id, packet, *hash, now_s);
  }
}

}  // namespace bravindle
