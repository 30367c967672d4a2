/*
 * Turns the node's tables into pickle values for status queries: interface statistics, paths,
 * announce rates, identities, links, discovered interfaces and a dump of the transport tables.
 * Builders collect key and value pairs and hand them to `build_dict_value`, which sorts them, so
 * the order in which keys are added does not matter. Where node-clock stamps are shown as Unix
 * seconds, one origin is computed per answer and used for all of them. Nothing here locks the
 * core, so the caller must keep it from changing until a builder returns; the two functions that
 * read interface traffic lock those tables themselves.
 */
#include "management_answers.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "bravindle/core/identity.hpp"
#include "bravindle/driver/discovery.hpp"
#include "bravindle/driver/registration.hpp"
#include "bravindle/std/interface_build.hpp"
#include "fenra/crypto/hash.hpp"
#include "node_shared.hpp"

namespace bravindle::driver {
namespace {

using detail::bytes_value;
using detail::str_value;
using Pairs = std::vector<std::pair<PickleValue, PickleValue>>;

// Appends without looking for an earlier pair with the same key, so callers must put each key once
// per dictionary.
void put(Pairs& pairs, std::string_view key, PickleValue value) {
  pairs.emplace_back(str_value(key), std::move(value));
}

// Keeps "not known" apart from zero: an empty optional becomes None, while a stored 0 goes out as
// the integer 0.
PickleValue opt_count(const std::optional<std::uint64_t>& v) {
  return v ? count_value(*v) : PickleValue::none();
}

// The order of dictionary keys: by kind (none, bool, numbers, bytes, str, tuple, frozenset),
// then by value; integers and floats compare as numbers.
int kind_rank(PickleValue::Kind k) {
  using K = PickleValue::Kind;
  // Int, BigInt and Float share a rank so that `compare_values` goes on to compare them by value.
  // Tuple and List share one too, as do FrozenSet and Set.
  switch (k) {
    case K::None:
      return 0;
    case K::Bool:
      return 1;
    case K::Int:
    case K::BigInt:
    case K::Float:
      return 2;
    case K::Bytes:
      return 3;
    case K::Str:
      return 4;
    case K::Tuple:
    case K::List:
      return 5;
    case K::FrozenSet:
    case K::Set:
      return 6;
    case K::Dict:
      return 7;
  }
  return 8;
}

// A big integer's sign and magnitude order: negative ones first, then by length and digits.
int compare_big(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // The bytes are little-endian two's complement, so the sign is the top bit of the last byte. An
  // empty vector counts as non-negative.
  const bool na = !a.empty() && (a.back() & 0x80) != 0;
  const bool nb = !b.empty() && (b.back() & 0x80) != 0;
  if (na != nb) return na ? -1 : 1;
  // A longer positive number is larger and a longer negative one is smaller, hence the flip by
  // `na`. This holds only when numbers carry no needless sign bytes, as with those `count_value`
  // makes.
  if (a.size() != b.size()) return (a.size() < b.size()) != na ? -1 : 1;
  // From the most significant byte down. With equal sign and length, plain byte order is also
  // right for negative numbers: 00 80 (-32768) against FF FF (-1) is settled by 80 < FF.
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Declared ahead because `compare_items` and `compare_values` call each other for nested
// sequences.
int compare_values(const PickleValue& a, const PickleValue& b);

// Compares element by element and lets the first difference decide. When one sequence is the start
// of the other, the shorter comes first: (1, 2) sorts before (1, 2, 0).
int compare_items(const std::vector<PickleValue>& a, const std::vector<PickleValue>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_values(a[i], b[i]); c != 0) return c;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare_values(const PickleValue& a, const PickleValue& b) {
  using K = PickleValue::Kind;
  const int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
  if (ra != rb) return ra < rb ? -1 : 1;
  // Builds a three-way result from `<` alone, so the same lambda serves booleans, numbers, byte
  // strings and text.
  auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (a.kind) {
    case K::None:
      return 0;
    case K::Bool:
      return three(a.boolean, b.boolean);
    case K::Int:
    case K::BigInt:
    case K::Float: {
      if (a.kind == K::BigInt || b.kind == K::BigInt) {
        if (a.kind == K::BigInt && b.kind == K::BigInt) return compare_big(a.big, b.big);
        // A big integer lies beyond every 64-bit number, on the side of its sign.
        const PickleValue& big = a.kind == K::BigInt ? a : b;
        const bool negative = !big.big.empty() && (big.big.back() & 0x80) != 0;
        const int big_side = negative ? -1 : 1;
        // `big_side` is the answer when the big integer is `a`, so it is negated when it is `b`.
        // For 5 against 2^63, `big_side` is 1 and the result is -1: the 5 sorts first.
        return a.kind == K::BigInt ? big_side : -big_side;
      }
      if (a.kind == K::Int && b.kind == K::Int) return three(a.integer, b.integer);
      // Reached when at least one side is a float; an integer on the other side is converted, so 2
      // sorts before 2.5.
      const double x = a.kind == K::Int ? static_cast<double>(a.integer) : a.number;
      const double y = b.kind == K::Int ? static_cast<double>(b.integer) : b.number;
      return three(x, y);
    }
    case K::Bytes:
      return three(a.bytes, b.bytes);
    case K::Str:
      return three(a.text, b.text);
    default:
      return compare_items(a.items, b.items);
  }
}

// The node-clock milliseconds of a time stamp as Unix seconds.
struct UnixTime {
  // Unix time at which the node clock read zero, from `instant_to_unix_seconds`. With an origin of
  // 1000.0, a stamp of 2500 ms becomes 1002.5.
  double origin = 0;
  PickleValue at(std::uint64_t ms) const {
    return PickleValue::of_float(origin + static_cast<double>(ms) / 1000.0);
  }
};

// The interface's display name from the core's name table, or `missing`.
std::string name_of(const InterfaceNames& names, InterfaceId id, std::string_view missing) {
  const auto it = names.find(id);
  return it == names.end() ? std::string(missing) : it->second;
}

// A path as the path table answer and the transport dump show it; "via" is the destination
// itself for a destination heard directly.
Pairs path_pairs(const PathRow& row, const UnixTime& t, const InterfaceNames& names) {
  Pairs p;
  put(p, "hash", bytes_value(row.destination.bytes));
  put(p, "timestamp", t.at(row.learned_at));
  // The fallback keeps "via" a hash in every path row. `build_identity_table` differs here and
  // answers None for a direct destination.
  put(p, "via", bytes_value(row.next_hop.value_or(row.destination.bytes)));
  put(p, "hops", PickleValue::of_int(row.hops));
  put(p, "expires", t.at(row.expires));
  put(p, "interface", str_value(name_of(names, row.interface, "unknown")));
  return p;
}

// One ring of event times, oldest first, as events per second: 0 below `minimum` events; a
// ring whose oldest entry is more than 10 s old loses it (one per reading).
double ring_rate(std::deque<std::uint64_t>* ring, std::size_t minimum, std::uint64_t now) {
  // Callers pass the result of `find_in` straight in, so a null ring simply means the interface
  // has no recorded events.
  if (ring == nullptr || ring->size() < minimum) return 0.0;
  const std::size_t n = ring->size();
  const std::uint64_t t0 = ring->front();
  const std::uint64_t elapsed = now > t0 ? now - t0 : 0;
  // This changes the engine's own ring, so reading a rate has a side effect. `n` and `t0` were
  // taken before the pop and still include the dropped entry: six events, the oldest 12000 ms old,
  // give 6 / 12.0 = 0.5 now and leave five for the next reading.
  if (elapsed > 10000) ring->pop_front();
  // Here `elapsed` is 0, and the division below would have a zero divisor.
  if (t0 >= now) return 0.0;
  return static_cast<double>(n) / (static_cast<double>(elapsed) / 1000.0);
}

// Gives a pointer to the value inside the map, not a copy, or null when the id is missing. The
// pointer must not outlive the entry or the lock that guards the map. A const map yields a pointer
// to const.
template <class Map>
auto* find_in(Map& map, InterfaceId id) {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

// The text between the first "[" and the first "]" when the "]" follows the "["; else the name.
std::string short_name_of(const std::string& name) {
  // Only the first bracket of each kind is looked at. "a[b]c]" gives "b", but "a]b[c]" gives the
  // whole name, because its first "]" comes before its "[".
  const auto open = name.find('[');
  const auto close = name.find(']');
  if (open != std::string::npos && close != std::string::npos && close > open)
    return name.substr(open + 1, close - open - 1);
  return name;
}

// The bitrate rule: the configured bitrate, else the one the radio's timing record gives, else
// a gigabit for local interfaces and ten megabits for any other.
std::uint64_t bitrate_of(const TransportEngine& engine, InterfaceId id, std::string_view type) {
  if (const auto* cap = find_in(engine.announce_airtime, id)) return cap->bitrate;
  // A timing record that holds no bitrate does not end the search; the type rule below then
  // decides.
  if (const auto* timing = find_in(engine.interface_radio_timing, id); timing && timing->bitrate)
    return *timing->bitrate;
  return type.starts_with("Local") ? 1000000000u : 10000000u;
}

// An interface without a class code gets 11, the kind for which `interface_type_name` works the
// type out from the name.
std::uint8_t kind_of(const TransportEngine& engine, InterfaceId id) {
  const auto* code = find_in(engine.interface_classes, id);
  return code ? *code : 11;
}

// An absent mode gives 1. A text that `parse_interface_mode` does not accept is not an error
// either; it counts as `InterfaceMode::Full`.
std::uint8_t mode_byte(const std::optional<std::string>& mode) {
  if (!mode) return 1;
  return static_cast<std::uint8_t>(parse_interface_mode(*mode).value_or(InterfaceMode::Full));
}

// Tests whether a figure is present, not its value, so a single reading of 0 is enough to make the
// radio keys appear in the answer.
bool has_radio_figures(const interfaces::RadioStats& r) {
  return r.last_rssi || r.last_snr || r.airtime_short || r.airtime_long || r.channel_load_short ||
         r.channel_load_long || r.noise_floor || r.battery_state || r.battery_percent ||
         r.temperature;
}

// What one child adds to its parent's record.
struct ParentSums {
  std::uint64_t children = 0;
  std::uint64_t rxb = 0, txb = 0;
  double rxs = 0, txs = 0;
  // By index: incoming announces, outgoing announces, incoming and then outgoing "pr" frequency.
  // The second pass of `build_interface_stats` fills the slots and the third reads them back, so
  // both must keep this order.
  double rates[4] = {0, 0, 0, 0};
};

// The probe responder among the node's management destinations.
std::optional<Hash16> probe_responder(const StdNodeCore& core) {
  // Ids with no entry in `core.destinations` are passed over, and the first match wins. Without a
  // match the answer shows None.
  for (const DestinationHash& d : core.management_destinations) {
    const auto it = core.destinations.find(d);
    if (it != core.destinations.end() && it->second.name == "rnstransport.probe") return d.bytes;
  }
  return std::nullopt;
}

const char* link_state_word(LinkState state) {
  switch (state) {
    case LinkState::Pending:
      return "pending";
    case LinkState::Handshake:
      return "handshake";
    case LinkState::Active:
      return "active";
    case LinkState::Stale:
      return "stale";
    case LinkState::Closed:
      return "closed";
  }
  // Reached only by a value outside the enumerators; it then reads as closed.
  return "closed";
}

}  // namespace

double instant_to_unix_seconds(const ClockOrigin& origin) {
  // A wall clock set before 1970 would give a negative count and is treated as 0.
  const double wall =
      std::max(0.0, std::chrono::duration<double>(origin.wall_now().time_since_epoch()).count());
  // The wall time now, less the monotonic time since the origin: at wall time 1000.0 with 40 s
  // elapsed the result is 960.0. As the wall clock is read on each call, setting it moves later
  // results. An answer must therefore use one result throughout, or its stamps would not fit
  // together.
  const auto elapsed = origin.monotonic_now() - origin.instant;
  // An origin at or after the present counts as no time elapsed, so the result is never later than
  // the wall clock.
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return wall;
  return wall - std::chrono::duration<double>(elapsed).count();
}

PickleValue build_dict_value(std::vector<std::pair<PickleValue, PickleValue>> pairs) {
  // Sorting by `compare_values` gives the same pairs the same order whatever order they were added
  // in. Pairs with equal keys are not merged; the stable sort leaves them in the order they came.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return compare_values(a.first, b.first) < 0;
  });
  return PickleValue::of_dict(std::move(pairs));
}

// Values up to INT64_MAX stay plain integers. Larger ones would turn negative in a signed 64-bit
// field, so they are spelled out as a big integer.
PickleValue count_value(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(INT64_MAX))
    return PickleValue::of_int(static_cast<std::int64_t>(v));
  PickleValue big;
  big.kind = PickleValue::Kind::BigInt;
  // Lowest byte first. 2^63 gives seven 00 bytes and then 80; the 00 added below keeps that 80
  // from being read as a minus sign.
  for (int i = 0; i < 8; ++i) big.big.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  big.big.push_back(0);  // the sign byte of a positive number with its top bit set
  return big;
}

