// Path requests: building and sending them, the per-interface send and arrival rings that the
// rate limits read, answering received requests, asking again on a requester's behalf, and
// answering those discovery requests when the announce arrives.
//
// Every send here is only queued (send_on_interface, broadcast_raw_packet, broadcast_packet);
// the driver carries the actions out after the call.

#include <algorithm>

#include "bravindle/core/transport.hpp"
#include "fenra/crypto/rng.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// Upper bound on the send and arrival rings. It also shapes the egress limit: 48 entries spread
// over more than 10 s give a rate below 4.8 per second, under the 5.0 threshold in
// egress_limited_interfaces.
constexpr std::size_t kRingSize = 48;
constexpr std::size_t kPathRequestBuffer = 500;
// Minimum spacing between requests for one destination. request_path and reoriginate_path_request
// read and write the same path_requests table, so a request from one also holds back the other.
constexpr std::uint64_t kPathRequestWindowMs = 20'000;
constexpr std::uint64_t kDiscoveryLifetimeMs = 30'000;
constexpr std::uint64_t kLocalRequestLifetimeMs = 15'000;
// Age of a ring's oldest entry beyond which egress_limited_interfaces drops that entry.
constexpr std::uint64_t kStaleEgressMs = 10'000;
constexpr std::uint64_t kRoamingGraceMs = 1'900;
constexpr std::uint64_t kGraceMs = 400;
// Minimum gap between two retry passes over the pending discoveries.
constexpr std::uint64_t kDiscoveryRetryMs = 5'000;

// Clamps to zero when the stored time lies ahead of now. With now = 100 and then = 250 a plain
// unsigned subtraction would wrap to a huge age, and a window that has just opened would look long
// expired.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Drops the front before appending, so a ring filled here stays within 48 entries with the
// earliest push at the front. The rate computation relies on that order when it takes front() as
// the oldest time.
void push_ring(std::deque<std::uint64_t>& ring, std::uint64_t t) {
  if (ring.size() >= kRingSize) ring.pop_front();
  ring.push_back(t);
}

// An interface without a recorded mode counts as Full, so it gets the short grace delay in
// answer_after_grace.
InterfaceMode mode_of(const TransportEngine& engine, InterfaceId interface) {
  const auto it = engine.interface_modes.find(interface);
  return it == engine.interface_modes.end() ? InterfaceMode::Full : it->second;
}

// Packs into the fixed 500-byte buffer that path-request traffic uses.
Result<std::vector<std::uint8_t>, PacketError> pack_bounded(const Packet& packet) {
  std::vector<std::uint8_t> buffer(kPathRequestBuffer, 0);
  const auto packed = pack_packet(packet, buffer);
  if (!packed.ok()) return Err{packed.error()};
  // Cuts the zero-filled buffer down to the packed length, so no padding goes out with the frame.
  buffer.resize(packed.value());
  return buffer;
}

void send_counted(TransportEngine& engine, InterfaceId interface, std::vector<std::uint8_t> bytes) {
  send_on_interface(engine, interface, std::move(bytes), std::nullopt, std::nullopt);
  ++engine.packet_tx_count;
}

std::string dest_message(std::string_view head, const DestinationHash& d, std::string_view tail) {
  return std::string(head) + "<" + trace::dst(d) + ">" + std::string(tail);
}

// The level is tested first so that the two strings are formatted only when debug output is on.
void debug_dest_iface(const TransportEngine& engine, std::string_view message,
                      const DestinationHash& d, InterfaceId interface) {
  if (!trace::enabled(Level::kDebug)) return;
  const std::string dest = trace::dst(d);
  const std::string iface = trace::iface(engine, interface);
  fenra::base::log::debug(trace::kTransport, message, {{"dest", dest}, {"iface", iface}});
}

// Duplicate suppression on destination and tag; the only writer of the two tag tables.
bool remember_path_request_tag(TransportEngine& engine, const DestinationHash& d,
                               const Hash16& tag) {
  // The key is the 16 destination bytes followed by the 16 tag bytes. The same tag for another
  // destination is therefore a different request.
  PathRequestKey key{};
  std::copy(d.bytes.begin(), d.bytes.end(), key.begin());
  std::copy(tag.begin(), tag.end(), key.begin() + 16);
  // A repeat returns before anything is written, so it does not extend the life of the remembered
  // pair.
  if (engine.path_request_tag_set.contains(key)) return false;
  engine.path_request_tags.push_back(key);
  engine.path_request_tag_set.insert(key);
  // The deque keeps arrival order for eviction and the set gives the lookup, so both must lose the
  // same key. The set goes first because front() is gone after the pop. A pair pushed out by the
  // bound would be accepted as new again.
  while (engine.path_request_tags.size() > kPathRequestTagBound) {
    engine.path_request_tag_set.erase(engine.path_request_tags.front());
    engine.path_request_tags.pop_front();
  }
  return true;
}

