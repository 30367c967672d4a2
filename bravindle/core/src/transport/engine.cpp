// Engine state: construction, the clock, the tables' shared operations, the packet cache and
// drop accounting.

#include <algorithm>

#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "fenra/crypto/rng.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

// Indexed by the numeric value of DropReason, so a new reason must be inserted at its enumerator's
// position. The drop summary builds its field names from the same words.
constexpr const char* kDropWords[kDropReasonCount] = {
    "overheard-transport-id",
    "invalid-announce",
    "plain-group-multihop",
    "no-path",
    "ifac",
    "duplicate",
    "announce-over-max-hops",
    "announce-replay",
    "announce-rate-limited",
    "ingress-burst-announce",
    "lrproof-invalid",
    "link-repeat-echo",
    "forward-max-hops",
    "blackholed-announce",
    "single-decrypt-fail",
    "group-decrypt-fail",
    "unknown-context",
    "no-such-interface",
};

// The plain destinations of the engine's own control traffic.
DestinationHash control_destination(std::vector<std::string> aspects) {
  return Destination::create(std::nullopt, Direction::In, DestinationType::Plain, "rnstransport",
                             aspects)
      .value()
      .hash;
}

}  // namespace

const char* to_string(DropReason reason) noexcept {
  const auto i = static_cast<std::size_t>(reason);
  // A value past the last reason gives a word instead of a read beyond the table.
  return i < kDropReasonCount ? kDropWords[i] : "unknown";
}

