// Packets this node originates: routed by the path table alone, never broadcast here.

#include "bravindle/core/transport.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// Sends frames that originate on this node. A frame for a destination is looked up in the path
// table, checked against the interface's offline and pacing state, given a transport header if a
// relay must carry it, and handed to the interface. Link packets take the same route unless the
// link is attached to an interface, in which case they go straight out.
std::string optional_hex(const std::optional<Hash16>& v) {
  return v ? "Some(\"" + to_hex(*v) + "\")" : "None";
}

}  // namespace

TransportResult send_to_destination(TransportEngine& engine, const DestinationHash& destination,
                                    std::span<const std::uint8_t> frame) {
  const PathEntry* path = engine.path_table.get(destination);
  if (path == nullptr) return Err{TransportSendError(TransportSendError::Kind::NoPath)};
  const InterfaceId out = path->interface;
  const bool debug = trace::enabled(Level::kDebug);
  // Reported to the caller as NoPath, just like an unknown destination; only the debug trace tells
  // them apart. The path itself is kept.
  if (engine.offline_interfaces.contains(out)) {
    if (debug) {
      const std::string d = trace::dst(destination);
      const std::string i = trace::iface(engine, out);
      const std::string n = optional_hex(path->next_hop);
      trace::event(Level::kDebug, trace::kTransport, "OUTBOUND_WITHHELD",
                   {{"dst", d}, {"iface", i}, {"next_hop", n}, {"reason", "iface-offline"}});
    }
    return Err{TransportSendError(TransportSendError::Kind::NoPath)};
  }
  if (debug) {
    const std::string d = trace::dst(destination);
    const std::string i = trace::iface(engine, out);
    const std::string n = optional_hex(path->next_hop);
    const std::string v = optional_hex(path->via_peer);
    trace::event(Level::kDebug, trace::kTransport, "OUTBOUND_ROUTE",
                 {{"dst", d}, {"iface", i}, {"next_hop", n}, {"via_peer", v}, {"online", "y"}});
  }
  const std::uint64_t now = engine.now_ms();
  // Checked before the hash is cached or the packet counted, so a refused frame leaves no trace
  // here and can be offered again at the time carried in the error.
  if (const auto it = engine.pacing_ready_at.find(out);
      it != engine.pacing_ready_at.end() && it->second > now) {
    return Err{TransportSendError::pacing_delay(it->second)};
  }
  // Hashes the frame as the caller built it, before any transport header is inserted.
  const Hash32 hash = full_packet_hash(frame);
  cache_packet_hash(engine, hash);

  // Only a frame without the 0x40 header bit is rewritten, and only with a known next hop. One hop
  // is normally sent as it is, but through a shared instance it needs the header as well.
  const bool rewrite = frame.size() >= 2 && (frame[0] & 0x40) == 0 && path->next_hop &&
                       (path->hops > 1 || (path->hops == 1 && engine.shared_instance_interface));
  std::vector<std::uint8_t> out_frame;
  if (rewrite) {
    // Header2 toward the next transport node; the hop count stays, the IFAC and context flag
    // bits of the original are not carried over.
    out_frame.reserve(frame.size() + 16);
    // Keeps the low four bits and sets the rest: 0x02 becomes 0x52. The hop byte follows, then the
    // 16-byte next hop ahead of the original destination.
    out_frame.push_back(static_cast<std::uint8_t>(0x50 | (frame[0] & 0x0F)));
    out_frame.push_back(frame[1]);
    out_frame.insert(out_frame.end(), path->next_hop->begin(), path->next_hop->end());
    out_frame.insert(out_frame.end(), frame.begin() + 2, frame.end());
  } else {
    out_frame.assign(frame.begin(), frame.end());
  }
  send_on_interface(engine, out, std::move(out_frame), hash_prefix(hash), path->via_peer);
  ++engine.packet_tx_count;
  return transport_ok();
}

void send_link_packet(TransportEngine& engine, const std::optional<LinkRoute>& link,
                      std::span<const std::uint8_t> frame) {
  if (!link) return;
  // An attached interface bypasses the path lookup and the offline and pacing checks, and the
  // frame goes out unaltered.
  if (link->attached_interface) {
    send_on_interface(engine, *link->attached_interface,
                      std::vector<std::uint8_t>(frame.begin(), frame.end()), std::nullopt,
                      std::nullopt);
    ++engine.packet_tx_count;
    return;
  }
  const auto sent = send_to_destination(engine, link->destination_hash, frame);
  // The function returns nothing, so this warning is the only sign of a failed send; the frame is
  // not queued for another try.
  if (!sent.ok()) {
    const std::string e = sent.error().display();
    fenra::base::log::warn("bravindle_core::node::link_management",
                           "send_to_destination failed — packet lost", {{"e", e}});
  }
}

}  // namespace bravindle