// The cached announce re-addressed from this node, hops + 1, for a local client.
TransportResult answer_local_client(TransportEngine& engine, const DestinationHash& d,
                                    InterfaceId interface) {
  // Dereferenced on the next line without a check: the caller must have found the destination in
  // announce_cache, as handle_path_request does. An announce that fails to parse or repack leads
  // to no answer but still returns success.
  const auto cached = get_cached_announce(engine, d);
  auto parsed = unpack_packet(*cached);
  if (!parsed.ok()) return transport_ok();
  Packet p = std::move(parsed).value();
  // Saturates, because 255 + 1 would wrap to 0 in eight bits and make the farthest destination
  // look like the nearest.
  p.hops = p.hops == 255 ? 255 : static_cast<std::uint8_t>(p.hops + 1);
  p.header_type = HeaderType::Header2;
  p.transport_type = TransportType::Transport;
  // Names this node as the transport, so the client learns a path that leads through here.
  p.transport_id = engine.settings.transport_identity_hash;
  auto packed = detail::pack_frame(p);
  if (!packed.ok()) return transport_ok();
  if (trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug, dest_message("Answering path request for ", d,
                                               " from local client, path is known"));
  }
  send_on_interface(engine, interface, std::move(packed).value(), std::nullopt, std::nullopt);
  record_announce_transmission(engine, interface);
  return transport_ok();
}

// The cached announce as a path response through the announce table, after a grace delay.
TransportResult answer_after_grace(TransportEngine& engine, const DestinationHash& d,
                                   InterfaceId interface, const Hash16& tag) {
  // A local copy that serves both for parsing and as the content of the new announce entry. The
  // unchecked dereference needs the destination to be cached, which handle_path_request tests
  // before calling.
  const std::vector<std::uint8_t> raw = *get_cached_announce(engine, d);
  std::uint64_t grace = kGraceMs;
  if (mode_of(engine, interface) == InterfaceMode::Roaming) {
    const PathEntry* path = engine.path_table.get(d);
    // The requester shares the roaming interface with the path's own next hop, so an answer from
    // here would only add a detour through this node.
    if (path != nullptr && path->interface == interface) {
      if (trace::enabled(Level::kDebug)) {
        trace::message(Level::kDebug,
                       dest_message("Not answering path request for ", d,
                                    " on roaming interface " + trace::iface(engine, interface) +
                                        ", next hop is on the same roaming interface"));
      }
      return transport_ok();
    }
    // On a roaming interface the answer waits 1900 ms instead of 400 ms, which leaves other nodes
    // more time to answer first. With now = 10000 the entry becomes due at 11900 rather than
    // 10400.
    grace = kRoamingGraceMs;
  }
  if (trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug,
                   dest_message("Answering path request for ", d,
                                " on " + trace::iface(engine, interface) + ", path is known"));
  }
  const std::uint64_t now = engine.now_ms();
  const auto parsed = unpack_packet(raw);
  if (parsed.ok()) {
    const PathEntry* path = engine.path_table.get(d);
    const std::uint8_t own_hops = parsed->hops;
    // The path table's hop count is preferred. Without a path the count comes from the cached
    // announce plus one, so 3 becomes 4 while 255 stays 255.
    const std::uint8_t hops =
        path != nullptr ? path->hops
                        : (own_hops == 255 ? 255 : static_cast<std::uint8_t>(own_hops + 1));
    // Must come before the insert below, which files the new entry under the same destination.
    stash_announce_entry(engine, d);
    AnnounceEntry entry;
    // Nothing is sent here. The entry only becomes due after the grace delay, and the sum
    // saturates so that it cannot wrap into the past.
    entry.retransmit_timeout = detail::saturating_add(now, grace);
    entry.received_at = now;
    entry.raw = raw;
    entry.hops = hops;
    entry.retries = 1;
    entry.block_rebroadcasts = true;
    entry.local_rebroadcasts = 0;
    // Ties the response to the interface the request came from.
    entry.attached_interface = interface;
    entry.receiving_interface = interface;
    engine.announce_table.insert(d, std::move(entry));
    mark_destination_used(engine, d, now);
  }
  // When the path leads through a local client other than the asking interface, the request is
  // also passed on to that client. It keeps the requester's tag, so tag-based duplicate
  // suppression still recognizes it as the same request.
  const PathEntry* path = engine.path_table.get(d);
  if (path != nullptr && path->interface != interface &&
      engine.local_client_interfaces.contains(path->interface)) {
    auto request = build_path_request_packet(engine, d, tag);
    if (!request.ok()) return Err{TransportSendError::packet_error(request.error())};
    note_outgoing_path_request(engine, path->interface);
    send_counted(engine, path->interface, std::move(request).value());
  }
  return transport_ok();
}