std::string interface_type_name(std::uint8_t kind, std::string_view name) {
  static constexpr const char* kByKind[] = {nullptr,
                                            "UDPInterface",
                                            "I2PInterface",
                                            "SerialInterface",
                                            "RNodeInterface",
                                            "KISSInterface",
                                            "LocalClientInterface",
                                            "PipeInterface",
                                            "ByteChannelInterface",
                                            "AutoInterface",
                                            "BLEInterface"};
  // For kind 11 the name alone decides: "tcp_server/x" gives "TCPServerInterface", and a name that
  // fits no prefix gives the bare "Interface".
  if (kind == 11) {
    if ((name.size() > 12 && name.starts_with("AutoInterface")) || name.starts_with("auto/"))
      return "AutoInterface";
    if (name.starts_with("tcp_client") || name.starts_with("TCPClient"))
      return "TCPClientInterface";
    if (name.starts_with("tcp_server") || name.starts_with("TCPServer"))
      return "TCPServerInterface";
    if (name.starts_with("udp") || name.starts_with("UDP")) return "UDPInterface";
    if (name.size() >= 5 && (name.starts_with("local") || name.starts_with("Local")))
      return "LocalClientInterface";
    return "Interface";
  }
  // The range test keeps index 0, a null pointer, and anything past the table from being read. For
  // these kinds the name plays no part: kind 4 is "RNodeInterface" whatever it is called.
  if (kind >= 1 && kind <= 10) return kByKind[kind];
  // Kind 0 and kinds above 11 end here and count as TCP, as a client unless the name marks a
  // server.
  if (name == "TCPServer" || name.starts_with("tcp_server")) return "TCPServerInterface";
  return "TCPClientInterface";
}

