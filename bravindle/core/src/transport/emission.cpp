// The announce transmission pass: rebroadcasts, targeted path responses and their retries,
// the announce stash, and the per-interface broadcast under airtime caps.

#include <algorithm>

#include "bravindle/core/transport.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

constexpr std::size_t kTransmissionsKept = 48;
constexpr std::uint64_t kRetryBaseMs = 5000;
// Room for packing one announce. If packing into it fails, send_per_interface leaves without
// sending or queueing.
constexpr std::size_t kPerInterfaceBuffer = 500;
// Indexed by the numeric value of AnnounceOccasion, so the order must follow the enumerators.
constexpr const char* kOccasionWords[] = {"transit", "local", "uncapped", "path-response"};

// What one send needs, copied out of the announce table. The sending loop removes and inserts
// entries, so a reference into the table could go stale. A set attached interface means a targeted
// send.
struct ToSend {
  DestinationHash destination;
  std::vector<std::uint8_t> raw;
  std::optional<InterfaceId> attached;
  InterfaceId receiving_interface = 0;
  bool block_rebroadcasts = false;
  std::uint8_t hops = 0;
};

std::string target_form(const std::optional<InterfaceId>& i) {
  return i ? "Some(" + std::to_string(*i) + ")" : "None";
}

// Puts the stashed entry back into the announce table under its destination, and does nothing when
// none is stashed. The entry is moved out before the erase, which would otherwise destroy it.
void take_back_stashed(TransportEngine& engine, const DestinationHash& d) {
  const auto it = engine.announce_stash.find(d);
  if (it == engine.announce_stash.end()) return;
  AnnounceEntry entry = std::move(it->second);
  engine.announce_stash.erase(it);
  engine.announce_table.insert(d, std::move(entry));
}

// Needs s.attached to be set, since it is dereferenced unchecked; emit_announce comes here only in
// that case. A packet over the hop limit or one that fails to pack leaves no transmission record
// and no event.
void send_targeted(TransportEngine& engine, const Packet& packet, const ToSend& s) {
  const unsigned limit = detail::forward_hop_limit(engine);
  if (packet.hops > limit) {
    fenra::base::log::debug(trace::kTransport, "Dropped targeted path response, max hops exceeded",
                            {{"dest", trace::dst(s.destination)},
                             {"hops", static_cast<unsigned>(packet.hops)},
                             {"max_hops", limit}});
    count_drop(engine, DropReason::ForwardMaxHops);
    return;
  }
  auto frame = detail::pack_frame(packet);
  if (!frame.ok()) return;
  const InterfaceId to = *s.attached;
  if (trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug, "Sending targeted path response for <" +
                                      trace::dst(s.destination) +
                                      "> to iface:" + std::to_string(to) + " (" +
                                      std::to_string(frame->size()) + " bytes)");
  }
  send_on_interface(engine, to, std::move(frame).value(), std::nullopt, std::nullopt);
  record_announce_transmission(engine, to);
  detail::ann_tx(engine, AnnounceOccasion::PathResponse, s.destination, packet.hops,
                 trace::iface(engine, to));
  engine.event_queue.emplace_back(
      AnnounceTransmitted{to, s.destination, AnnounceOccasion::PathResponse, packet.hops});
}

// Queues a single broadcast for all interfaces, without airtime accounting. It is used for this
// node's own announces, at zero hops, and for relayed ones when no interface has an airtime entry.
void send_to_all(TransportEngine& engine, const Packet& packet, const ToSend& s) {
  const AnnounceOccasion occasion =
      packet.hops == 0 ? AnnounceOccasion::Local : AnnounceOccasion::Uncapped;
  const unsigned limit = detail::forward_hop_limit(engine);
  if (packet.hops > limit) {
    fenra::base::log::debug(trace::kTransport, "Dropped broadcast packet, max hops exceeded",
                            {{"hops", static_cast<unsigned>(packet.hops)}, {"max_hops", limit}});
    count_drop(engine, DropReason::ForwardMaxHops);
    return;
  }
  auto frame = detail::pack_frame(packet);
  if (!frame.ok()) return;
  // Hashed before the frame is moved into the queue. Caching the hash lets is_known_packet
  // recognise the frame if it is heard back.
  const Hash32 hash = full_packet_hash(frame.value());
  cache_packet_hash(engine, hash);
  std::vector<InterfaceId> skip;
  if (packet.packet_type == PacketType::Announce) {
    skip = announce_skip_list(engine, s.destination,
                              engine.local_destinations.contains(s.destination.bytes));
  }
  queue_broadcast(engine, std::move(frame).value(), std::nullopt, std::nullopt, std::move(skip),
                  hash_prefix(hash));
  ++engine.packets_forwarded;
  detail::ann_tx(engine, occasion, s.destination, packet.hops, "all");
  engine.event_queue.emplace_back(
      AnnounceTransmitted{std::nullopt, s.destination, occasion, packet.hops});
}