// A local client's request, unchanged, to every other interface that is not a local client.
TransportResult forward_to_network(TransportEngine& engine, const Packet& request,
                                   InterfaceId interface) {
  auto packed = pack_bounded(request);
  if (!packed.ok()) return Err{TransportSendError::packet_error(packed.error())};
  DestinationHash asked;
  // Reads 16 bytes without a length check. handle_path_request has already dropped payloads
  // shorter than 32 bytes. The hash is needed only for the log message.
  std::copy_n(request.payload.bytes().begin(), 16, asked.bytes.begin());
  if (trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug,
                   dest_message("Path request for ", asked,
                                " from local client, forwarding to network interfaces"));
  }
  for (const auto& [id, name] : engine.interface_names) {
    if (id == interface || engine.local_client_interfaces.contains(id)) continue;
    // Recorded in the send ring so that this forward counts in later egress limit decisions.
    note_outgoing_path_request(engine, id);
    send_counted(engine, id, packed.value());
  }
  return transport_ok();
}

// The request, under the requester's tag, to the other interfaces: broadcast and recorded on
// all of them (`record_all`), and to the local clients when there are any.
TransportResult send_recursive(TransportEngine& engine, const DestinationHash& d, const Hash16& tag,
                               InterfaceId interface, bool record_all) {
  auto request = build_path_request_packet(engine, d, tag);
  if (!request.ok()) return Err{TransportSendError::packet_error(request.error())};
  // Not a pure query: it may drop a stale entry from a send ring. The requesting interface is left
  // out because nothing is sent back to it.
  const std::vector<InterfaceId> held = egress_limited_interfaces(engine, interface);
  for (const InterfaceId h : held) {
    debug_dest_iface(engine, "Not sending recursive path request, egress limiting active", d, h);
  }
  if (record_all) {
    broadcast_raw_packet(engine, interface, engine.broadcast_context, held, request.value(),
                         std::nullopt);
    // Uses the same two exclusions as the broadcast above, the requester and the held interfaces,
    // so that the rings do not count sends that were held back.
    note_pr_egress_all(engine, true, interface, held);
  }
  // Local clients get their own copy whether or not the broadcast ran, except for the requester
  // and clients under an egress limit.
  for (const InterfaceId client : engine.local_client_interfaces) {
    if (client == interface || std::find(held.begin(), held.end(), client) != held.end()) continue;
    // With record_all the rings were already updated by note_pr_egress_all. Recording again would
    // count one request twice and bring the egress limit on too early.
    if (!record_all) note_outgoing_path_request(engine, client);
    send_counted(engine, client, request.value());
  }
  return transport_ok();
}

// Discovery on the requester's behalf: remembered for 30 s, then asked everywhere.
TransportResult discover_for(TransportEngine& engine, const DestinationHash& d, const Hash16& tag,
                             InterfaceId interface) {
  const std::uint64_t now = engine.now_ms();
  // A request already pending keeps its first requester and its deadline. The new one does not
  // replace it or prolong it, but the question is still sent out again below under the new tag.
  if (engine.discovery_path_requests.contains(d)) {
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug,
                     dest_message("Already have a pending discovery path request for ", d, ""));
    }
  } else {
    engine.discovery_path_requests.insert(
        d, PendingPathRequest{interface, detail::saturating_add(now, kDiscoveryLifetimeMs)});
    // Saves the broadcast context that applies now, because retry_discovery_path_requests runs
    // later and repeats the broadcast with the saved value. The other branch erases any leftover
    // from an earlier discovery of the same destination, which the retry would otherwise pick up.
    if (engine.broadcast_context) {
      engine.discovery_contexts[d] = *engine.broadcast_context;
    } else {
      engine.discovery_contexts.erase(d);
    }
  }
  if (trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug, dest_message("Attempting to discover unknown path to ", d,
                                               " on behalf of path request on " +
                                                   trace::iface(engine, interface)));
  }
  return send_recursive(engine, d, tag, interface, true);
}

}  // namespace