// Works from the finished record alone, without the core or any lock. Most missing figures go out
// as None under their key, but the parent, radio and timing keys are left out altogether when the
// record has nothing for them. A reader must allow for both.
PickleValue interface_stats_entry(const InterfaceStatsRecord& r, double origin_unix) {
  Pairs p;
  // The hash is taken over the name's bytes, so an interface that is renamed gets a new one.
  const auto name_bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(r.name.data()), r.name.size());
  // 0 stands for "not activated" and stays the integer 0; adding the origin would turn it into a
  // believable date. With an origin of 1000.0, 5 becomes 1005.0.
  const auto activated = [&](std::uint64_t s) {
    return s == 0 ? PickleValue::of_int(0)
                  : PickleValue::of_float(origin_unix + static_cast<double>(s));
  };
  put(p, "name", str_value(r.name));
  put(p, "short_name", str_value(r.short_name));
  put(p, "hash", bytes_value(fenra::crypto::sha256(name_bytes)));
  put(p, "type", str_value(r.type));
  put(p, "rxb", count_value(r.rxb));
  put(p, "txb", count_value(r.txb));
  put(p, "rxs", PickleValue::of_float(r.rxs));
  put(p, "txs", PickleValue::of_float(r.txs));
  put(p, "tx_queue_drops", count_value(r.tx_queue_drops));
  put(p, "tx_unaccounted", count_value(r.tx_unaccounted));
  put(p, "mtu", opt_count(r.mtu));
  // The same count as "tx_queue_drops" under a second key; "txdrb" next to it counts bytes.
  put(p, "txdrp", count_value(r.tx_queue_drops));
  put(p, "txdrb", count_value(r.txdrb));
  put(p, "txstalled", PickleValue::of_bool(false));
  put(p, "txbuffered", PickleValue::of_int(0));
  for (const char* k : {"arxb", "atxb", "arxc", "atxc", "prxb", "ptxb", "prxc", "ptxc"})
    put(p, k, PickleValue::of_int(0));
  // Floats, unlike the integers in the loop above, because "rxs" and "txs" are floats as well.
  for (const char* k : {"arxs", "atxs", "prxs", "ptxs"}) put(p, k, PickleValue::of_float(0.0));
  put(p, "burst_count", PickleValue::none());
  put(p, "pr_burst_count", PickleValue::none());
  put(p, "gravity", PickleValue::of_int(0));
  put(p, "announces_to_internal", PickleValue::none());
  for (const char* k : {"protocol_violations", "ifac_violations", "packet_filter_hits"})
    put(p, k, PickleValue::of_int(0));
  put(p, "autoconnect_source", PickleValue::none());
  put(p, "status", PickleValue::of_bool(r.status));
  put(p, "mode", PickleValue::of_int(r.mode));
  put(p, "bitrate", count_value(r.bitrate));
  put(p, "clients", opt_count(r.clients));
  put(p, "peers", opt_count(r.peers));
  put(p, "incoming_announce_frequency", PickleValue::of_float(r.incoming_announce_frequency));
  put(p, "outgoing_announce_frequency", PickleValue::of_float(r.outgoing_announce_frequency));
  put(p, "incoming_pr_frequency", PickleValue::of_float(r.incoming_pr_frequency));
  put(p, "outgoing_pr_frequency", PickleValue::of_float(r.outgoing_pr_frequency));
  put(p, "announce_rate_target", opt_count(r.announce_rate_target));
  put(p, "announce_rate_penalty", opt_count(r.announce_rate_penalty));
  put(p, "announce_rate_grace", opt_count(r.announce_rate_grace));
  put(p, "burst_active", PickleValue::of_bool(r.burst_active));
  put(p, "burst_activated", activated(r.burst_activated_s));
  put(p, "pr_burst_active", PickleValue::of_bool(r.pr_burst_active));
  put(p, "pr_burst_activated", activated(r.pr_burst_activated_s));
  put(p, "held_announces", count_value(r.held_announces));
  put(p, "announce_queue", PickleValue::none());
  put(p, "ifac_signature", PickleValue::none());
  put(p, "ifac_size", opt_count(r.ifac_size));
  put(p, "ifac_netname", PickleValue::none());
  if (r.parent_interface_name) {
    const auto& parent = *r.parent_interface_name;
    put(p, "parent_interface_name", str_value(parent));
    // Hashed just like the "hash" key. The name is the parent's display name, which is also the
    // name on the parent's own row, so a reader can match a child to its parent by this value.
    put(p, "parent_interface_hash",
        bytes_value(fenra::crypto::sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(parent.data()), parent.size()))));
  }
  if (r.radio) {
    const interfaces::RadioStats& radio = *r.radio;
    const auto opt_int = [](const std::optional<int>& v) {
      return v ? PickleValue::of_int(*v) : PickleValue::none();
    };
    // Once there is a radio record, these six keys are all present. The airtime and load figures
    // fall back to 0.0, whereas an unknown noise floor or temperature is sent as None.
    put(p, "airtime_short", PickleValue::of_float(radio.airtime_short.value_or(0.0)));
    put(p, "airtime_long", PickleValue::of_float(radio.airtime_long.value_or(0.0)));
    put(p, "channel_load_short", PickleValue::of_float(radio.channel_load_short.value_or(0.0)));
    put(p, "channel_load_long", PickleValue::of_float(radio.channel_load_long.value_or(0.0)));
    put(p, "noise_floor", opt_int(radio.noise_floor));
    put(p, "cpu_temp", opt_int(radio.temperature));
    static constexpr const char* kBattery[] = {nullptr, "discharging", "charging", "charged"};
    // The range test guards the index into `kBattery`. Any other state, 0 included, leaves out
    // both battery keys, even when a percentage is known.
    if (radio.battery_state && *radio.battery_state >= 1 && *radio.battery_state <= 3) {
      put(p, "battery_state", str_value(kBattery[*radio.battery_state]));
      put(p, "battery_percent", PickleValue::of_int(radio.battery_percent.value_or(0)));
    }
    if (radio.last_rssi) put(p, "last_rssi", PickleValue::of_int(*radio.last_rssi));
    if (radio.last_snr) put(p, "last_snr", PickleValue::of_float(*radio.last_snr));
  }
  if (r.timing) {
    // Milliseconds to seconds with the fraction kept: 1500 becomes 1.5.
    const auto seconds = [](std::uint64_t ms) {
      return PickleValue::of_float(static_cast<double>(ms) / 1000.0);
    };
    if (r.timing->tx_jitter_max) put(p, "tx_jitter_max", seconds(*r.timing->tx_jitter_max));
    if (r.timing->tx_acquisition_max) {
      put(p, "tx_acquisition_max", seconds(*r.timing->tx_acquisition_max));
      // Sent only together with "tx_acquisition_max"; a slot count without that maximum is
      // dropped.
      if (r.timing->tx_acquisition_frame_slots)
        put(p, "tx_acquisition_frame_slots", count_value(*r.timing->tx_acquisition_frame_slots));
    }
  }
  return build_dict_value(std::move(p));
}