// Decides for each interface separately. One with an airtime entry sends at once, or queues the
// announce, or refuses it when its queue is full; one without an entry sends straight away.
// Interfaces on the skip list get nothing.
void send_per_interface(TransportEngine& engine, const Packet& packet, const ToSend& s) {
  if (packet.hops > detail::forward_hop_limit(engine)) {
    count_drop(engine, DropReason::ForwardMaxHops);
    return;
  }
  std::vector<std::uint8_t> frame(kPerInterfaceBuffer);
  const auto n = pack_packet(packet, frame);
  if (!n.ok()) return;
  // Cut to the bytes actually written, since the hash, the airtime and the sends all use the whole
  // vector.
  frame.resize(n.value());
  const std::uint64_t t = engine.now_ms();
  cache_packet_hash(engine, full_packet_hash(frame));
  const DestinationHash& d = s.destination;
  const auto skip = announce_skip_list(engine, d, engine.local_destinations.contains(d.bytes));
  const auto skipped = [&](InterfaceId id) {
    return std::find(skip.begin(), skip.end(), id) != skip.end();
  };
  std::uint64_t emitted_at = 0;
  if (const auto parsed = parse_announce(packet); parsed.ok()) {
    // Bytes 5 to 9 of the random hash form a big-endian number: 00 00 00 01 02 gives 258. If the
    // announce does not parse, the value stays 0 and can never displace a queued announce.
    for (std::size_t i = 5; i < 10; ++i) emitted_at = (emitted_at << 8) | parsed->random_hash[i];
  }

  std::vector<std::pair<InterfaceId, AnnounceOccasion>> sent;
  std::vector<std::pair<InterfaceId, const char*>> suppressed;
  for (auto& [id, air] : engine.announce_airtime) {
    if (skipped(id)) {
      suppressed.emplace_back(id, "interface_mode");
    } else if (air.next_announce_at <= t) {
      engine.action_queue.emplace_back(SendOnInterface{frame, id, std::nullopt});
      // Books the airtime of this frame. At t = 10000 with a wait of 400 ms the interface is free
      // again at 10400, and an announce at 10300 goes to the queue. The sum saturates instead of
      // wrapping to an early time.
      air.next_announce_at = detail::saturating_add(t, detail::airtime_wait_ms(air, frame.size()));
      sent.emplace_back(id, AnnounceOccasion::Transit);
    } else if (air.announce_queue.size() >= engine.settings.announce_queue_max) {
      suppressed.emplace_back(id, "queue_full");
    } else {
      // One queue slot for each destination. A newer emission replaces the waiting one in place,
      // so it keeps its position; an equal or older one changes nothing.
      const auto queued =
          std::find_if(air.announce_queue.begin(), air.announce_queue.end(),
                       [&](const QueuedAnnounce& q) { return q.destination_hash == d; });
      if (queued == air.announce_queue.end()) {
        air.announce_queue.push_back(QueuedAnnounce{frame, d, t, emitted_at, packet.hops});
      } else if (queued->emitted_at < emitted_at) {
        queued->frame = frame;
        queued->hops = packet.hops;
        queued->queued_at = t;
        queued->emitted_at = emitted_at;
      }
      // Also noted for an announce that was just queued: it has not been sent now, but may be
      // later.
      suppressed.emplace_back(id, "airtime_cap");
    }
  }
  for (const auto& [id, name] : engine.interface_names) {
    // Interfaces with an airtime entry were settled in the loop above; without this test they
    // would get the frame twice.
    if (engine.announce_airtime.contains(id)) continue;
    if (skipped(id)) {
      suppressed.emplace_back(id, "interface_mode");
      continue;
    }
    engine.action_queue.emplace_back(SendOnInterface{frame, id, std::nullopt});
    sent.emplace_back(id, AnnounceOccasion::Uncapped);
  }
  // Counts the announce once, however many interfaces took it.
  ++engine.packets_forwarded;
  std::optional<PacketHashPrefix> ph;
  if (packet_trace_enabled()) ph = hash_prefix(full_packet_hash(frame));
  for (const auto& [id, occasion] : sent) {
    const std::string name = trace::iface(engine, id);
    if (ph) trace::pkt_tx(engine, *ph, name, frame);
    detail::ann_tx(engine, occasion, d, packet.hops, name);
    engine.event_queue.emplace_back(AnnounceTransmitted{id, d, occasion, packet.hops});
  }
  // Suppressions exist only as log lines, while the transmission events above are queued at any
  // log level.
  if (!trace::enabled(Level::kDebug)) return;
  const std::string dst = trace::dst(d);
  for (const auto& [id, reason] : suppressed) {
    const std::string name = trace::iface(engine, id);
    trace::event(Level::kDebug, trace::kTransport, "ANN_TX_SUPPRESSED",
                 {{"dst", dst},
                  {"hops", static_cast<unsigned>(packet.hops)},
                  {"iface", name},
                  {"suppressed", true},
                  {"reason", reason}});
  }
}

}  // namespace