// Eight bytes of time, most significant first, then the first eight bytes of the destination. For
// now_ms = 1000 (0x3E8) the first six bytes are 0 and the next two are 0x03 and 0xE8. Two calls
// for one destination within the same millisecond give the same tag, and receivers that compare
// tags see one request.
Hash16 own_path_request_tag(std::uint64_t now_ms, const DestinationHash& destination) {
  Hash16 tag{};
  for (int i = 0; i < 8; ++i)
    tag[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(now_ms >> (56 - 8 * i));
  std::copy_n(destination.bytes.begin(), 8, tag.begin() + 8);
  return tag;
}

// The payload is destination, optionally this node's identity, then tag: 32 bytes without
// transport, 48 with it. handle_path_request reads the same layout, taking the tag from the end,
// so both must change together.
Result<std::vector<std::uint8_t>, PacketError> build_path_request_packet(
    const TransportEngine& engine, const DestinationHash& destination, const Hash16& tag) {
  std::vector<std::uint8_t> payload(destination.bytes.begin(), destination.bytes.end());
  // The identity lets the receiver notice that its next hop for the destination is the very node
  // that is asking, and then stay silent.
  if (engine.settings.enable_transport) {
    const Hash16& own = engine.settings.transport_identity_hash;
    payload.insert(payload.end(), own.begin(), own.end());
  }
  payload.insert(payload.end(), tag.begin(), tag.end());
  Packet p;
  p.header_type = HeaderType::Header1;
  p.transport_type = TransportType::Broadcast;
  p.destination_type = DestinationType::Plain;
  p.packet_type = PacketType::Data;
  p.destination_hash = engine.path_request_destination;
  p.payload = PacketPayload(payload);
  return pack_bounded(p);
}

// Creates the ring on first use. Callers pair it with one send on that interface, so that the
// egress rate matches the requests really queued.
void note_outgoing_path_request(TransportEngine& engine, InterfaceId interface) {
  push_ring(engine.outgoing_pr_times[interface], engine.now_ms());
}

// Records one send on each named interface apart from the exclusions, all with the same timestamp.
// When skip_one is false the interface argument is ignored, which is why request_path can pass 0.
void note_pr_egress_all(TransportEngine& engine, bool skip_one, InterfaceId interface,
                        std::span<const InterfaceId> excluded) {
  const std::uint64_t now = engine.now_ms();
  for (const auto& [id, name] : engine.interface_names) {
    if (skip_one && id == interface) continue;
    if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) continue;
    push_ring(engine.outgoing_pr_times[id], now);
  }
}

// An interface is limited when its ring shows more than 5 requests per second and at least 6
// entries. Six entries with the oldest 1000 ms back give 6.0 and limit it; the same six over 1200
// ms give exactly 5.0 and do not. The engine is not const because stale entries are dropped on the
// way.
std::vector<InterfaceId> egress_limited_interfaces(TransportEngine& engine, InterfaceId excluded) {
  std::vector<InterfaceId> limited;
  if (engine.outgoing_pr_times.empty()) return limited;
  for (const auto& [id, control] : engine.egress_control) {
    // Egress control has to be recorded as 1 for an interface to be limited at all.
    if (id == excluded || control != 1) continue;
    const std::uint64_t now = engine.now_ms();
    const auto it = engine.outgoing_pr_times.find(id);
    if (it == engine.outgoing_pr_times.end() || it->second.size() < 2) continue;
    auto& ring = it->second;
    // Count and oldest time are taken before the pop below, so the rate describes the ring as it
    // was found, while m is the size left afterwards.
    const std::size_t n = ring.size();
    const std::uint64_t oldest = ring.front();
    const std::uint64_t age = elapsed(now, oldest);
    std::size_t m = n;
    // At most one stale entry goes per call, so an old ring shrinks gradually over repeated
    // checks.
    if (age > kStaleEgressMs) {
      ring.pop_front();
      m = n - 1;
    }
    // Keeps the age above zero for the division below, and also covers an oldest entry stamped
    // later than now.
    if (now <= oldest) continue;
    const double rate = static_cast<double>(n) / (static_cast<double>(age) / 1000.0);
    if (rate > 5.0 && m >= 6) limited.push_back(id);
  }
  return limited;
}