// Builds the interface rows in three passes: the core's figures, then live counters and parent
// sums, then the parents themselves. `core` is not const because reading a rate can drop an entry
// from its rings, so the caller needs exclusive use of it. The locks on `live` and `registry` are
// taken here.
PickleValue build_interface_stats(StdNodeCore& core, const ClockOrigin& clock_origin,
                                  const detail::TrafficRegistry& live,
                                  interfaces::NodeCore& registry, std::uint64_t peer_sum) {
  TransportEngine& engine = core.transport;
  // Read once, so that all rates in the answer are measured against the same moment.
  const std::uint64_t now = core.now_ms();
  const bool transport = engine.settings.enable_transport;

  // First pass: what the core holds of each interface.
  std::vector<InterfaceStatsRecord> records;
  // Runs parallel to `records`: `kinds[i]` belongs to `records[i]`. The records must therefore not
  // be sorted or thinned out before the second pass has used it.
  std::vector<std::uint8_t> kinds;
  for (const auto& [id, name] : engine.interface_names) {
    InterfaceStatsRecord r;
    r.id = id;
    r.name = name;
    kinds.push_back(kind_of(engine, id));
    if (const auto* mode = find_in(engine.interface_modes, id))
      r.mode = static_cast<std::uint8_t>(*mode);
    if (const auto* mtu = find_in(engine.interface_hw_mtu, id)) r.mtu = *mtu;
    // Incoming rates need three events and outgoing ones two; with fewer the rate is 0.0.
    r.incoming_announce_frequency = ring_rate(find_in(engine.announce_arrivals, id), 3, now);
    r.outgoing_announce_frequency = ring_rate(find_in(engine.outgoing_announce_times, id), 2, now);
    r.incoming_pr_frequency = ring_rate(find_in(engine.incoming_pr_times, id), 3, now);
    r.outgoing_pr_frequency = ring_rate(find_in(engine.outgoing_pr_times, id), 2, now);
    if (const auto* rate = find_in(engine.announce_rate_configs, id)) {
      r.announce_rate_target = rate->target;
      r.announce_rate_penalty = rate->penalty;
      r.announce_rate_grace = rate->grace;
    }
    // Fills gaps only, in the answer and not in the engine's settings. Limits that are configured
    // stay as they are, and the parent rows of the third pass do not get these defaults.
    if (transport) {
      if (!r.announce_rate_target) r.announce_rate_target = 3600;
      if (!r.announce_rate_penalty) r.announce_rate_penalty = 0;
      if (!r.announce_rate_grace) r.announce_rate_grace = 5;
    }
    if (const auto* burst = find_in(engine.burst_states, id)) {
      r.burst_active = burst->ingress_active;
      // Cut to whole seconds, so 7999 ms gives 7. `interface_stats_entry` adds the origin later.
      r.burst_activated_s = burst->ingress_activated_at / 1000;
      r.pr_burst_active = burst->path_request_active;
      r.pr_burst_activated_s = burst->path_request_activated_at / 1000;
    }
    if (const auto* held = find_in(engine.held_announces, id)) r.held_announces = held->size();
    // Bytes to bits, so 16 becomes 128. The third pass takes its figure from a field already in
    // bits and must not multiply again.
    if (const auto* ifac = find_in(engine.interface_ifac, id)) r.ifac_size = ifac->primary.size * 8;
    if (const auto* timing = find_in(engine.interface_radio_timing, id)) r.timing = *timing;
    records.push_back(std::move(r));
  }

  // Both locks are held to the end of the function, so the second and third pass see one unchanged
  // registry. `lowest_interface_bitrate` takes them in the same order; taking them the other way
  // round elsewhere could deadlock.
  std::lock_guard live_lock(live.mutex);
  std::lock_guard registry_lock(registry.mutex);

  // Second pass: names, live counters, totals and what each child adds to its parent.
  std::uint64_t total_rxb = 0, total_txb = 0;
  double total_rxs = 0, total_txs = 0;
  std::map<InterfaceId, ParentSums> parent_sums;
  for (std::size_t i = 0; i < records.size(); ++i) {
    InterfaceStatsRecord& r = records[i];
    // The registry's names and type win over those from the core. An interface the registry does
    // not list keeps its core name and has its short name and type worked out from it.
    const interfaces::InterfaceRecord* listed = find_in(registry.interfaces, r.id);
    if (listed != nullptr) {
      r.name = listed->display_name;
      r.short_name = listed->name;
      r.type = listed->kind;
    } else {
      r.short_name = short_name_of(r.name);
      r.type = interface_type_name(kinds[i], r.name);
    }
    if (const auto* entry = find_in(live.entries, r.id)) {
      detail::TrafficEntry& e = **entry;
      // The shared pointer is copied under the entry's lock and used after its release. The copy
      // keeps the status alive even if the entry is given another one meanwhile, and the entry
      // lock is never held together with the radio lock.
      std::shared_ptr<interfaces::InterfaceStatus> status;
      {
        std::lock_guard entry_lock(e.mutex);
        r.rxs = e.rx_bps;
        r.txs = e.tx_bps;
        status = e.status;
      }
      if (status) {
        // Each counter is read on its own while traffic goes on, so the figures of a row may stem
        // from slightly different moments.
        r.status = status->online.load(std::memory_order_acquire);
        r.rxb = status->rx_bytes.load(std::memory_order_relaxed);
        r.txb = status->tx_bytes.load(std::memory_order_relaxed);
        r.tx_queue_drops = status->dropped_frames.load(std::memory_order_relaxed);
        r.txdrb = status->dropped_bytes.load(std::memory_order_relaxed);
        r.tx_unaccounted = status->tx_unaccounted.load(std::memory_order_relaxed);
        // Held while the whole radio record is copied, so its figures belong together. With no
        // figure present `r.radio` stays empty and the row has no radio keys.
        std::lock_guard radio_lock(status->radio_mutex);
        if (has_radio_figures(status->radio)) r.radio = status->radio;
      }
    }
    // Local clients keep their own row but stay out of the node's totals. Parent rows do not add
    // to the totals either, since they only appear in the third pass; otherwise their children's
    // bytes would count twice.
    if (!engine.local_client_interfaces.contains(r.id)) {
      total_rxb += r.rxb;
      total_txb += r.txb;
      total_rxs += r.rxs;
      total_txs += r.txs;
    }
    // Done for local clients too: their traffic is missing from the totals but still reaches their
    // parent's row. Two children with 100 and 50 received bytes give the parent 150 and a child
    // count of 2.
    if (listed != nullptr && listed->parent) {
      ParentSums& sums = parent_sums[*listed->parent];
      ++sums.children;
      sums.rxb += r.rxb;
      sums.txb += r.txb;
      sums.rxs += r.rxs;
      sums.txs += r.txs;
      sums.rates[0] += r.incoming_announce_frequency;
      sums.rates[1] += r.outgoing_announce_frequency;
      sums.rates[2] += r.incoming_pr_frequency;
      sums.rates[3] += r.outgoing_pr_frequency;
      const auto* parent = find_in(registry.interfaces, *listed->parent);
      // Named only when the parent is listed and has no parent itself, which is the condition for
      // a parent to get a row in the third pass.
      if (parent != nullptr && !parent->parent) r.parent_interface_name = parent->display_name;
    }
    // Has to follow the choice of `r.type` above, because the last bitrate rule looks at the type.
    r.bitrate = bitrate_of(engine, r.id, r.type);
    // `peer_sum` is one figure for the whole node, so several such interfaces each show the full
    // sum, not a share of it.
    if (r.type == "AutoInterface") r.peers = peer_sum;
    r.designated = registry.shared_instance_uplink == r.id;
  }

  // Third pass: the parent interfaces, which carry their children's traffic. Sums gathered for
  // a parent the registry does not list are dropped.
  for (const auto& [id, listed] : registry.interfaces) {
    // Interfaces with a parent are left to the first pass, which adds a row for those the core
    // knows.
    if (listed.parent) continue;
    const auto summed = parent_sums.find(id);
    // A parent with no live child still gets its row, with zero traffic and 0 clients. A `clients`
    // of None is thus left to the rows of the first pass.
    const ParentSums sums = summed != parent_sums.end() ? summed->second : ParentSums{};
    InterfaceStatsRecord r;
    r.id = id;
    r.name = listed.display_name;
    r.short_name = listed.name;
    r.type = listed.kind;
    r.bitrate = listed.bitrate;
    r.mtu = listed.hw_mtu;
    r.mode = mode_byte(listed.mode);
    if (listed.ifac_configured) r.ifac_size = listed.ifac_size_bits;  // as the registry holds it
    r.announce_rate_target = listed.announce_rate_target;
    r.announce_rate_penalty = listed.announce_rate_penalty;
    r.announce_rate_grace = listed.announce_rate_grace;
    r.clients = sums.children;
    r.rxb = sums.rxb;
    r.txb = sums.txb;
    r.rxs = sums.rxs;
    r.txs = sums.txs;
    r.incoming_announce_frequency = sums.rates[0];
    r.outgoing_announce_frequency = sums.rates[1];
    r.incoming_pr_frequency = sums.rates[2];
    r.outgoing_pr_frequency = sums.rates[3];
    records.push_back(std::move(r));
  }

  // The shared instance's uplink comes first and the rest follow by id. Rows with the same id keep
  // the order in which the passes added them.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.designated != b.designated) return a.designated;
    return a.id < b.id;
  });

  const double origin_unix = instant_to_unix_seconds(clock_origin);
  std::vector<PickleValue> interfaces;
  interfaces.reserve(records.size());
  for (const auto& r : records) interfaces.push_back(interface_stats_entry(r, origin_unix));

  Pairs doc;
  put(doc, "interfaces", PickleValue::of_list(std::move(interfaces)));
  put(doc, "rxb", count_value(total_rxb));
  put(doc, "txb", count_value(total_txb));
  put(doc, "rxs", PickleValue::of_float(total_rxs));
  put(doc, "txs", PickleValue::of_float(total_txs));
  put(doc, "rss", PickleValue::none());
  for (const char* k : {"arxb", "atxb", "prxb", "ptxb", "rxpps", "txpps", "rxqt", "rxqd", "rxqa",
                        "rxqp", "rxqil", "rxqtd", "rxqdd", "rxqad", "rxqpd", "rxqild"})
    put(doc, k, PickleValue::of_int(0));
  for (const char* k : {"arxs", "atxs", "arxf", "atxf", "prxs", "ptxs", "prxf", "ptxf",
                        "tqpressure", "dqpressure", "aqpressure", "pqpressure", "ilqpressure"})
    put(doc, k, PickleValue::of_float(0.0));
  put(doc, "txq", PickleValue::none());
  // With transport off, these keys are absent, not None.
  if (transport) {
    // Uptime comes from the monotonic clock, so setting the wall clock does not make it jump. An
    // origin that lies ahead gives 0.0.
    const auto elapsed = clock_origin.monotonic_now() - clock_origin.instant;
    const double uptime = elapsed > std::chrono::steady_clock::duration::zero()
                              ? std::chrono::duration<double>(elapsed).count()
                              : 0.0;
    put(doc, "transport_id", bytes_value(engine.settings.transport_identity_hash));
    put(doc, "transport_uptime", PickleValue::of_float(uptime));
    const auto probe = probe_responder(core);
    put(doc, "probe_responder", probe ? bytes_value(*probe) : PickleValue::none());
    put(doc, "network_id", PickleValue::none());
  }
  return build_dict_value(std::move(doc));
}

