// The intake of every received frame: access code, parse, hop count, filters, duplicate test,
// packet cache, then the handler of the packet's type.

#include <string>

#include "bravindle/core/transport.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// Takes one received frame from raw bytes to the handler of its type. The access code comes off
// first, because parsing and hashing work on the bare bytes; then the hop count is settled, since
// the filters after it use it. Packets meant for other relays and unsuitable plain or group
// packets are dropped before the duplicate test, and what remains is remembered and dispatched.
// Drops return ok and are counted, while a parse failure returns an error. A destination counts as
// local or a client's when it is registered here or its path has zero hops.
bool is_local_or_client(const TransportEngine& engine, const DestinationHash& d) {
  if (engine.local_destinations.contains(d.bytes)) return true;
  const auto* path = engine.path_table.get(d);
  return path != nullptr && path->hops == 0;
}

// Packets of these contexts go on even if their hash was seen before. They may still be
// remembered; only the test is skipped.
bool skips_duplicate_test(ContextKind kind) {
  switch (kind) {
    case ContextKind::Resource:
    case ContextKind::ResourceReq:
    case ContextKind::ResourcePrf:
    case ContextKind::CacheRequest:
    case ContextKind::Channel:
    case ContextKind::Keepalive:
      return true;
    default:
      return false;
  }
}

// IFAC step: false when the frame was dropped. Otherwise `frame` is what to go on with: the
// received bytes themselves, or `unmasked` (which then owns them) when an access code came off.
bool strip_access_code(TransportEngine& engine, InterfaceId interface,
                       std::span<const std::uint8_t>& frame, std::vector<std::uint8_t>& unmasked,
                       std::optional<Hash32>& known_hash, bool& signature_preverified) {
  // An interface with an access code configured accepts only frames that verify, and one without
  // accepts only frames that carry no code.
  const auto it = engine.interface_ifac.find(interface);
  if (it != engine.interface_ifac.end()) {
    auto bare = ifac_verify(it->second.primary, frame);
    // The alternate is tried only after the primary fails, so frames made with either one are
    // accepted.
    if (!bare.ok() && it->second.alternate) bare = ifac_verify(*it->second.alternate, frame);
    if (bare.ok()) {
      // The hash and the signature result handed in came with the frame as received. They are
      // discarded here so that both are established anew for the unmasked bytes.
      known_hash.reset();
      signature_preverified = false;
      unmasked = std::move(bare).value();
      // The view must be taken after the move, as it points into the vector's storage; the
      // caller's vector has to outlive every use of frame.
      frame = unmasked;
      return true;
    }
    if (trace::enabled(Level::kTrace)) {
      trace::message(Level::kTrace, "Dropping packet: IFAC verification failed on iface " +
                                        trace::iface(engine, interface));
    }
    count_drop(engine, DropReason::Ifac);
    return false;
  }
  // The top bit of the first byte marks a frame with an access code: 0xC1 is dropped here, 0x41
  // passes. An empty frame passes too and is left to unpack_packet.
  if (!frame.empty() && (frame[0] & 0x80) != 0) {
    if (trace::enabled(Level::kTrace)) {
      trace::message(Level::kTrace, "Dropping IFAC-tagged packet on non-IFAC iface " +
                                        trace::iface(engine, interface));
    }
    count_drop(engine, DropReason::Ifac);
    return false;
  }
  return true;
}

}  // namespace