const char* to_string(AnnounceOccasion occasion) noexcept {
  // The mask keeps the index within the four words for any value.
  return kOccasionWords[static_cast<std::size_t>(occasion) & 3];
}

// Keeps the latest 48 send times of an interface: the 49th pushes out the first. The ring is
// created on first use.
void record_announce_transmission(TransportEngine& engine, InterfaceId interface) {
  auto& ring = engine.outgoing_announce_times[interface];
  if (ring.size() >= kTransmissionsKept) ring.pop_front();
  ring.push_back(engine.now_ms());
}

// Copies the current entry aside and leaves the table as it is, so that emit_announce can bring it
// back once the entry replacing it is done. Nothing is stashed for a destination without an entry.
void stash_announce_entry(TransportEngine& engine, const DestinationHash& destination) {
  const AnnounceEntry* current = engine.announce_table.get(destination);
  if (current == nullptr) return;
  const auto stashed = engine.announce_stash.find(destination);
  // Across a run of path requests the ordinary announce stays stashed.
  if (stashed != engine.announce_stash.end() && !stashed->second.block_rebroadcasts &&
      current->block_rebroadcasts) {
    return;
  }
  engine.announce_stash.insert_or_assign(destination, *current);
}

// Runs in three steps: sort the entries into finished, postponed and due, apply the first two
// lists, then send what is due. The table is not changed while it is being walked, and each entry
// lands in at most one list.
void emit_announce(TransportEngine& engine, std::uint64_t now_ms) {
  std::vector<DestinationHash> finished;
  std::vector<std::pair<DestinationHash, std::uint64_t>> postponed;
  std::vector<ToSend> due;
  for (const auto& [d, seq_entry] : engine.announce_table.entries()) {
    const AnnounceEntry& e = seq_entry.second;
    // An entry starting at 0 retries is sent, rises to 1, is sent again, rises to 2 and is removed
    // by the next pass. Two rebroadcasts heard locally end it sooner.
    if (e.retries >= 2 || e.local_rebroadcasts >= 2) {
      finished.push_back(d);
      continue;
    }
    if (!e.retransmit_timeout) {
      // An entry without a timeout is not sent; it only waits out the echo window. A receive time
      // ahead of now_ms counts as age 0 instead of wrapping to a huge one.
      const std::uint64_t age = now_ms > e.received_at ? now_ms - e.received_at : 0;
      if (age >= engine.settings.announce_echo_window_ms) finished.push_back(d);
      continue;
    }
    if (*e.retransmit_timeout > now_ms || e.raw.empty()) continue;
    if (e.attached_interface) {
      const auto pace = engine.pacing_ready_at.find(*e.attached_interface);
      if (pace != engine.pacing_ready_at.end() && pace->second > now_ms) {
        postponed.emplace_back(d, pace->second);
        continue;
      }
    } else if (!engine.interface_hw_mtu.empty() && !engine.pacing_ready_at.empty()) {
      // Postponed only while every interface is paced.
      std::optional<std::uint64_t> earliest;
      // At now = 5000, ready times of 9000 and 7000 postpone the entry to 7000. An interface with
      // no ready time, or one already reached, lets it go out now.
      bool one_free = false;
      for (const auto& [id, mtu] : engine.interface_hw_mtu) {
        const auto pace = engine.pacing_ready_at.find(id);
        if (pace == engine.pacing_ready_at.end() || pace->second <= now_ms) {
          one_free = true;
          break;
        }
        earliest = earliest ? std::min(*earliest, pace->second) : pace->second;
      }
      if (!one_free) {
        // Always set here: the map is not empty, and every interface that is not free has
        // contributed its time.
        postponed.emplace_back(d, *earliest);
        continue;
      }
    }
    due.push_back(ToSend{d, e.raw, e.attached_interface, e.receiving_interface,
                         e.block_rebroadcasts, e.hops});
  }

  for (const auto& d : finished) {
    // The removal must come first. The stashed entry returns under the same key, and removing
    // afterwards would delete it.
    engine.announce_table.remove(d);
    take_back_stashed(engine, d);
  }
  for (const auto& [d, t] : postponed) {
    AnnounceEntry e = *engine.announce_table.get(d);
    e.retransmit_timeout = t;
    engine.announce_table.insert(d, std::move(e));
  }

  for (const ToSend& s : due) {
    const AnnounceEntry* current = engine.announce_table.get(s.destination);
    const unsigned r = current ? current->retries : 0;
    if (trace::enabled(Level::kDebug) ||
        fenra::base::log::enabled(Level::kDebug, trace::kAnnounceTrace)) {
      const std::string dst = trace::dst(s.destination);
      const std::string target = target_form(s.attached);
      trace::message(Level::kDebug, "announce retry firing dest=<" + dst +
                                        "> retries=" + std::to_string(r) + " target=" + target);
      fenra::base::log::emit(Level::kDebug, trace::kAnnounceTrace,
                             "ANNOUNCE_EMIT dest=" + dst + " retries=" + std::to_string(r) +
                                 " hops=" + std::to_string(s.hops) + " target=" + target);
    }
    auto parsed = unpack_packet(s.raw);
    // An entry that does not unpack is not sent, but it still falls through to the scheduling
    // below, so its retries rise and it is removed in the end.
    if (parsed.ok()) {
      Packet packet = std::move(parsed).value();
      // The hop count comes from the table entry, not from the stored bytes.
      packet.hops = s.hops;
      if (s.hops != 0) {
        // Re-sent by this node: Header2 naming this node; payload and signature untouched.
        packet.header_type = HeaderType::Header2;
        packet.transport_type = TransportType::Transport;
        packet.transport_id = engine.settings.transport_identity_hash;
      }
      // Set afresh on every send, so the context in the stored bytes does not matter.
      packet.context =
          PacketContext(s.block_rebroadcasts ? ContextKind::PathResponse : ContextKind::None);
      if (s.attached) {
        send_targeted(engine, packet, s);
      } else {
        if (s.hops == 0 || engine.announce_airtime.empty()) {
          send_to_all(engine, packet, s);
        } else {
          send_per_interface(engine, packet, s);
        }
        std::vector<InterfaceId> others;
        for (const auto& [id, name] : engine.interface_names) {
          if (id != s.receiving_interface) others.push_back(id);
        }
        for (const InterfaceId id : others) record_announce_transmission(engine, id);
      }
      // Past the hop maximum there is no further retry; a stashed entry takes the place of the
      // removed one.
      if (s.hops > engine.settings.max_hops) {
        engine.announce_table.remove(s.destination);
        take_back_stashed(engine, s.destination);
        continue;
      }
    }
    // The entry just sent was standing in for a stashed one. It goes out once, and the stashed
    // entry returns with its own timeout and retry count, so nothing is scheduled here.
    if (engine.announce_stash.contains(s.destination)) {
      take_back_stashed(engine, s.destination);
      continue;
    }
    AnnounceEntry* e = engine.announce_table.get_mut(s.destination);
    const unsigned retries = e ? e->retries : 0;
    // The window doubles with each retry: a window of 500 gives 500, then 1000. The shift is
    // capped at 4, or 16 times the window.
    const std::uint64_t window = rebroadcast_jitter_window(engine) << std::min(retries, 4u);
    const auto attempt = static_cast<std::uint8_t>(std::min(retries + 1, 255u));
    // The fixed 5000 ms comes on top of the delay: at now = 100000 with a delay of 300 the next
    // try is due at 105300.
    const std::uint64_t next = detail::saturating_add(
        now_ms + kRetryBaseMs, rebroadcast_delay(engine, s.destination, s.raw, attempt, window));
    if (e != nullptr) {
      e->retransmit_timeout = next;
      if (e->retries < 255) ++e->retries;
      if (trace::enabled(Level::kDebug)) {
        trace::message(Level::kDebug, "announce retry scheduled dest=<" +
                                          trace::dst(s.destination) +
                                          "> retries=" + std::to_string(e->retries) +
                                          " next_at_ms=" + std::to_string(next));
      }
    }
  }
}

namespace detail {

// The single place where the ANN_TX line is written, shared by the three send functions so that
// its fields stay the same.
void ann_tx(const TransportEngine& engine, AnnounceOccasion occasion, const DestinationHash& d,
            std::uint8_t hops, const std::string& iface) {
  if (!trace::enabled(Level::kDebug)) return;
  const std::string dst = trace::dst(d);
  trace::event(Level::kDebug, trace::kTransport, "ANN_TX",
               {{"occasion", to_string(occasion)},
                {"dst", dst},
                {"hops", static_cast<unsigned>(hops)},
                {"iface", iface}});
  (void)engine;
}

}  // namespace detail
}  // namespace bravindle