// Finds the smallest bitrate among the core's interfaces, leaving out those whose status says
// offline, and the registry's parentless ones. An interface without a traffic entry or status is
// not known to be offline and still counts. The result is empty when no bitrate above zero turns
// up.
std::optional<std::uint64_t> lowest_interface_bitrate(const StdNodeCore& core,
                                                      const detail::TrafficRegistry& live,
                                                      interfaces::NodeCore& registry) {
  const TransportEngine& engine = core.transport;
  std::lock_guard live_lock(live.mutex);
  std::lock_guard registry_lock(registry.mutex);

  std::optional<std::uint64_t> lowest;
  const auto consider = [&](std::uint64_t bitrate) {
    // A bitrate of 0 is passed over, as it would otherwise win every comparison: 0, 1200 and
    // 10000000 give 1200.
    if (bitrate > 0 && (!lowest || bitrate < *lowest)) lowest = bitrate;
  };
  for (const auto& [id, name] : engine.interface_names) {
    if (const auto* entry = find_in(live.entries, id)) {
      const auto& status = (*entry)->status;
      if (status && !status->online.load(std::memory_order_acquire)) continue;
    }
    const interfaces::InterfaceRecord* listed = find_in(registry.interfaces, id);
    // Chosen the same way as in the second pass of `build_interface_stats`, so `bitrate_of` gives
    // the figure that the interface's row shows.
    const std::string type =
        listed != nullptr ? listed->kind : interface_type_name(kind_of(engine, id), name);
    consider(bitrate_of(engine, id, type));
  }
  // Parentless interfaces count with the bitrate the registry holds; `bitrate_of` and the online
  // test are not applied to them.
  for (const auto& [id, listed] : registry.interfaces) {
    if (!listed.parent) consider(listed.bitrate);
  }
  return lowest;
}

