// Queueing frames for one interface or for all of them. Nothing is transmitted here: each
// frame becomes one action that the driver carries out after the call.

#include <algorithm>

#include "bravindle/core/transport.hpp"
#include "transport/trace.hpp"

namespace bravindle {

// Four of the functions here end in an action appended to engine.action_queue, in call order:
// single-interface sends go through send_on_interface, broadcasts through queue_broadcast. The
// broadcast entry points first hash the packet and record that hash with cache_packet_hash, then
// queue the frame, so the hash is known before the driver acts. An announce sent by
// broadcast_packet also carries a list of interfaces to leave out. announce_skip_list builds it by
// calling broadcast_exclusions until it runs dry, with BroadcastCandidates holding the position
// between calls. Tracing reads the frame before it is moved into the action.
void send_on_interface(TransportEngine& engine, InterfaceId interface,
                       std::vector<std::uint8_t> frame,
                       const std::optional<PacketHashPrefix>& prefix,
                       const std::optional<Hash16>& via_peer) {
  if (packet_trace_enabled()) {
    const PacketHashPrefix ph = prefix ? *prefix : hash_prefix(full_packet_hash(frame));
    trace::pkt_tx(engine, ph, trace::iface(engine, interface), frame);
  }
  engine.action_queue.emplace_back(SendOnInterface{std::move(frame), interface, via_peer});
}

// Copies the raw bytes into a frame of its own and passes no prefix, so the packet is hashed only
// when tracing is on. The transmit count is raised here because send_on_interface does not touch
// it.
TransportResult send_raw_on_interface(TransportEngine& engine, InterfaceId interface,
                                      std::span<const std::uint8_t> raw,
                                      const std::optional<Hash16>& via_peer) {
  send_on_interface(engine, interface, std::vector<std::uint8_t>(raw.begin(), raw.end()),
                    std::nullopt, via_peer);
  ++engine.packet_tx_count;
  return transport_ok();
}

// Expects the hash work to be done by the caller: it neither caches the hash nor counts the
// packet. The interface in exclude and those in skip travel separately inside the action.
void queue_broadcast(TransportEngine& engine, std::vector<std::uint8_t> frame,
                     std::optional<InterfaceId> exclude, const std::optional<Hash16>& via_peer,
                     std::vector<InterfaceId> skip, const PacketHashPrefix& prefix) {
  if (packet_trace_enabled()) trace::pkt_tx(engine, prefix, "bcast", frame);
  engine.action_queue.emplace_back(Broadcast{exclude, std::move(frame), std::move(skip), via_peer});
}

void broadcast_raw_packet(TransportEngine& engine, std::optional<InterfaceId> exclude,
                          const std::optional<Hash16>& via_peer, std::vector<InterfaceId> skip,
                          std::span<const std::uint8_t> raw,
                          const std::optional<Hash32>& known_hash) {
  // A hash handed in by the caller saves hashing the packet again. It is used as it comes, so it
  // must be the full hash of raw; the cached value and the trace prefix both derive from it.
  const Hash32 hash = known_hash ? *known_hash : full_packet_hash(raw);
  cache_packet_hash(engine, hash);
  queue_broadcast(engine, std::vector<std::uint8_t>(raw.begin(), raw.end()), exclude, via_peer,
                  std::move(skip), hash_prefix(hash));
}

void broadcast_packet(TransportEngine& engine, std::span<const std::uint8_t> raw) {
  const Hash32 hash = full_packet_hash(raw);
  cache_packet_hash(engine, hash);
  ++engine.packet_tx_count;
  std::vector<InterfaceId> skip;
  // Parsing is done only when interface modes are recorded. A packet that does not parse, or is
  // not an announce, is still broadcast with an empty skip list.
  if (!engine.interface_modes.empty()) {
    const auto parsed = unpack_packet(raw);
    if (parsed.ok() && parsed->packet_type == PacketType::Announce) {
      const DestinationHash& d = parsed->destination_hash;
      skip = announce_skip_list(engine, d, engine.local_destinations.contains(d.bytes));
    }
  }
  queue_broadcast(engine, std::vector<std::uint8_t>(raw.begin(), raw.end()), std::nullopt,
                  std::nullopt, std::move(skip), hash_prefix(hash));
}

// An interface can be restricted by its mode or by its transit setting, so ids from both maps are
// candidates. Sorting must come first, as unique drops only adjacent repeats: modes {1, 3} and
// transit {2, 3} give 1, 3, 2, 3, then 1, 2, 3, 3, then 1, 2, 3.
BroadcastCandidates::BroadcastCandidates(const TransportEngine& engine) {
  for (const auto& [id, mode] : engine.interface_modes) ids.push_back(id);
  for (const auto& [id, transit] : engine.interface_transit) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Returns the next interface that must not carry the destination, or nullopt once the candidates
// are used up. Progress is kept in candidates.next, so one object serves one full pass for one
// destination.
std::optional<InterfaceId> broadcast_exclusions(BroadcastCandidates& candidates,
                                                const TransportEngine& engine,
                                                const DestinationHash& destination,
                                                bool is_local) {
  const PathEntry* path = engine.path_table.get(destination);
  const auto transit_of = [&](InterfaceId id) {
    const auto it = engine.interface_transit.find(id);
    // An interface without an entry counts as allowing transit.
    return it == engine.interface_transit.end() || it->second;
  };
  const auto mode_of = [&](InterfaceId id) -> std::optional<InterfaceMode> {
    const auto it = engine.interface_modes.find(id);
    if (it == engine.interface_modes.end()) return std::nullopt;
    return it->second;
  };
  // Roaming and boundary interfaces carry a foreign destination only when its path is known
  // and does not itself come over a roaming (or, for roaming, a boundary) interface.
  const auto excluded = [&](InterfaceId a) {
    // Transit limits bind foreign destinations only, and on both sides: the candidate itself and
    // the interface its known path runs over. This holds whatever the mode, so it is tested first.
    if (!is_local && (!transit_of(a) || (path && !transit_of(path->interface)))) return true;
    const auto mode = mode_of(a);
    // A candidate known only from the transit map has no mode, and nothing further restricts it.
    if (!mode) return false;
    switch (*mode) {
      case InterfaceMode::Full:
      case InterfaceMode::PointToPoint:
      case InterfaceMode::Gateway:
        return false;
      case InterfaceMode::AccessPoint:
        // Access points are left out even for local destinations.
        return true;
      case InterfaceMode::Roaming:
      case InterfaceMode::Boundary: {
        if (is_local) return false;
        if (!path) return true;
        const auto via = mode_of(path->interface);
        if (!via) return false;
        return *via == InterfaceMode::Roaming ||
               (*mode == InterfaceMode::Roaming && *via == InterfaceMode::Boundary);
      }
    }
    return false;
  };
  while (candidates.next < candidates.ids.size()) {
    // The position moves on before the test, so an id already returned is not examined again by
    // the next call.
    const InterfaceId a = candidates.ids[candidates.next++];
    if (excluded(a)) return a;
  }
  return std::nullopt;
}

std::vector<InterfaceId> announce_skip_list(const TransportEngine& engine,
                                            const DestinationHash& destination, bool is_local) {
  std::vector<InterfaceId> skip;
  skip.reserve(4);
  BroadcastCandidates candidates(engine);
  while (const auto id = broadcast_exclusions(candidates, engine, destination, is_local))
    skip.push_back(*id);
  return skip;
}

}  // namespace bravindle
