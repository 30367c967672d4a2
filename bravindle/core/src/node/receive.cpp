// The collection step of every node-core operation: the engine's events become host events,
// packets for local destinations are delivered, link traffic goes to the link manager, and
// one NodeOutput leaves with the queued sends, the host events and the next deadline.

#include <algorithm>

#include "bravindle/core/node.hpp"
#include "node/common.hpp"

namespace bravindle {

namespace {

// The mirror of known identities follows the transport's bounded table: once it outgrows that
// table's bound by an eighth, the entries the table has evicted go (so a flood of new
// identities costs amortised logarithmic work and bounded memory). The node's own
// destinations are never in the mirror's way: they are looked up in `destinations` first.
void trim_known_identities(StdNodeCore& core) {
  const std::size_t cap = core.transport.known_identities.max_entries();
  if (core.known_identities.size() <= cap + cap / 8) return;
  std::erase_if(core.known_identities, [&](const auto& entry) {
    return !core.transport.known_identities.contains(entry.first);
  });
}

}  // namespace


using namespace node_detail;

namespace {

const char* packet_type_name(PacketType type) {
  switch (type) {
    case PacketType::Data:
      return "Data";
    case PacketType::Announce:
      return "Announce";
    case PacketType::LinkRequest:
      return "LinkRequest";
    case PacketType::Proof:
      return "Proof";
  }
  return "Unknown";
}

// Link traffic goes on with the hash the engine took of the bytes as they came in (for
// deduplication): proofs and request ids are over those bytes, so no handler hashes the packet
// again, and a resource part is never packed back into bytes at all.
void deliver_to_link_manager(StdNodeCore& core, const DeliverLocal& event, std::uint64_t now_ms) {
  handle_link_packet(core, *event.packet, event.packet_hash, now_ms, event.receiving_interface);
}

void deliver_local(StdNodeCore& core, const DeliverLocal& event, std::uint64_t now_ms) {
  const Packet& packet = *event.packet;
  const DestinationHash d = packet.destination_hash;
  if (log::enabled(log::Level::kDebug)) {
    log::debug(kNode, "node: PacketReceived dest=<" + hex(d) + "> type=" +
                          packet_type_name(packet.packet_type) + " ctx=" + packet.context.debug() +
                          " iface=" + std::to_string(event.receiving_interface));
  }
  if (packet.context.kind() == ContextKind::Unknown) {
    record_drop(core.transport, event.packet_hash, packet, event.receiving_interface,
                DropReason::UnknownContext);
    log::debug(kNode, "Dropped locally-addressed packet, unrecognised context byte",
               {{"dest", hex(d)}, {"ctx", packet.context.byte()}});
    return;
  }
  const bool link_traffic =
      packet.packet_type == PacketType::LinkRequest || packet.packet_type == PacketType::Proof ||
      (packet.packet_type == PacketType::Data && core.links.contains(LinkId{d.bytes}));
  if (link_traffic) return deliver_to_link_manager(core, event, now_ms);
  const auto dest = core.destinations.find(d);
  if (dest == core.destinations.end()) {
    log::trace(kNode, "Dropped packet, no destination registered", {{"dest", hex(d)}});
    return;
  }
  const DestinationType type = dest->second.destination_type;
  std::vector<std::uint8_t> data;
  if (type == DestinationType::Single || type == DestinationType::Group) {
    auto plain = destination_decrypt(dest->second, packet_payload(packet));
    if (!plain) {
      const bool single = type == DestinationType::Single;
      record_drop(core.transport, event.packet_hash, packet, event.receiving_interface,
                  single ? DropReason::SingleDecryptFail : DropReason::GroupDecryptFail);
      log::trace(
          kNode,
          single ? "Dropped packet, decryption failed" : "Dropped packet, group decryption failed",
          {{"dest", hex(d)}});
      return;
    }
    data = std::move(plain).value();
  } else {
    const auto payload = packet_payload(packet);
    data.assign(payload.begin(), payload.end());
  }
  core.node_events.emplace_back(
      node_event::PacketReceived{d, std::move(data), event.receiving_interface});
}

// A packet of a local destination that the engine offers for proving.
void handle_proof_request(StdNodeCore& core, const ProofCandidate& event) {
  const auto dest = core.destinations.find(event.destination_hash);
  if (dest == core.destinations.end()) return;
  if (dest->second.proof_strategy == kProveAll && dest->second.identity) {
    // A public-only identity cannot sign: the proof fails as unsendable.
    const auto sent =
        dest->second.identity->has_private_key()
            ? prove_packet(core.transport, event.packet_hash, event.destination_hash,
                           *dest->second.identity, event.receiving_interface, event.via_peer)
            : TransportResult(Err{TransportSendError(TransportSendError::Kind::NoPath)});
    if (!sent) {
      log::warn(kNode, "failed to send auto-proof for PROVE_ALL: " + sent.error().display());
    }
  } else if (dest->second.proof_strategy == kProveApp) {
    core.node_events.emplace_back(node_event::PacketProofRequested{
        event.packet_hash, event.destination_hash, event.receiving_interface, event.via_peer});
  }
}

// A proof of one of this node's receipts: checked against the destination's known identity.
void handle_proof_received(StdNodeCore& core, const ReceiptProof& event) {
  const Identity* identity = nullptr;
  if (const auto local = core.destinations.find(event.destination_hash);
      local != core.destinations.end() && local->second.identity) {
    identity = &*local->second.identity;
  } else if (const auto known = core.known_identities.find(event.destination_hash);
             known != core.known_identities.end()) {
    identity = &known->second;
  }
  const bool valid =
      identity != nullptr &&
      std::equal(event.packet_hash.begin(), event.packet_hash.end(), event.proof.begin()) &&
      identity->verify(event.packet_hash, std::span(event.proof).subspan(32));
  if (valid) {
    // The receipt stays, settled: the maintenance pass lets it go without reporting a timeout.
    if (Receipt* receipt = core.transport.receipts.get_mut(event.receipt_key)) {
      receipt->concluded = true;
    }
    core.node_events.emplace_back(node_event::PacketDeliveryConfirmed{event.receipt_key});
  } else {
    core.node_events.emplace_back(
        node_event::DeliveryFailed{event.receipt_key, DeliveryError::InvalidProof});
  }
}

// A path request for one of this node's destinations: a fresh announce, marked as a path
// response, waits 400 ms in the announce table for the interface that asked.
void answer_local_path_request(StdNodeCore& core, const LocalPathRequest& event,
                               std::uint64_t now_ms) {
  const auto dest = core.destinations.find(event.destination_hash);
  if (dest == core.destinations.end()) return;
  const std::string d = hex(event.destination_hash);
  if (dest->second.explicit_hash) {
    log::debug(kNode, "Path request for explicit-hash <" + d + "> answered with silence");
    return;
  }
  const std::uint64_t emission = announce_timestamp_secs(core.transport, now_ms);
  auto announce = build_announce(dest->second, core.random, now_ms, emission);
  if (!announce) {
    log::warn(kNode, "Failed to generate fresh path response for <" + d +
                         ">: " + announce.error().display());
    return;
  }
  announce->context = PacketContext(ContextKind::PathResponse);
  std::vector<std::uint8_t> packed(500);
  const auto n = pack_packet(announce.value(), packed);
  if (!n) return;
  packed.resize(n.value());
  core.transport.announce_cache.insert(event.destination_hash, packed);
  stash_announce_entry(core.transport, event.destination_hash);
  AnnounceEntry entry;
  entry.retransmit_timeout = sat_add(now_ms, 400);
  entry.attached_interface = event.interface;
  entry.receiving_interface = event.interface;
  entry.raw = std::move(packed);
  entry.received_at = now_ms;
  entry.retries = 1;
  entry.block_rebroadcasts = true;
  core.transport.announce_table.insert(event.destination_hash, std::move(entry));
  log::debug(kNode, "Fresh path response generated for <" + d + ">");
}

void drain_transport_events(StdNodeCore& core, std::uint64_t now_ms) {
  std::vector<TransportEvent> events = std::move(core.transport.event_queue);
  core.transport.event_queue.clear();
  for (auto& event : events) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, DeliverLocal>) {
            deliver_local(core, e, now_ms);
          } else if constexpr (std::is_same_v<E, ProofCandidate>) {
            handle_proof_request(core, e);
          } else if constexpr (std::is_same_v<E, ReceiptProof>) {
            handle_proof_received(core, e);
          } else if constexpr (std::is_same_v<E, AnnounceReceived>) {
            const auto& key = e.announce.public_key;
            if (auto identity = Identity::from_public_key(key)) {
              core.known_identities.insert_or_assign(e.announce.destination_hash,
                                                     std::move(identity).value());
              trim_known_identities(core);
              core.known_identities_changed = true;
              ++core.identities_learned;
            }
            core.node_events.emplace_back(
                node_event::AnnounceReceived{std::move(e.announce), e.receiving_interface});
          } else if constexpr (std::is_same_v<E, PathLost>) {
            core.node_events.emplace_back(node_event::PathLost{e.destination_hash});
          } else if constexpr (std::is_same_v<E, DeliveryFailed>) {
            core.node_events.emplace_back(
                node_event::DeliveryFailed{e.packet_hash, DeliveryError::Timeout});
          } else if constexpr (std::is_same_v<E, LocalPathRequest>) {
            answer_local_path_request(core, e, now_ms);
            core.node_events.emplace_back(node_event::PathRequestReceived{e.destination_hash});
          } else if constexpr (std::is_same_v<E, PathFound>) {
            core.node_events.emplace_back(
                node_event::PathFound{e.destination_hash, e.hops, e.receiving_interface});
          } else {
            core.node_events.emplace_back(std::move(e));
          }
        },
        event);
  }
}