// Rows keep the order in which `path_table_rows` returns them, and the hop limit is passed on to
// it unchanged. No row is dropped here: a path over an interface missing from the name table shows
// "unknown".
PickleValue build_path_table(const StdNodeCore& core, const ClockOrigin& clock_origin,
                             std::optional<std::int64_t> max_hops) {
  const UnixTime t{instant_to_unix_seconds(clock_origin)};
  const auto& names = core.transport.interface_names;
  std::vector<PickleValue> out;
  for (const PathRow& row : path_table_rows(core.transport, max_hops))
    out.push_back(build_dict_value(path_pairs(row, t, names)));
  return PickleValue::of_list(std::move(out));
}

PickleValue build_rate_table(const StdNodeCore& core, const ClockOrigin& clock_origin) {
  const UnixTime t{instant_to_unix_seconds(clock_origin)};
  std::vector<PickleValue> out;
  for (const auto& [destination, rate] : rate_table_rows(core.transport)) {
    Pairs p;
    put(p, "hash", bytes_value(destination.bytes));
    put(p, "last", t.at(rate.last_announce_at));
    put(p, "rate_violations", PickleValue::of_int(rate.rate_violations));
    // 0 means not blocked and stays 0.0. Through `t.at` it would become the origin itself and look
    // like a real time.
    put(p, "blocked_until",
        rate.blocked_until == 0 ? PickleValue::of_float(0.0) : t.at(rate.blocked_until));
    put(p, "timestamps", PickleValue::of_list({}));
    out.push_back(build_dict_value(std::move(p)));
  }
  return PickleValue::of_list(std::move(out));
}

// Joins three sources on hashes: the announce cache decides which rows exist, the core's
// destinations supply names, and the path table supplies the route. A destination with a path but
// no cached announce gets no row.
PickleValue build_identity_table(const StdNodeCore& core, const ClockOrigin& clock_origin) {
  const UnixTime t{instant_to_unix_seconds(clock_origin)};
  const TransportEngine& engine = core.transport;
  // Announces carry only a hash of the name, so the text can be found only when a destination in
  // `core.destinations` has the same name hash. `emplace` keeps the first name when several
  // destinations share a hash; without a match the row shows None.
  std::map<NameHash, std::string> names;
  for (const auto& [hash, destination] : core.destinations)
    names.emplace(destination.name_hash, destination.name);
  // Indexed once up front, so the loop below does not search the whole path list for each
  // announce.
  std::map<DestinationHash, PathRow> paths;
  for (PathRow& row : path_table_rows(engine)) paths.emplace(row.destination, std::move(row));

  std::vector<PickleValue> out;
  for (const DestinationHash& d : announce_cache_hashes(engine)) {
    const auto announce = cached_announce(engine, d);
    // A listed hash may still yield no announce. The row is then left out, since the identity hash
    // is computed from the announce's public key.
    if (!announce) continue;
    Pairs p;
    put(p, "identity_hash", bytes_value(identity_hash_of(announce->public_key)));
    put(p, "destination_hash", bytes_value(d.bytes));
    const auto name = names.find(announce->name_hash);
    put(p, "name", name != names.end() ? str_value(name->second) : PickleValue::none());
    const auto path = paths.find(d);
    // No path is known: the four route keys go out as None together, so the row has the same keys
    // either way.
    if (path == paths.end()) {
      for (const char* k : {"hops", "interface", "via", "last_seen"})
        put(p, k, PickleValue::none());
    } else {
      const PathRow& row = path->second;
      put(p, "hops", PickleValue::of_int(row.hops));
      put(p, "interface", str_value(name_of(engine.interface_names, row.interface, "unknown")));
      // None for a destination without a next hop, whereas `path_pairs` puts the destination's own
      // hash there.
      put(p, "via", row.next_hop ? bytes_value(*row.next_hop) : PickleValue::none());
      put(p, "last_seen", t.at(row.learned_at));
    }
    out.push_back(build_dict_value(std::move(p)));
  }
  return PickleValue::of_list(std::move(out));
}

