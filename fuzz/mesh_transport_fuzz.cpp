// fuzz-links: bravindle_core
// Feeds arbitrary frames into the routing engine's intake on a core whose tables are filled
// (local destinations, paths of every hop count, links in transit, local clients, an interface
// with an access code), runs the maintenance pass on a clock the input moves, then dispatches
// whatever it queued. The first input byte picks the receiving interface and the clock step.
// What must hold for any input: the intake succeeds or reports a frame too short to parse or an
// announce that does not validate, every drop is counted under exactly one reason, the bounded
// tables and the per-interface rings stay within their bounds, a tunnel synthesize is consumed
// without a send or an event (and changes no tunnel unless its data is the 176 signed bytes),
// and nothing crashes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <span>
#include <string_view>
#include <vector>

#include "bravindle/core/transport.hpp"
#include "bravindle/core/transport_dispatch.hpp"

namespace {

using namespace bravindle;

void check(bool ok) {
  if (!ok) std::abort();
}

Hash16 fill16(std::uint8_t b) {
  Hash16 h;
  h.fill(b);
  return h;
}

class Sink : public DispatchInterface {
 public:
  Sink(InterfaceId id, InterfaceSendResult answer) : id_(id), answer_(answer) {}
  InterfaceId interface_id() const override { return id_; }
  InterfaceSendResult send(std::span<const std::uint8_t>, bool) override { return answer_; }
  InterfaceSendResult send_to_peer(std::span<const std::uint8_t>, const std::optional<Hash16>&,
                                   bool) override {
    return answer_;
  }
  InterfaceSendResult send_on_excluded(std::span<const std::uint8_t>, const Hash16&,
                                       bool) override {
    return InterfaceSendResult::Ok;
  }

 private:
  InterfaceId id_;
  InterfaceSendResult answer_;
};

struct Core {
  TransportEngine engine;
  Sink a{1, InterfaceSendResult::Ok};
  Sink b{2, InterfaceSendResult::BufferFull};
  Sink c{3, InterfaceSendResult::Disconnected};
  std::vector<DispatchInterface*> interfaces{&a, &b, &c};

  static TransportSettings settings() {
    TransportSettings s;
    s.enable_transport = true;
    s.max_hops = 6;
    s.transport_identity_hash = fill16(0xA0);
    return s;
  }
  static StorageCaps caps() {
    StorageCaps c;
    c.paths = 8;
    c.reverse_entries = 8;
    c.link_entries = 8;
    c.packet_cache = 64;
    return c;
  }

  std::uint64_t now_ms = 0;

  Core() : engine(settings(), caps()) {
    engine.clock.now = [this] { return engine.clock.start + std::chrono::milliseconds(now_ms); };
    engine.interface_names[1] = "radio";
    engine.interface_names[2] = "ap";
    engine.interface_names[3] = "leaf";
    engine.egress_control[1] = 1;
    engine.interface_peers[1] = 1;
    engine.interface_peers[3] = 2;
    engine.local_client_interfaces = {4};
    engine.interface_modes[2] = InterfaceMode::AccessPoint;
    engine.interface_transit[3] = false;
    constexpr std::string_view name = "fuzz-net";
    const auto code = IfacConfig::create(
        std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), std::nullopt,
        8);
    engine.interface_ifac.emplace(5, code.value());
    // Destinations 0x00.. and 0x11..: local; 0x22..0x55: paths of 0 to 3 hops; 0x66..: a link
    // across interfaces 1 and 2; 0x77..: a link on the shared medium 3.
    engine.local_destinations.insert(fill16(0x00));
    engine.local_destinations.insert(fill16(0x11));
    for (std::uint8_t h = 0; h < 4; ++h) {
      PathEntry p;
      p.interface = 1 + h % 3;
      p.hops = h;
      if (h > 1) p.next_hop = fill16(0xB0);
      engine.path_table.insert(DestinationHash{fill16(static_cast<std::uint8_t>(0x22 + 0x11 * h))},
                               p);
    }
    LinkEntry across;
    across.next_hop_interface = 1;
    across.receiving_interface = 2;
    across.remaining_hops = 2;
    across.hops = 1;
    insert_link_entry(engine, LinkId{fill16(0x66)}, across);
    LinkEntry shared = across;
    shared.next_hop_interface = shared.receiving_interface = 3;
    insert_link_entry(engine, LinkId{fill16(0x77)}, shared);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* core = new Core();  // kept across inputs so that the cache and tables evolve
  TransportEngine& e = core->engine;
  if (size == 0) return 0;
  const InterfaceId iface = data[0] % 6;
  const std::span<const std::uint8_t> frame(data + 1, size - 1);

  const std::uint64_t before = e.frames_received;
  // A tunnel synthesize is consumed whole: it queues nothing, and one whose data is not the
  // 176 signed bytes leaves the tunnel tables as they were.
  bool synthesize = false;
  std::size_t synthesize_len = 0;
  if (iface != 5) {  // interface 5 has an access code: its frames are not plain packets
    if (const auto p = unpack_packet(frame); p.ok()) {
      synthesize = p.value().packet_type == PacketType::Data &&
                   p.value().destination_hash == e.tunnel_synthesize_destination;
      synthesize_len = packet_payload(p.value()).size();
    }
  }
  const std::size_t tunnels = e.tunnels.size();
  const auto interface_tunnels = e.interface_tunnels;
  std::optional<Hash32> known;
  const auto r = handle_inbound_packet(e, iface, frame, known, (data[0] & 0x80) != 0);
  check(e.frames_received == before + 1);
  if (synthesize) {
    check(e.action_queue.empty() && e.event_queue.empty());
    if (synthesize_len != 176) {
      check(e.tunnels.size() == tunnels && e.interface_tunnels == interface_tunnels);
    }
  }
  // Errors: a frame too short to parse, or an announce that does not validate.
  if (!r.ok()) {
    const auto kind = r.error().kind;
    check(kind == TransportSendError::Kind::PacketError || kind == TransportSendError::Kind::AnnounceError);
    if (kind == TransportSendError::Kind::PacketError) {
      check(r.error().packet.kind == PacketError::Kind::TooShort);
    }
  }
  check(std::accumulate(e.drops_by_reason.begin(), e.drops_by_reason.end(), std::uint64_t{0}) ==
        e.drops_total);
  check(e.packet_cache.size() <= e.packet_cache_capacity / 2);
  check(e.path_table.size() <= 8 && e.link_table.size() <= 8 && e.reverse_table.size() <= 8);

  core->now_ms += (data[0] >> 3) * 997u;
  transport_maintenance(e);
  std::uint64_t last_retry = 0;
  retry_discovery_path_requests(e, core->now_ms, last_retry);
  check(e.path_request_tags.size() == e.path_request_tag_set.size());
  check(e.path_request_tags.size() <= kPathRequestTagBound);
  for (const auto* rings :
       {&e.incoming_pr_times, &e.outgoing_pr_times, &e.outgoing_announce_times}) {
    for (const auto& [id, ring] : *rings) check(ring.size() <= 48);
  }
  for (const auto& [d, entry] : e.path_table.entries()) check(entry.second.expires >= core->now_ms);

  const auto report =
      dispatch_actions(core->interfaces, std::exchange(e.action_queue, {}), e.interface_ifac);
  count_dispatch_drops(e, report);
  for (const auto& retry : report.retries) check(retry.interface == 2);
  e.event_queue.clear();
  return 0;
}