void finish_request_resources(StdNodeCore& core, std::uint64_t now_ms) {
  const std::size_t count = core.node_events.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto settle = [&](const LinkId& link_id, const Hash32& resource, bool is_sender,
                            bool failed) {
      auto& map = is_sender ? core.outgoing_request_resources : core.incoming_request_resources;
      const auto entry = map.find(resource);
      if (entry == map.end()) return;
      const Hash16 request_id = entry->second;
      const auto pending = core.pending_requests.find(request_id);
      if (pending == core.pending_requests.end() || pending->second.link_id != link_id) return;
      map.erase(entry);
      if (failed) {
        const LinkId request_link = pending->second.link_id;
        core.pending_requests.erase(pending);
        core.node_events.emplace_back(node_event::RequestTimedOut{request_link, request_id});
        return;
      }
      const bool still_receiving = std::any_of(
          core.incoming_request_resources.begin(), core.incoming_request_resources.end(),
          [&](const auto& e) { return e.second == request_id; });
      if (is_sender && still_receiving) return;
      pending->second.timeout_from_ms = now_ms;
    };
    if (const auto* c = std::get_if<node_event::ResourceCompleted>(&core.node_events[i])) {
      settle(c->link_id, c->resource_hash, c->is_sender, false);
    } else if (const auto* f = std::get_if<node_event::ResourceFailed>(&core.node_events[i])) {
      settle(f->link_id, f->resource_hash, f->is_sender, true);
    }
  }
}

}  // namespace