// Milliseconds since start, rounded down: 2.0019 s gives 2000 + 1 = 2001. A time before start
// gives 0, since the negative difference would turn into a huge unsigned value.
std::uint64_t clock_now_ms(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now) {
  if (now < start) return 0;
  const auto d = now - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

// Draws a new random seed for each object. Two hashers built separately place the same hash
// differently, while copies of one agree.
PacketHashSeeded::PacketHashSeeded() {
  std::array<std::uint8_t, 8> b{};
  fenra::crypto::fill_random(b);
  seed = 0;
  for (const auto x : b) seed = (seed << 8) | x;
}

// Uses the first 16 bytes only, so a full hash lands where its truncated form would. Hashes that
// share those bytes merely collide.
std::size_t PacketHashSeeded::operator()(const Hash32& h) const noexcept {
  Hash16 head;
  std::copy_n(h.begin(), head.size(), head.begin());
  return (*this)(head);
}

std::size_t PacketHashSeeded::operator()(const Hash16& h) const noexcept {
  // The packet hashes are SHA-256 outputs already; the seed keeps bucket placement
  // unpredictable to senders who choose frames.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  for (int i = 0; i < 8; ++i) a = (a << 8) | h[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) b = (b << 8) | h[static_cast<std::size_t>(i)];
  std::uint64_t x = (a ^ seed) * 0x9E3779B97F4A7C15ull;
  x ^= (b + seed) * 0xC2B2AE3D27D4EB4Full;
  // Folds the high bits into the low ones, which matter when a table picks its bucket from the low
  // end.
  x ^= x >> 29;
  return static_cast<std::size_t>(x);
}

std::optional<std::uint64_t> EngineClock::system_wall_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives no value, as a negative count would wrap in the unsigned
  // cast.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Starts from a profile and then lets single keys override it: "compact" with path_table_cap 500
// keeps the compact sizes except for 500 paths. Any other profile name gets the defaults.
StorageCaps choose_storage_caps(const StorageCapKeys& keys) {
  StorageCaps caps =
      keys.storage_profile == "compact" ? StorageCaps::compact() : StorageCaps::defaults();
  if (keys.path_table_cap) caps.paths = *keys.path_table_cap;
  if (keys.reverse_table_cap) caps.reverse_entries = *keys.reverse_table_cap;
  if (keys.link_table_cap) caps.link_entries = *keys.link_table_cap;
  if (keys.announce_table_cap) caps.announce_entries = *keys.announce_table_cap;
  if (keys.destination_cap) caps.destinations = *keys.destination_cap;
  return caps;
}

// Tables that follow the same kind of key share a cap: path states, path requests and discovery
// requests are bounded like the paths. The culled receipts may number as many as the live ones.
TransportStorage::TransportStorage(const StorageCaps& c)
    : packet_cache_capacity(c.packet_cache),
      path_table(c.paths),
      path_states(c.paths),
      reverse_table(c.reverse_entries, PacketHashSeeded{}),
      link_table(c.link_entries),
      announce_table(c.announce_entries),
      announce_cache(c.destinations),
      announce_rate_table(c.destinations),
      receipts(c.receipts),
      culled_receipts_bound(c.receipts),
      path_requests(c.paths),
      known_identities(c.known_identities),
      known_dozizozs(c.destinations),
      local_client_dest_map(c.local_client_entries),
      local_client_known_dests(c.local_client_entries),
      discovery_path_requests(c.paths),
      dest_dozizoz_keys(c.local_client_entries),
      known_dest_use(c.destinations) {
  // Both generations share one keyed hasher so that rotation is a swap.
  const PacketHashSeeded hasher;
  packet_cache = decltype(packet_cache)(0, hasher);
  packet_cache_prev = decltype(packet_cache_prev)(0, hasher);
  packet_cache_retiring = decltype(packet_cache_retiring)(0, hasher);
}

TransportStorage build_transport_storage(const StorageCaps& caps) { return TransportStorage(caps); }

std::vector<TableSize> table_sizes(const TransportStorage& t) {
  // For tables that know their own limit. The plain containers below are listed with the separate
  // bound kept for them.
  const auto bounded = [](const char* name, const auto& table) {
    return TableSize{name, table.size(), table.max_entries()};
  };
  // Each generation is reported against half the capacity. The current one rotates only once
  // it holds more than that, so right after a rotation the previous generation holds one hash
  // above its reported bound; both together never exceed the capacity plus one.
  const std::uint64_t half_cache = t.packet_cache_capacity / 2;
  return {
      {"packet_cache", t.packet_cache.size(), half_cache},
      {"packet_cache_prev", t.packet_cache_prev.size(), half_cache},
      bounded("path_table", t.path_table),
      bounded("path_states", t.path_states),
      bounded("reverse_table", t.reverse_table),
      bounded("link_table", t.link_table),
      bounded("announce_table", t.announce_table),
      bounded("announce_cache", t.announce_cache),
      bounded("announce_rate_table", t.announce_rate_table),
      bounded("receipts", t.receipts),
      {"culled_receipts", t.culled_receipts.size(), t.culled_receipts_bound},
      bounded("path_requests", t.path_requests),
      {"path_request_tags", t.path_request_tags.size(), kPathRequestTagBound},
      {"path_request_tag_set", t.path_request_tag_set.size(), kPathRequestTagBound},
      bounded("known_identities", t.known_identities),
      bounded("known_dozizozs", t.known_dozizozs),
      bounded("local_client_dest_map", t.local_client_dest_map),
      bounded("local_client_known_dests", t.local_client_known_dests),
      bounded("discovery_path_requests", t.discovery_path_requests),
      bounded("dest_dozizoz_keys", t.dest_dozizoz_keys),
      bounded("known_dest_use", t.known_dest_use),
  };
}

// The storage base is built first, then the settings, then the control destinations. These are
// worked out once here because handle_data_packet compares every packet against them.
TransportEngine::TransportEngine(TransportSettings s, const StorageCaps& caps)
    : TransportStorage(caps), settings(s) {
  path_request_destination = control_destination({"path", "request"});
  tunnel_synthesize_destination = control_destination({"tunnel", "synthesize"});
}

// Looks at the current and the previous generation. The retiring one is not consulted, so a hash
// is forgotten at the second rotation after its insert. The empty tests save computing a hash for
// a set that holds nothing.
bool is_known_packet(const TransportEngine& engine, const Hash32& packet_hash) {
  if (!engine.packet_cache.empty() && engine.packet_cache.contains(packet_hash)) return true;
  return !engine.packet_cache_prev.empty() && engine.packet_cache_prev.contains(packet_hash);
}

void cache_packet_hash(TransportEngine& engine, const Hash32& packet_hash) {
  // Hashes of the dropped generation freed per insert: four, so a whole generation is gone
  // within the first quarter of the next one's filling, long before the next rotation.
  constexpr int kRetiredPerInsert = 4;
  engine.packet_cache.insert(packet_hash);
  // With a capacity of 1000 the 501st distinct hash starts a rotation. Those 501 stay known as the
  // previous generation until the new one has taken 501 of its own.
  if (engine.packet_cache.size() > (engine.packet_cache_capacity >> 1)) {
    // After this swap the full set is the previous generation; the next swap trades the old
    // previous one for the drained set.
    std::swap(engine.packet_cache, engine.packet_cache_prev);
    // The new current generation is the drained set of the last rotation (its bucket array
    // kept, so it does not grow again); the old previous one retires.
    std::swap(engine.packet_cache, engine.packet_cache_retiring);
    // Guarantees that the new generation starts empty, whatever the retiring set still held.
    engine.packet_cache.clear();
  }
  for (int i = 0; i < kRetiredPerInsert && !engine.packet_cache_retiring.empty(); ++i)
    engine.packet_cache_retiring.erase(engine.packet_cache_retiring.begin());
  // Set on every call, even when the hash was already present, so packet_cache_inserts counts
  // calls and not distinct hashes.
  engine.packet_cache_dirty = true;
  ++engine.packet_cache_inserts;
}

// The highest time base among the blobs, whatever their order, or 0 for an empty list.
std::uint64_t newest_blob_timebase(std::span<const RandomBlob> random_blobs) {
  std::uint64_t best = 0;
  for (const auto& blob : random_blobs) best = std::max(best, detail::blob_timebase(blob));
  return best;
}

// Appends the item and drops the oldest entries in front: a, b, c plus d with a maximum of 3 gives
// b, c, d. The input is left unchanged.
std::vector<RandomBlob> push_bounded(std::span<const RandomBlob> history, const RandomBlob& item,
                                     std::size_t maximum) {
  std::vector<RandomBlob> out;
  // Must come before maximum - 1, which would wrap for 0.
  if (maximum == 0) return out;
  const std::size_t kept = std::min(history.size(), maximum - 1);
  out.reserve(kept + 1);
  out.assign(history.end() - static_cast<std::ptrdiff_t>(kept), history.end());
  out.push_back(item);
  return out;
}

void mark_path_unknown(TransportEngine& engine, const DestinationHash& destination) {
  // A state is kept only for a destination that has a path, so an unknown one adds no entry.
  if (!engine.path_table.contains(destination)) return;
  if (auto* state = engine.path_states.get_mut(destination)) {
    *state = 0;
  } else {
    engine.path_states.insert(destination, 0);
  }
}

// Returns a copy, so the caller's value survives later changes to the table.
std::optional<PathEntry> get_path_entry(const TransportEngine& engine,
                                        const DestinationHash& destination) {
  if (const auto* e = engine.path_table.get(destination)) return *e;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> get_cached_announce(const TransportEngine& engine,
                                                             const DestinationHash& destination) {
  if (const auto* e = engine.announce_cache.get(destination)) return *e;
  return std::nullopt;
}

// The interface mode goes before the configured expiry: 24 hours on an access point, 6 hours on a
// roaming interface. Any other or unlisted interface uses the setting.
std::uint64_t path_lifetime_ms(const TransportEngine& engine, InterfaceId interface) {
  const auto it = engine.interface_modes.find(interface);
  if (it != engine.interface_modes.end()) {
    if (it->second == InterfaceMode::AccessPoint) return 86'400'000;
    if (it->second == InterfaceMode::Roaming) return 21'600'000;
  }
  const std::uint64_t secs = engine.settings.path_expiry_secs;
  // Tested before multiplying: 604800 s gives 604800000 ms, and a value too large for milliseconds
  // becomes the maximum instead of wrapping to a short lifetime.
  return secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
}

// Makes room itself before a full table takes a new key, so that the oldest receipt moves to
// culled_receipts instead of being lost. Replacing the receipt of a known key pushes nothing out.
void add_receipt(TransportEngine& engine, const Hash16& key, Receipt receipt) {
  auto& table = engine.receipts;
  if (!table.contains(key) && table.size() >= table.max_entries()) {
    // The key is copied because it is needed again after the entry has been read, and remove
    // destroys the entry it belongs to.
    const Hash16 victim = *table.oldest();
    // The culled list is bounded too and loses its own oldest first. With a bound of 0 it stays
    // empty and the evicted receipt is simply discarded.
    if (engine.culled_receipts.size() >= engine.culled_receipts_bound &&
        !engine.culled_receipts.empty()) {
      engine.culled_receipts.pop_front();
    }
    if (engine.culled_receipts_bound > 0) engine.culled_receipts.push_back(*table.get(victim));
    table.remove(victim);
  }
  table.insert(key, std::move(receipt));
}

void insert_link_entry(TransportEngine& engine, const LinkId& id, LinkEntry entry) {
  engine.link_table.insert(id, std::move(entry), [](const LinkEntry& e) { return !e.validated; });
}

// Lets callers skip building hex strings and names that only a packet trace line would use.
bool packet_trace_enabled() {
  return fenra::base::log::enabled(fenra::base::log::Level::kDebug, trace::kPkt);
}

// Raises both counters together, so the total stays the sum over the reasons. The reason is used
// as an index unchecked and must be a real enumerator.
void count_drop(TransportEngine& engine, DropReason reason) {
  ++engine.drops_total;
  ++engine.drops_by_reason[static_cast<std::size_t>(reason)];
}

// Writes the trace line only and does not count; record_drop does both. The first 8 bytes of the
// hash stand for the packet.
void log_drop(const TransportEngine& engine, const Hash32& packet_hash, const Packet& packet,
              InterfaceId interface, DropReason reason) {
  if (!packet_trace_enabled()) return;
  trace::pkt_drop(engine, to_hex(std::span(packet_hash).first(8)), packet, interface,
                  to_string(reason));
}

void emit_pkt_drop(const TransportEngine& engine, const PacketHashPrefix& prefix,
                   const Packet& packet, InterfaceId interface, DropReason reason) {
  if (!packet_trace_enabled()) return;
  trace::pkt_drop(engine, to_hex(prefix), packet, interface, to_string(reason));
}

// Only queues an event: no drop is counted and nothing is logged here.
void note_duplicate_relay(TransportEngine& engine, const Packet& packet,
                          const PacketHashPrefix& prefix) {
  engine.event_queue.emplace_back(RelayDecided{std::nullopt, packet.destination_hash, prefix,
                                               RelayOutcome::Duplicate, packet.hops});
}

// Counts in any case, while the trace line depends on the log level. A packet without a hash is
// shown as "local" in place of the hash prefix.
void record_drop(TransportEngine& engine, const std::optional<Hash32>& packet_hash,
                 const Packet& packet, InterfaceId interface, DropReason reason) {
  count_drop(engine, reason);
  if (packet_hash) {
    log_drop(engine, *packet_hash, packet, interface, reason);
  } else if (packet_trace_enabled()) {
    trace::pkt_drop(engine, "local", packet, interface, to_string(reason));
  }
}

void emit_drop_summary(const TransportEngine& engine) {
  namespace log = fenra::base::log;
  if (!trace::enabled(log::Level::kDebug)) return;
  // Holds the rewritten names until the line has been emitted, so the fields can refer to them.
  std::array<std::string, kDropReasonCount> names;
  std::vector<log::Field> fields;
  fields.reserve(kDropReasonCount + 2);
  fields.emplace_back("event", "PKT_DROP_SUMMARY");
  for (std::size_t i = 0; i < kDropReasonCount; ++i) {
    names[i] = kDropWords[i];
    // Turns a reason word into a field name: "no-path" becomes "no_path".
    std::replace(names[i].begin(), names[i].end(), '-', '_');
    fields.emplace_back(names[i], engine.drops_by_reason[i]);
  }
  fields.emplace_back("total", engine.drops_total);
  log::emit(log::Level::kDebug, trace::kTransport, "", fields);
}

namespace trace {

const char* type_name(PacketType type) noexcept {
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
  return "Data";
}

Hash32 frame_hash(std::span<const std::uint8_t> frame) { return full_packet_hash(frame); }

// Puts the event word in front as the first field and leaves the message text empty, so a reader
// of the log tells events apart by that field.
void event(log::Level level, std::string_view target, std::string_view word,
           std::initializer_list<log::Field> fields) {
  std::vector<log::Field> all;
  all.reserve(fields.size() + 1);
  all.emplace_back("event", word);
  all.insert(all.end(), fields.begin(), fields.end());
  log::emit(level, target, "", all);
}

// Does not test the log level before building its strings, so callers ask packet_trace_enabled
// first.
void pkt_drop(const TransportEngine& engine, std::string_view ph, const Packet& packet,
              InterfaceId interface_in, std::string_view reason) {
  const std::string d = dst(packet.destination_hash);
  const std::string in = iface(engine, interface_in);
  event(log::Level::kDebug, kPkt, "PKT_DROP",
        {{"ph", ph},
         {"dst", d},
         {"type", type_name(packet.packet_type)},
         {"hops", static_cast<unsigned>(packet.hops)},
         {"iface_in", in},
         {"reason", reason}});
}

void pkt_tx(const TransportEngine& engine, const PacketHashPrefix& prefix, std::string_view name,
            std::span<const std::uint8_t> frame) {
  (void)engine;
  const std::string ph = to_hex(prefix);
  // Reads the hop count from the frame's second byte, as no parsed packet is at hand; a frame too
  // short for it shows 0.
  const unsigned hops = frame.size() >= 2 ? frame[1] : 0;
  event(log::Level::kDebug, kPkt, "PKT_TX",
        {{"ph", ph}, {"iface", name}, {"hops", hops}, {"len", frame.size()}});
}

}  // namespace trace
}  // namespace bravindle