TransportResult request_path(TransportEngine& engine, const DestinationHash& destination,
                             std::optional<InterfaceId> interface, const Hash16& tag) {
  const std::uint64_t now = engine.now_ms();
  // The path is marked with state 1 before the window test, so this happens even when the request
  // itself is suppressed. That state lets decide_path_update accept the same emission over more
  // hops.
  if (const PathEntry* path = engine.path_table.get(destination);
      path != nullptr && engine.offline_interfaces.contains(path->interface)) {
    engine.path_states.insert(destination, 1);
  }
  // Repeats inside the window count as success without sending. With the last request at 5000, a
  // call at 24999 is suppressed and one at 25000 goes out.
  if (const std::uint64_t* last = engine.path_requests.get(destination);
      last != nullptr && elapsed(now, *last) < kPathRequestWindowMs) {
    return transport_ok();
  }
  // Written before the packet is built, so a request that fails to pack also starts the window.
  engine.path_requests.insert(destination, now);
  auto request = build_path_request_packet(engine, destination, tag);
  if (!request.ok()) return Err{TransportSendError::packet_error(request.error())};
  if (interface) {
    note_outgoing_path_request(engine, *interface);
    send_counted(engine, *interface, std::move(request).value());
    return transport_ok();
  }
  // Nothing is excluded here, because the request starts at this node and there is no arrival
  // interface to spare.
  note_pr_egress_all(engine, false, 0, {});
  broadcast_packet(engine, request.value());
  return transport_ok();
}

// Repeats the broadcast for discoveries that are still open. The caller owns the time of the last
// pass: with 10000 stored, calls before 15000 return at once.
void retry_discovery_path_requests(TransportEngine& engine, std::uint64_t now_ms,
                                   std::uint64_t& last_discovery_retry_ms) {
  if (now_ms < detail::saturating_add(last_discovery_retry_ms, kDiscoveryRetryMs)) return;
  const auto pending = [&](const DestinationHash& d) {
    return engine.discovery_path_requests.contains(d);
  };
  // Both side tables describe pending discoveries, so records whose discovery has gone are dropped
  // here. A leftover mark would otherwise keep a later discovery of that destination from being
  // retried.
  std::erase_if(engine.reoriginated_destinations,
                [&](const DestinationHash& d) { return !pending(d); });
  std::erase_if(engine.discovery_contexts, [&](const auto& kv) { return !pending(kv.first); });
  // Returns without updating the retry time, so a discovery that arrives after an idle spell need
  // not wait for a gap started by an empty pass.
  if (engine.discovery_path_requests.empty()) return;
  std::vector<DestinationHash> open;
  // The keys are copied first so that the table is not being iterated while the calls below
  // receive a mutable engine.
  for (const auto& [d, entry] : engine.discovery_path_requests.entries()) open.push_back(d);
  for (const DestinationHash& d : open) {
    // Requests sent by reoriginate_path_request go out once and are not repeated.
    if (engine.reoriginated_destinations.contains(d)) continue;
    const PendingPathRequest request = *engine.discovery_path_requests.get(d);
    // Expired entries are skipped here, not removed.
    if (now_ms >= request.deadline) continue;
    // A fresh random tag for each attempt. Under the earlier tag, nodes that had already seen the
    // request would drop the retry as a duplicate.
    Hash16 tag{};
    fenra::crypto::fill_random(tag);
    auto packed = build_path_request_packet(engine, d, tag);
    if (!packed.ok()) continue;
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug, dest_message("Retrying discovery path request for ", d, ""));
    }
    const std::vector<InterfaceId> limited = egress_limited_interfaces(engine, request.interface);
    std::optional<Hash16> context;
    // Uses the context saved when the discovery began, not the engine's current one. Without a
    // saved context the broadcast gets none.
    if (const auto it = engine.discovery_contexts.find(d); it != engine.discovery_contexts.end()) {
      context = it->second;
    }
    // The requester's interface is left out of both the broadcast and the send rings, as in the
    // first attempt.
    broadcast_raw_packet(engine, request.interface, context, limited, packed.value(), std::nullopt);
    note_pr_egress_all(engine, true, request.interface, limited);
  }
  last_discovery_retry_ms = now_ms;
}