StdNodeCore::StdNodeCore(TransportSettings settings, const StorageCaps& caps)
    : transport(std::move(settings), caps) {}

void register_destination(StdNodeCore& core, Destination destination) {
  const DestinationHash hash = destination.hash;
  // Only inbound destinations take packets addressed to them.
  if (destination.direction == Direction::In) core.transport.local_destinations.insert(hash.bytes);
  if (const auto held = core.destinations.find(hash); held != core.destinations.end()) {
    const Destination& before = held->second;
    const bool same_identity =
        before.identity.has_value() == destination.identity.has_value() &&
        (!before.identity || before.identity->hash() == destination.identity->hash());
    if (before.name_hash != destination.name_hash || !same_identity) {
      log::warn(kNode, "register_destination replaces a different destination under <" +
                           hex(hash) +
                           "> (explicit-hash collision or misuse; last registration wins)");
    }
  }
  core.destinations.insert_or_assign(hash, std::move(destination));
}

NodeOutput receive_frame(StdNodeCore& core, InterfaceId interface,
                         std::span<const std::uint8_t> frame) {
  std::optional<Hash32> known;
  const auto handled = handle_inbound_packet(core.transport, interface, frame, known, false);
  // A refused frame costs the sender nothing and the next frame goes on; the line is written
  // only when TRACE passes for this target (the interface name and the error text cost work).
  if (!handled && log::enabled(log::Level::kTrace, kNode)) {
    log::trace(kNode, "Failed to process incoming packet on " +
                          interface_label(core.transport.interface_names, interface) + ": " +
                          handled.error().display());
  }
  return on_packet_received(core);
}