// known_hash works both ways: a value passed in saves hashing the frame, and with packet tracing
// on, the hash used is written back to it. It may also come back empty once an access code has
// been removed.
TransportResult handle_inbound_packet(TransportEngine& engine, InterfaceId interface,
                                      std::span<const std::uint8_t> frame_in,
                                      std::optional<Hash32>& known_hash,
                                      bool signature_preverified) {
  // Counts every frame, including those dropped or failing to parse below.
  ++engine.frames_received;

  std::span<const std::uint8_t> frame = frame_in;
  // Declared at this level because frame may point into it until the handler returns.
  std::vector<std::uint8_t> unmasked;
  if (!strip_access_code(engine, interface, frame, unmasked, known_hash, signature_preverified)) {
    return transport_ok();
  }

  auto parsed = unpack_packet(frame);
  if (!parsed.ok()) return Err{TransportSendError::packet_error(parsed.error())};
  Packet packet = std::move(parsed).value();

  // Hop count: counted on arrival, except across the local-client boundary of a shared
  // instance, where the count stays as the client sent it.
  unsigned h = packet.hops == 255 ? 255u : packet.hops + 1u;
  // With client interfaces present, only frames from those clients have the increment undone;
  // otherwise only frames from the shared instance do. A client packet sent with 0 hops stays at
  // 0, while the same packet from the network becomes 1. The count is at least 1 at this point, so
  // the decrement cannot underflow.
  if (!engine.local_client_interfaces.empty()) {
    if (engine.local_client_interfaces.contains(interface)) --h;
  } else if (engine.shared_instance_interface == interface) {
    --h;
  }
  packet.hops = static_cast<std::uint8_t>(h);

  const bool is_announce = packet.packet_type == PacketType::Announce;
  if (trace::enabled(Level::kTrace)) {
    trace::message(Level::kTrace,
                   "incoming packet ptype=" + std::string(trace::type_name(packet.packet_type)) +
                       " dest=<" + trace::dst(packet.destination_hash) +
                       "> iface=" + trace::iface(engine, interface) + " hops=" + std::to_string(h));
  }

  // Filled only while packet tracing is on. Later code uses its presence as the sign to log drops,
  // and reuses the hash instead of computing it again.
  std::optional<Hash32> trace_hash;
  if (packet_trace_enabled()) {
    trace_hash = known_hash ? *known_hash : trace::frame_hash(frame);
    const std::string ph = to_hex(std::span(*trace_hash).first(8));
    const std::string in = trace::iface(engine, interface);
    const std::string d = trace::dst(packet.destination_hash);
    trace::event(Level::kDebug, trace::kPkt, "PKT_RX",
                 {{"ph", ph},
                  {"iface", in},
                  {"type", trace::type_name(packet.packet_type)},
                  {"dst", d},
                  {"hops", h},
                  {"len", frame.size()}});
  }

  const Hash16& own_id = engine.settings.transport_identity_hash;
  // A transport id names the relay that is to carry the packet on, so one naming another node was
  // merely overheard. Announces are exempt and go on whatever id they carry.
  if (packet.transport_id && !is_announce && *packet.transport_id != own_id) {
    const std::string d = trace::dst(packet.destination_hash);
    const std::string in = trace::iface(engine, interface);
    const std::string tid = trace::hex(*packet.transport_id);
    const std::string expected = trace::hex(own_id);
    if (trace::enabled(Level::kTrace)) {
      trace::message(Level::kTrace, "Dropped packet for <" + d + "> on " + in +
                                        ", transport ID mismatch: transport_id=<" + tid +
                                        "> expected=<" + expected + ">");
    }
    // The detailed drop records are kept to destinations that are local or a client's, where a
    // lost packet matters to this node; the drop is counted either way.
    if (is_local_or_client(engine, packet.destination_hash)) {
      if (trace::enabled(Level::kDebug)) {
        trace::event(Level::kDebug, trace::kTransport, "PKT_LOCAL_DROP",
                     {{"dst", d},
                      {"iface", in},
                      {"type", trace::type_name(packet.packet_type)},
                      {"hops", h},
                      {"transport_id", tid},
                      {"expected", expected},
                      {"reason", to_string(DropReason::OverheardTransportId)}});
      }
      if (trace_hash) {
        log_drop(engine, *trace_hash, packet, interface, DropReason::OverheardTransportId);
      }
    }
    count_drop(engine, DropReason::OverheardTransportId);
    return transport_ok();
  }

  // Plain and group destinations are not announced or relayed, so anything beyond a direct
  // neighbour is refused.
  if (packet.destination_type == DestinationType::Plain ||
      packet.destination_type == DestinationType::Group) {
    if (is_announce) {
      if (trace::enabled(Level::kTrace)) {
        trace::message(Level::kTrace, "Dropped invalid PLAIN/GROUP announce for <" +
                                          trace::dst(packet.destination_hash) + "> on " +
                                          trace::iface(engine, interface));
      }
      if (trace_hash) log_drop(engine, *trace_hash, packet, interface, DropReason::InvalidAnnounce);
      count_drop(engine, DropReason::InvalidAnnounce);
      return transport_ok();
    }
    // A neighbour's packet sent with 0 hops arrives here as 1 and passes; one that was already
    // relayed once arrives as 2 and is dropped.
    if (h > 1) {
      if (trace::enabled(Level::kTrace)) {
        trace::message(Level::kTrace, "Dropped PLAIN/GROUP packet for <" +
                                          trace::dst(packet.destination_hash) + "> on " +
                                          trace::iface(engine, interface) +
                                          ", hops=" + std::to_string(h) + ", not direct");
      }
      if (trace_hash) {
        log_drop(engine, *trace_hash, packet, interface, DropReason::PlainGroupMultihop);
      }
      count_drop(engine, DropReason::PlainGroupMultihop);
      return transport_ok();
    }
  }

  // The hash is settled only after the filters, so without tracing a filtered packet costs no
  // hashing. A traced hash comes first, then the caller's, and only then is the frame hashed.
  Hash32 packet_hash;
  if (trace_hash) {
    known_hash = *trace_hash;
    packet_hash = *trace_hash;
  } else if (known_hash) {
    packet_hash = *known_hash;
  } else {
    packet_hash = full_packet_hash(frame);
  }
  const Hash16 truncated = truncated_hash(packet_hash);
  const PacketHashPrefix prefix = hash_prefix(packet_hash);

  const bool from_client = engine.local_client_interfaces.contains(interface);
  const bool is_link_request = packet.packet_type == PacketType::LinkRequest;
  // The destination hash is looked up as a link id, which is how traffic of a link in transit is
  // recognised.
  const bool in_link_table = engine.link_table.contains(LinkId{packet.destination_hash.bytes});
  const ContextKind context = packet.context.kind();

  bool duplicate = false;
  if (skips_duplicate_test(context)) {
    duplicate = false;
  } else if (context == ContextKind::Lrproof &&
             engine.local_destinations.contains(packet.destination_hash.bytes)) {
    duplicate = false;
  } else {
    // Repeated announces for single destinations reach the announce handler, so a copy arriving
    // over another route is still considered.
    const bool a = is_announce && packet.destination_type == DestinationType::Single;
    // The remaining exemptions cover link traffic and link requests from a local client, and link
    // requests to a destination that is local or a client's.
    const bool b = from_client && in_link_table;
    const bool c = from_client && is_link_request;
    const bool d = is_link_request && is_local_or_client(engine, packet.destination_hash);
    // The lookup stands last, so an exempt packet never consults the cache.
    duplicate = !(a || b || c || d) && is_known_packet(engine, packet_hash);
  }

  if (duplicate) {
    // The names are made only for a log line: a duplicate costs a lookup, not text.
    if (context == ContextKind::Lrproof && trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug, "Dropped duplicate LRPROOF for <" +
                                        trace::dst(packet.destination_hash) + "> on " +
                                        trace::iface(engine, interface));
    }
    if (packet_trace_enabled()) {
      const std::string d = trace::dst(packet.destination_hash);
      const std::string in = trace::iface(engine, interface);
      const std::string ph = to_hex(prefix);
      const std::string ctx = packet.context.debug();
      trace::event(Level::kDebug, trace::kPkt, "DEDUP_DROP",
                   {{"ph", ph},
                    {"dst", d},
                    {"iface", in},
                    {"type", trace::type_name(packet.packet_type)},
                    {"context", ctx}});
    }
    // A repeat addressed to this node as relay is reported separately, as it concerns a packet
    // this node was asked to carry. Announces are left out.
    if (!is_announce && packet.transport_id && *packet.transport_id == own_id) {
      note_duplicate_relay(engine, packet, prefix);
    }
    count_drop(engine, DropReason::Duplicate);
    return transport_ok();
  }

  // Traffic of links in transit is not remembered: its copies may legitimately cross this
  // node on both of the link's interfaces. Link-request proofs are matched by the proof
  // handler itself.
  const bool remember = !in_link_table && !(packet.packet_type == PacketType::Proof &&
                                            context == ContextKind::Lrproof);
  // Stored before dispatch, so the hash is known even if the handler fails, and a repeat is then
  // judged a duplicate.
  if (remember) cache_packet_hash(engine, packet_hash);

  switch (packet.packet_type) {
    case PacketType::Data:
      return handle_data_packet(engine, std::move(packet), interface, packet_hash, truncated);
    case PacketType::LinkRequest:
      // Handlers given frame see the bytes without access code. The view may end with this call,
      // so a handler that keeps the bytes has to copy them.
      return handle_link_request(engine, std::move(packet), interface, frame, packet_hash);
    case PacketType::Announce:
      // The signature result passed on is false whenever an access code was removed, whatever the
      // caller supplied.
      return handle_announce_timed(engine, std::move(packet), interface, frame, false,
                                   signature_preverified);
    case PacketType::Proof:
      return handle_proof(engine, std::move(packet), interface, packet_hash);
  }
  return transport_ok();
}

}  // namespace bravindle