void mark_destination_used(TransportEngine& engine, const DestinationHash& destination,
                           std::uint64_t now_ms) {
  // Destinations without a cached announce get no record. A record whose time is 0 counts as not
  // yet used, so its time is still filled in.
  if (!engine.announce_cache.contains(destination)) return;
  const KnownDestUse* use = engine.known_dest_use.get(destination);
  if (use != nullptr && use->time != 0) return;
  // Only the time of first use is written; the mark that keeps a cached announce beyond its
  // path is someone else's decision and stays as it was.
  engine.known_dest_use.insert(destination,
                               KnownDestUse{now_ms, use ? use->mark : std::uint8_t{0}});
}

// Checks run from cheapest to broadest: length, duplicate tag, local destination, next hop, known
// path, and finally asking others. Most early exits return success, since a request left
// unanswered is a normal outcome. The order matters, because later steps rely on what earlier ones
// have ruled out.
TransportResult handle_path_request(TransportEngine& engine, Packet packet, InterfaceId interface) {
  const auto data = packet.payload.bytes();
  // 32 bytes is the shortest form, destination plus tag. The fixed-offset copies here and in
  // forward_to_network depend on this test.
  if (data.size() < 32) {
    fenra::base::log::trace(trace::kTransport, "Dropped truncated path request",
                            {{"len", data.size()}});
    return transport_ok();
  }
  DestinationHash d;
  std::copy_n(data.begin(), 16, d.bytes.begin());
  if (trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug,
                   dest_message("Path request for ", d, " on " + trace::iface(engine, interface)));
  }
  Hash16 tag{};
  // The tag is the last 16 bytes, whatever lies between. In a 48-byte payload, bytes 0 to 15 are
  // the destination, 16 to 31 the requester and 32 to 47 the tag.
  std::copy(data.end() - 16, data.end(), tag.begin());
  std::optional<Hash16> requester;
  // A payload of exactly 32 bytes names no requester, so the next-hop test further down cannot
  // apply to it.
  if (data.size() != 32) {
    Hash16 r{};
    std::copy_n(data.begin() + 16, 16, r.begin());
    requester = r;
  }

  // Recorded before duplicates are filtered, so repeated requests also count toward the arrival
  // rate.
  push_ring(engine.incoming_pr_times[interface], engine.now_ms());
  if (!remember_path_request_tag(engine, d, tag)) {
    if (trace::enabled(Level::kTrace)) {
      trace::message(Level::kTrace, dest_message("Ignoring duplicate path request for ", d, ""));
    }
    return transport_ok();
  }

  bool burst = false;
  // The burst check is on by default: an interface without an entry is checked, and only an
  // explicit false turns it off.
  if (const auto control = engine.ingress_control.find(interface);
      control == engine.ingress_control.end() || control->second) {
    burst = path_request_burst_active(engine, interface);
  }

  const PathEntry* path = engine.path_table.get(d);
  // The destination sits behind a local client, so the asking interface is remembered for 15 s.
  if (!engine.local_client_interfaces.empty() && path != nullptr &&
      engine.local_client_interfaces.contains(path->interface)) {
    const std::uint64_t now = engine.now_ms();
    engine.pending_local_path_requests[d] =
        PendingPathRequest{interface, detail::saturating_add(now, kLocalRequestLifetimeMs)};
    mark_destination_used(engine, d, now);
  }

  // Destinations on this node are not answered with a packet from here. An event carries the
  // request and its interface to whoever drains the queue.
  if (engine.local_destinations.contains(d.bytes)) {
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug, dest_message("Answering path request for ", d,
                                                 " on " + trace::iface(engine, interface) +
                                                     ", destination is local"));
    }
    engine.event_queue.emplace_back(LocalPathRequest{d, interface});
    return transport_ok();
  }

  const bool from_local = engine.local_client_interfaces.contains(interface);
  // The path leads through the node that is asking. Answering would point it back at itself by way
  // of this node and form a loop.
  if (path != nullptr && requester && path->next_hop && *path->next_hop == *requester) {
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug, dest_message("Not answering path request for ", d,
                                                 " on " + trace::iface(engine, interface) +
                                                     ", next hop is the requestor"));
    }
    return transport_ok();
  }
  const bool cached = engine.announce_cache.contains(d);
  // Local clients are served at once and without a grace delay, even when transport is disabled.
  if (from_local && path != nullptr && cached) return answer_local_client(engine, d, interface);

  bool discovery = false;
  if (engine.settings.enable_transport) {
    if (path != nullptr && cached) return answer_after_grace(engine, d, interface, tag);
    // Reached by a local client when the path or the cached announce is missing, since the case
    // with both has returned above.
    if (from_local) return forward_to_network(engine, packet, interface);
    const auto mode = engine.interface_modes.find(interface);
    // Interfaces without a recorded mode are not eligible, which agrees with mode_of treating them
    // as Full.
    const bool eligible =
        mode != engine.interface_modes.end() &&
        (mode->second == InterfaceMode::AccessPoint || mode->second == InterfaceMode::Roaming ||
         mode->second == InterfaceMode::Gateway);
    // Stops the request entirely on an eligible interface. On other modes a burst only rules out
    // discovery, and the request still reaches the steps at the end.
    if (eligible && burst) {
      debug_dest_iface(engine,
                       "Not re-originating recursive path request, PR ingress burst limit active",
                       d, interface);
      return transport_ok();
    }
    // A cached announce without a path starts a discovery in any mode, because the destination is
    // known but cannot be reached at present.
    discovery = eligible || (cached && path == nullptr);
  } else if (from_local) {
    return forward_to_network(engine, packet, interface);
  }

  const bool has_local = !engine.local_client_interfaces.empty();
  if (discovery && !burst) return discover_for(engine, d, tag, interface);
  if (has_local) {
    // With record_all false there is no broadcast: the question goes to local clients only. A
    // failure here ends the handling before re-origination.
    if (auto sent = send_recursive(engine, d, tag, interface, false); !sent.ok()) return sent;
  }
  // Has no effect when transport is disabled, because reoriginate_path_request returns at once.
  return reoriginate_path_request(engine, d, interface);
}