NodeOutput on_packet_received(StdNodeCore& core) {
  const std::uint64_t now_ms = core.now_ms();
  drain_transport_events(core, now_ms);
  finish_request_resources(core, now_ms);
  NodeOutput out;
  out.actions = std::move(core.transport.action_queue);
  core.transport.action_queue.clear();
  out.events = std::move(core.node_events);
  core.node_events.clear();
  if (!core.link_id_backward_aliases.empty()) {
    for (auto& event : out.events) {
      std::visit(
          [&](auto& e) {
            if constexpr (requires { e.link_id; }) {
              if constexpr (std::is_same_v<std::decay_t<decltype(e.link_id)>, LinkId>) {
                const auto it = core.link_id_backward_aliases.find(e.link_id);
                if (it != core.link_id_backward_aliases.end()) e.link_id = it->second;
              }
            }
          },
          event);
    }
  }
  out.next_deadline_ms = next_deadline(core);
  return out;
}

std::optional<std::uint64_t> next_deadline(const StdNodeCore& core) {
  const std::uint64_t now = core.now_ms();
  std::optional<std::uint64_t> best;
  const auto take = [&](std::uint64_t t) { best = best ? std::min(*best, t) : t; };
  for (const auto& [d, entry] : core.transport.announce_table.entries()) {
    if (entry.second.retransmit_timeout) take(*entry.second.retransmit_timeout);
  }
  if (core.transport.settings.enable_transport) take(sat_add(now, 60000));
  if (core.next_management_announce_ms) take(*core.next_management_announce_ms);
  bool frequent = false;
  for (const auto& [id, link] : core.links) {
    if (link.phase.kind == LinkPhase::Kind::PendingOutgoing) {
      take(sat_add(link.phase.created_at_ms, establishment_threshold_ms(link)));
    } else if (link.phase.kind == LinkPhase::Kind::PendingIncoming) {
      take(sat_add(link.phase.proof_sent_at_ms, establishment_threshold_ms(link)));
    }
    if (link.initiator && link.state == LinkState::Active && !link.rtt_confirmed &&
        link.rtt_attempts >= 1 && link.rtt_attempts <= 5 && link.rtt_sent_at_ms) {
      const std::uint64_t wait =
          link.rtt_us ? std::max<std::uint64_t>(10000, sat_mul(3, link_rtt_ms(link))) : 10000;
      take(sat_add(*link.rtt_sent_at_ms, wait));
    }
    if (link.state == LinkState::Active && link.last_inbound_s != 0) {
      take(sat_mul(sat_add(link.last_inbound_s, link.stale_s), 1000));
    }
    if (link.state == LinkState::Stale || link.channel) frequent = true;
    if (link.initiator && link.state == LinkState::Active) {
      const std::optional<std::uint64_t> basis =
          link.last_keepalive_s != 0 ? std::optional(link.last_keepalive_s) : link.established_at_s;
      if (basis) take(sat_mul(sat_add(*basis, link.keepalive_s), 1000));
    }
  }
  for (const auto& r : core.link_receipts) take(r.deadline_ms);
  // Transfer timers scale with the round trip, which is milliseconds on a fast medium: a
  // quarter-second sweep keeps a lost part request from stalling a transfer for long.
  for (const auto& [id, slots] : core.link_resources) {
    if (slots.incoming || slots.outgoing) {
      take(sat_add(now, 250));
      break;
    }
  }
  if (frequent) take(sat_add(now, 1000));
  return best;
}

}  // namespace bravindle