PickleValue build_link_table(const StdNodeCore& core) {
  // Links store their start in whole node-clock seconds, so the present is cut to the same unit.
  // An age is a difference, which is why no Unix origin is needed.
  const std::uint64_t now_s = core.now_ms() / 1000;
  std::vector<PickleValue> out;
  for (const auto& [id, link] : core.links) {
    Pairs p;
    put(p, "link_id", bytes_value(id.bytes));
    put(p, "state", str_value(link_state_word(link.state)));
    put(p, "destination_hash", bytes_value(link.destination_hash.bytes));
    if (link.established_at_s) {
      const std::uint64_t at = *link.established_at_s;
      // The subtraction is unsigned and would wrap to a huge age if the start lay ahead. With the
      // clock at 100, a start of 103 gives 0 and a start of 40 gives 60.
      put(p, "age", PickleValue::of_float(static_cast<double>(now_s > at ? now_s - at : 0)));
    } else {
      put(p, "age", PickleValue::none());
    }
    // A link with no interface, or one whose interface has no name, shows an empty string here,
    // not the "unknown" used in the path answers.
    put(p, "interface",
        str_value(link.attached_interface
                      ? name_of(core.transport.interface_names, *link.attached_interface, "")
                      : std::string()));
    out.push_back(build_dict_value(std::move(p)));
  }
  return PickleValue::of_list(std::move(out));
}

// The record's times go out as they stand, without the node-clock conversion of the other tables.
// `now` serves only to work out the status.
PickleValue build_discovered_table(const std::vector<DiscoveredInterface>& records, double now) {
  using detail::bytes_value;
  using detail::str_value;
  std::vector<PickleValue> out;
  out.reserve(records.size());
  for (const DiscoveredInterface& r : records) {
    std::vector<std::pair<PickleValue, PickleValue>> row;
    // Hides the file's own `put` within the loop and always adds to the current `row`.
    auto put = [&](std::string_view key, PickleValue v) {
      row.emplace_back(str_value(key), std::move(v));
    };
    put("type", str_value(r.type));
    put("name", str_value(r.name));
    put("transport_id", str_value(r.transport_id));
    put("network_id", str_value(r.network_id));
    put("transport", PickleValue::of_bool(r.transport));
    put("received", PickleValue::of_float(r.received));
    put("discovered", PickleValue::of_float(r.discovered));
    put("last_heard", PickleValue::of_float(r.last_heard));
    put("stamp", bytes_value(r.stamp));
    put("discovery_hash", bytes_value(r.discovery_hash));
    put("value", count_value(r.value));
    put("hops", count_value(r.hops));
    put("heard_count", count_value(r.heard_count));
    put("latitude", detail::opt_float(r.latitude));
    put("longitude", detail::opt_float(r.longitude));
    put("height", detail::opt_float(r.height));
    // Pointers to the fields, so nothing is copied to build the list. An unset field leaves its
    // key out altogether; one that is set to an empty text is still sent.
    for (const auto& [key, field] :
         {std::pair{"ifac_netname", &r.ifac_netname}, std::pair{"ifac_netkey", &r.ifac_netkey},
          std::pair{"reachable_on", &r.reachable_on}, std::pair{"config_entry", &r.config_entry}}) {
      if (*field) put(key, str_value(**field));
    }
    // The same rule for the numbers: a field set to 0 is sent, an unset one has no key.
    for (const auto& [key, field] :
         {std::pair{"port", &r.port}, std::pair{"frequency", &r.frequency},
          std::pair{"bandwidth", &r.bandwidth}, std::pair{"sf", &r.sf}, std::pair{"cr", &r.cr}}) {
      if (*field) put(key, count_value(**field));
    }
    // Computed once, so the word and the number sent below describe the same status.
    const std::uint32_t code = discovered_status_code(r, now);
    put("status", str_value(discovered_status_word(code)));
    put("status_code", PickleValue::of_int(code));
    out.push_back(build_dict_value(std::move(row)));
  }
  return PickleValue::of_list(std::move(out));
}

std::vector<TableSize> collection_stats(const StdNodeCore& core, const KnownDestinations& known) {
  std::vector<TableSize> collections = table_sizes(core.transport);
  // No bound is given, so the transport dump shows the capacity of this collection as None.
  collections.push_back({"known_dest_entries", known.size(), std::nullopt});
  return collections;
}