// Picks network interfaces with at least one known peer, leaving out the arrival interface, local
// clients, offline interfaces and the excluded ones. Each id returned has a nonzero entry in
// interface_peers, which the at() lookup in reoriginate_path_request depends on.
std::vector<InterfaceId> reorigination_interfaces(const TransportEngine& engine,
                                                  InterfaceId arrival,
                                                  std::span<const InterfaceId> excluded) {
  std::vector<InterfaceId> out;
  for (const auto& [id, name] : engine.interface_names) {
    if (id == arrival || engine.local_client_interfaces.contains(id) ||
        engine.offline_interfaces.contains(id)) {
      continue;
    }
    const auto peers = engine.interface_peers.find(id);
    if (peers == engine.interface_peers.end() || peers->second == 0) continue;
    if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) continue;
    out.push_back(id);
  }
  return out;
}

// Asks again under this node's own tag when no usable path exists. All the reasons to stay silent
// are tested before the first write, so a call that declines neither starts the request window nor
// leaves a pending discovery.
TransportResult reoriginate_path_request(TransportEngine& engine,
                                         const DestinationHash& destination,
                                         InterfaceId received_on) {
  if (!engine.settings.enable_transport) return transport_ok();
  const PathEntry* path = engine.path_table.get(destination);
  if (path != nullptr) {
    const std::uint8_t* state = engine.path_states.get(destination);
    const bool offline = engine.offline_interfaces.contains(path->interface);
    // A path counts as usable when its interface is online and its state is not 1, and then
    // nothing is asked.
    if (!offline && (state == nullptr || *state != 1)) return transport_ok();
  }
  const std::vector<InterfaceId> limited = egress_limited_interfaces(engine, received_on);
  const std::vector<InterfaceId> targets = reorigination_interfaces(engine, received_on, limited);
  if (targets.empty()) return transport_ok();
  const std::uint64_t now = engine.now_ms();
  // Shares its window with request_path, so a request sent by this node less than 20 s ago holds
  // this one back.
  if (const std::uint64_t* last = engine.path_requests.get(destination);
      last != nullptr && elapsed(now, *last) < kPathRequestWindowMs) {
    return transport_ok();
  }
  if (engine.discovery_path_requests.contains(destination)) return transport_ok();
  engine.path_requests.insert(destination, now);
  if (path != nullptr && engine.offline_interfaces.contains(path->interface)) {
    engine.path_states.insert(destination, 1);
  }
  // Makes answer_discovery_path_request send the announce back to the interface that asked, if it
  // arrives within 30 s.
  engine.discovery_path_requests.insert(
      destination,
      PendingPathRequest{received_on, detail::saturating_add(now, kDiscoveryLifetimeMs)});
  // Tells retry_discovery_path_requests to leave this destination alone.
  engine.reoriginated_destinations.insert(destination);
  auto request =
      build_path_request_packet(engine, destination, own_path_request_tag(now, destination));
  if (!request.ok()) return Err{TransportSendError::packet_error(request.error())};
  for (const InterfaceId t : targets) {
    if (trace::enabled(Level::kDebug)) {
      const std::uint64_t peers = engine.interface_peers.at(t);
      const std::string dst = trace::dst(destination);
      const std::string in = trace::iface(engine, received_on);
      const std::string out = trace::iface(engine, t);
      trace::event(Level::kDebug, trace::kTransport, "PR_REORIG",
                   {{"dst", dst}, {"iface_in", in}, {"iface_out", out}, {"peers", peers}});
    }
    note_outgoing_path_request(engine, t);
    send_counted(engine, t, request.value());
  }
  return transport_ok();
}