// Sizes are given on every call, but rows only for the tables named in `rows`. With an empty
// `rows` the answer has just its three fixed keys. A name that matches no table raises no error:
// it is echoed in "rows_for" and adds no key.
PickleValue build_transport_tables(const StdNodeCore& core, const ClockOrigin& clock_origin,
                                   const KnownDestinations& known,
                                   const std::vector<std::string>& rows) {
  const UnixTime t{instant_to_unix_seconds(clock_origin)};
  const TransportEngine& engine = core.transport;
  const auto& names = engine.interface_names;
  const auto iface = [&](InterfaceId id) { return str_value(name_of(names, id, "unknown")); };
  const auto opt_iface = [&](const std::optional<InterfaceId>& id) {
    return id ? iface(*id) : PickleValue::none();
  };

  const std::vector<TableSize> collections = collection_stats(core, known);
  std::vector<PickleValue> collection_list;
  for (const TableSize& c : collections) {
    Pairs p;
    put(p, "name", str_value(c.name));
    put(p, "entries", count_value(c.count));
    put(p, "capacity", opt_count(c.bound));
    collection_list.push_back(build_dict_value(std::move(p)));
  }

  static constexpr const char* kTables[] = {"path_table",     "reverse_table",  "link_table",
                                            "announce_table", "announce_cache", "tunnels",
                                            "local_links"};
  std::vector<PickleValue> sizes;
  for (const char* table : kTables) {
    // Stays empty, and is sent as None, when no collection bears the table's name. An empty table
    // shows 0 instead.
    std::optional<std::uint64_t> entries;
    // Tunnels and local links are counted directly from their containers; the other names are
    // looked up in the collection list.
    if (std::string_view(table) == "tunnels") {
      entries = engine.tunnels.size();
    } else if (std::string_view(table) == "local_links") {
      entries = core.links.size();
    } else {
      for (const TableSize& c : collections) {
        if (std::string_view(c.name) == table) {
          entries = c.count;
          break;
        }
      }
    }
    Pairs p;
    put(p, "name", str_value(table));
    put(p, "entries", opt_count(entries));
    sizes.push_back(build_dict_value(std::move(p)));
  }

  // Repeats the request unchanged, duplicates and unknown names included, so the reader can tell a
  // table not asked for from one that does not exist.
  std::vector<PickleValue> rows_for;
  for (const std::string& r : rows) rows_for.push_back(str_value(r));

  Pairs answer;
  put(answer, "collections", PickleValue::of_list(std::move(collection_list)));
  put(answer, "table_sizes", PickleValue::of_list(std::move(sizes)));
  put(answer, "rows_for", PickleValue::of_list(std::move(rows_for)));

  const auto wanted = [&](std::string_view table) {
    return std::find(rows.begin(), rows.end(), table) != rows.end();
  };
  const auto list_of = [](std::vector<PickleValue> items) {
    return PickleValue::of_list(std::move(items));
  };

  if (wanted("path_table")) {
    std::vector<PickleValue> out;
    for (const PathRow& row : path_table_rows(engine)) {
      Pairs p = path_pairs(row, t, names);
      // Sent as a plain number and not through `t`, unlike the node-clock stamps in the same row.
      // Adding a key after `path_pairs` is fine because sorting comes last.
      put(p, "announce_emitted", count_value(row.newest_emission));
      out.push_back(build_dict_value(std::move(p)));
    }
    put(answer, "path_table", list_of(std::move(out)));
  }
  if (wanted("reverse_table")) {
    std::vector<PickleValue> out;
    for (const auto& [key, entry] : reverse_table_rows(engine)) {
      Pairs p;
      put(p, "hash", bytes_value(key));
      put(p, "receiving_interface", iface(entry.receiving_interface));
      put(p, "outbound_interface", iface(entry.outbound_interface));
      put(p, "timestamp", t.at(entry.timestamp));
      out.push_back(build_dict_value(std::move(p)));
    }
    put(answer, "reverse_table", list_of(std::move(out)));
  }
  if (wanted("link_table")) {
    std::vector<PickleValue> out;
    for (const auto& [id, entry] : link_table_rows(engine)) {
      Pairs p;
      put(p, "link_id", bytes_value(id.bytes));
      put(p, "timestamp", t.at(entry.timestamp));
      put(p, "next_hop_interface", iface(entry.next_hop_interface));
      put(p, "remaining_hops", PickleValue::of_int(entry.remaining_hops));
      put(p, "receiving_interface", iface(entry.receiving_interface));
      put(p, "hops", PickleValue::of_int(entry.hops));
      put(p, "destination_hash", bytes_value(entry.destination_hash.bytes));
      put(p, "validated", PickleValue::of_bool(entry.validated));
      put(p, "proof_timeout", t.at(entry.proof_timeout));
      out.push_back(build_dict_value(std::move(p)));
    }
    put(answer, "link_table", list_of(std::move(out)));
  }
  if (wanted("announce_table")) {
    std::vector<PickleValue> out;
    for (const DestinationHash& d : announce_table_hashes(engine)) {
      // Dereferenced without a check: the hash was just listed from this same table, and the core
      // must not change in between. Removing entries inside this loop would break that.
      const AnnounceEntry& entry = *engine.announce_table.get(d);
      Pairs p;
      put(p, "hash", bytes_value(d.bytes));
      put(p, "timestamp", t.at(entry.received_at));
      // None when no timeout is set, so the reader does not take the origin for a due time.
      put(p, "retransmit_timeout",
          entry.retransmit_timeout ? t.at(*entry.retransmit_timeout) : PickleValue::none());
      put(p, "retries", PickleValue::of_int(entry.retries));
      put(p, "receiving_interface", iface(entry.receiving_interface));
      put(p, "hops", PickleValue::of_int(entry.hops));
      put(p, "packet_length", count_value(entry.raw.size()));
      put(p, "local_rebroadcasts", PickleValue::of_int(entry.local_rebroadcasts));
      put(p, "block_rebroadcasts", PickleValue::of_bool(entry.block_rebroadcasts));
      put(p, "attached_interface", opt_iface(entry.attached_interface));
      out.push_back(build_dict_value(std::move(p)));
    }
    put(answer, "announce_table", list_of(std::move(out)));
  }
  if (wanted("announce_cache")) {
    std::vector<PickleValue> out;
    for (const DestinationHash& d : announce_cache_hashes(engine)) {
      const KnownDestUse* use = engine.known_dest_use.get(d);
      // A mark of 1 means retained. Such an entry shows no "last_used" even though its use record
      // holds a time; an entry without a use record shows None as well.
      const bool retained = use != nullptr && use->mark == 1;
      Pairs p;
      put(p, "hash", bytes_value(d.bytes));
      // Relies, like the announce table above, on the hash having just come from this cache.
      put(p, "packet_length", count_value(engine.announce_cache.get(d)->size()));
      put(p, "retained", PickleValue::of_bool(retained));
      put(p, "last_used", use != nullptr && !retained ? t.at(use->time) : PickleValue::none());
      out.push_back(build_dict_value(std::move(p)));
    }
    put(answer, "announce_cache", list_of(std::move(out)));
  }
  if (wanted("tunnels")) {
    std::vector<PickleValue> out;
    for (const auto& [id, tunnel] : engine.tunnels) {
      std::vector<PickleValue> paths;
      for (const auto& [d, path] : tunnel.paths) {
        Pairs p;
        put(p, "hash", bytes_value(d.bytes));
        put(p, "hops", PickleValue::of_int(path.hops));
        // The same fallback as in `path_pairs`: without a next hop the destination's own hash is
        // shown.
        put(p, "via", bytes_value(path.next_hop.value_or(d.bytes)));
        put(p, "expires", t.at(path.expires));
        put(p, "timestamp", t.at(path.associated_at));
        // Worked out from the path's stored blobs and sent as a plain number, as with
        // "announce_emitted" in the path table.
        put(p, "announce_emitted", count_value(newest_blob_timebase(path.random_blobs)));
        paths.push_back(build_dict_value(std::move(p)));
      }
      Pairs p;
      put(p, "tunnel_id", bytes_value(id));
      put(p, "interface", opt_iface(tunnel.interface));
      put(p, "expires", t.at(tunnel.expires));
      put(p, "paths", list_of(std::move(paths)));
      out.push_back(build_dict_value(std::move(p)));
    }
    put(answer, "tunnels", list_of(std::move(out)));
  }
  // These are the links in `core.links`, whereas "link_table" lists the entries of the transport
  // engine. The rows are the same as in the separate link answer.
  if (wanted("local_links")) put(answer, "local_links", build_link_table(core));
  return build_dict_value(std::move(answer));
}

}  // namespace bravindle::driver