// Sends an arriving announce to the interface waiting for it. The hop count comes from the caller
// and replaces the one in the announce bytes.
void answer_discovery_path_request(TransportEngine& engine, const DestinationHash& destination,
                                   std::uint8_t hops, std::span<const std::uint8_t> announce) {
  const std::uint64_t now = engine.now_ms();
  const PendingPathRequest* request = engine.discovery_path_requests.get(destination);
  if (request == nullptr) return;
  // The deadline itself is already too late: an entry with deadline 30000 is answered at 29999 but
  // not at 30000.
  if (now < request->deadline) {
    // Copied out while the entry still exists, as it is removed below.
    const InterfaceId to = request->interface;
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug, dest_message("Answering discovery path request for ",
                                                 destination, " on " + trace::iface(engine, to)));
    }
    auto parsed = unpack_packet(announce);
    if (parsed.ok()) {
      Packet p = std::move(parsed).value();
      p.hops = hops;
      p.header_type = HeaderType::Header2;
      p.transport_type = TransportType::Transport;
      p.transport_id = engine.settings.transport_identity_hash;
      // Marks the frame as a response to a path request rather than an ordinary announce.
      p.context = PacketContext(ContextKind::PathResponse);
      auto packed = detail::pack_frame(p);
      if (packed.ok()) send_counted(engine, to, std::move(packed).value());
    }
  }
  // The three records of a discovery go together, also when it has expired or the announce could
  // not be parsed or packed. One announce therefore ends the discovery, answered or not.
  engine.discovery_path_requests.remove(destination);
  engine.reoriginated_destinations.erase(destination);
  engine.discovery_contexts.erase(destination);
}

// Asks for a path on all interfaces when this node relays and has none. It returns nothing:
// failures are only logged, and the 20 s window in request_path keeps repeated calls from flooding
// the network.
void solicit_path(TransportEngine& engine, const DestinationHash& destination,
                  InterfaceId received_on) {
  if (!engine.settings.enable_transport) return;
  if (engine.local_client_interfaces.contains(received_on)) return;
  const Hash16 tag = own_path_request_tag(engine.now_ms(), destination);
  if (trace::enabled(Level::kDebug)) {
    const std::string dst = trace::dst(destination);
    const std::string in = trace::iface(engine, received_on);
    trace::event(Level::kDebug, trace::kTransport, "PATH_SOLICIT",
                 {{"dst", dst}, {"iface_in", in}, {"reason", "relay-no-path"}});
  }
  const auto sent = request_path(engine, destination, std::nullopt, tag);
  if (!sent.ok() && trace::enabled(Level::kDebug)) {
    const std::string e = sent.error().display();
    fenra::base::log::debug(trace::kTransport, "relay path solicit failed (best-effort)",
                            {{"e", e}});
  }
}

}  // namespace bravindle
