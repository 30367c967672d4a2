/*
 * Finds other nodes' interfaces and advertises this node's own. On the receiving side, an announce
 * is matched by name hash, parsed, merged with the record already on disk and written back as one
 * MessagePack file per discovery hash; listing reads that directory again, prunes it and sorts
 * what remains. On the sending side, start_discovery_announcer builds stamped payloads once from
 * the configuration, and discovery_tick then sends at most one due payload per call. The driver's
 * core mutex is held just for short accesses to core state, not for file work or the stamp search.
 * A process-wide registry remembers corrupt files so that repeated listings don't repeat the
 * warning.
 */
#include "bravindle/driver/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/identity.hpp"
#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/node_driver.hpp"
#include "bravindle/core/sync_ext.hpp"
#include "bravindle/core/token.hpp"
#include "bravindle/lxmf/stamp.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "node_shared.hpp"

namespace bravindle::driver {
namespace {

namespace log = fenra::base::log;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kTarget = "bravindle_std::discovery";
constexpr std::string_view kAutoconnectTarget = "bravindle_std::autoconnect";
constexpr std::string_view kAppName = "rnstransport";
// The cost met when sending. Received announces are checked against
// lxmf::kDiscoveryRequiredStampCost instead, so if this value falls below that one, peers running
// this code reject the adverts.
constexpr unsigned kAdvertStampCost = 16;
// Status limits in seconds since a record was last heard, both inclusive: up to one day counts as
// available, up to three days as unknown, and beyond that as stale.
constexpr double kAvailableSecs = 86400;
constexpr double kUnknownSecs = 259200;

// Types that may stay on disk. Listing deletes a record of any other type, so removing a name here
// also erases its stored records. The list is wider than what this node can advertise about
// itself, which is limited to RNode, Backbone and TCPServer interfaces.
constexpr std::string_view kKeptTypes[] = {
    "I2PInterface",   "KISSInterface",     "RNodeInterface",
    "WeaveInterface", "BackboneInterface", "TCPServerInterface",
};

// Shared by the announcer's destination and the receiver's name hash. Both sides must use the same
// aspects in the same order, or announces would no longer be recognised.
const std::vector<std::string>& discovery_aspects() {
  static const std::vector<std::string> aspects{"discovery", "interface"};
  return aspects;
}

bool kept_type(std::string_view type) {
  return std::find(std::begin(kKeptTypes), std::end(kKeptTypes), type) != std::end(kKeptTypes);
}

// ---- record file: writing

void write_key(std::vector<std::uint8_t>& out, std::string_view key) {
  // The length sits in the low five bits of a fixstr header, so a key may have at most 31 bytes.
  // The 14-byte "discovery_hash" gives 0xAE.
  out.push_back(static_cast<std::uint8_t>(0xA0 | key.size()));
  out.insert(out.end(), key.begin(), key.end());
}
// Writes the float64 marker 0xCB and then the eight bytes of the value, most significant first, as
// MessagePack requires whatever the host's byte order.
void write_f64(std::vector<std::uint8_t>& out, double v) {
  out.push_back(0xCB);
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
}
// An absent value becomes nil (0xC0) rather than being left out, so the key before it still has a
// value and the map's entry count doesn't change.
void write_optional_f64(std::vector<std::uint8_t>& out, const std::optional<double>& v) {
  if (v)
    write_f64(out, *v);
  else
    out.push_back(0xC0);
}

// ---- record file: reading

bool read_hash32(Bytes b, std::size_t& cursor, Hash32& out) {
  // The length must match the array exactly before the copy, so a shorter or longer blob fails the
  // read instead of being padded or cut.
  const auto bin = msgpack_read_bin(b, cursor);
  if (!bin || bin->size() != out.size()) return false;
  std::memcpy(out.data(), bin->data(), out.size());
  return true;
}

// Checks the range before narrowing: 4294967296 fails for a 32-bit field instead of turning into
// 0. On failure the target keeps its earlier value, although the cursor may have moved.
template <class T>
bool read_uint_into(Bytes b, std::size_t& cursor, T& out) {
  const auto v = msgpack_read_uint(b, cursor);
  if (!v || *v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(*v);
  return true;
}

// An explicit nil and a failed read both leave the output empty; only the return value tells them
// apart. Nil is consumed and counts as success, anything that isn't a readable float fails.
bool read_optional_float(Bytes b, std::size_t& cursor, std::optional<double>& out) {
  if (cursor < b.size() && b[cursor] == 0xC0) {
    ++cursor;
    out.reset();
    return true;
  }
  out = msgpack_read_float(b, cursor);
  return out.has_value();
}

// ---- the corrupt-record registry: each corrupt content reported once

struct CorruptRegistry {
  std::mutex mutex;  // guards files
  // Maps a file's path to the hash of the corrupt content last seen there, so a file that changes
  // but is still corrupt gets reported again.
  std::map<std::string, std::uint64_t> files;
};
// The function-local static is created on first use, in a thread-safe way, and is shared by the
// whole process. Callers must take its mutex before touching the map.
CorruptRegistry& corrupt_registry() {
  static CorruptRegistry registry;
  return registry;
}

// Packs the first eight bytes of the SHA-256 digest, most significant first. It serves to notice
// changed content, not to name records.
std::uint64_t content_hash(Bytes bytes) {
  const auto digest = fenra::crypto::sha256(bytes);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
  return v;
}

// An empty file gives an empty vector, while a file that can't be opened gives none. The listing
// therefore treats the first as a corrupt record and skips the second silently.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// ---- advertising

// Removes carriage returns and line feeds, then trims Unicode white space at both ends.
std::string clean_text(std::string_view text) {
  std::string s;
  for (const char c : text)
    if (c != '\r' && c != '\n') s += c;
  // The length of the white-space code point at `at` (reading forwards), 0 when none.
  const auto space_at = [&](std::size_t at) -> std::size_t {
    const auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const std::size_t left = s.size() - at;
    const unsigned char c = u(at);
    // Plain space and the ASCII range from tab to carriage return, one byte each.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // The checks on the bytes left come first so that a sequence cut off at the end of the string
    // isn't read past its end. These and the next cases match UTF-8 bytes directly: C2 A0 is
    // U+00A0, E2 80 A8 is U+2028 and E3 80 80 is U+3000.
    if (left >= 2 && c == 0xC2 && (u(at + 1) == 0x85 || u(at + 1) == 0xA0)) return 2;
    if (left >= 3 && c == 0xE1 && u(at + 1) == 0x9A && u(at + 2) == 0x80) return 3;
    if (left >= 3 && c == 0xE2 && u(at + 1) == 0x80 &&
        (u(at + 2) <= 0x8A || u(at + 2) == 0xA8 || u(at + 2) == 0xA9 || u(at + 2) == 0xAF))
      return 3;
    if (left >= 3 && c == 0xE2 && u(at + 1) == 0x81 && u(at + 2) == 0x9F) return 3;
    if (left >= 3 && c == 0xE3 && u(at + 1) == 0x80 && u(at + 2) == 0x80) return 3;
    return 0;
  };
  std::size_t first = 0;
  // Line breaks are already gone from the middle as well, without a space in their place, so
  // "a\r\nb" has become "ab" by now.
  while (first < s.size()) {
    const std::size_t n = space_at(first);
    if (n == 0) break;
    first += n;
  }
  // For text made up of white space alone, first has reached the end by now, the loop doesn't run
  // and the result is empty.
  std::size_t last = s.size();
  while (last > first) {
    // Step back to the start of the last code point.
    std::size_t start = last - 1;
    while (start > first && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The white-space sequence must cover the whole step back. With the trailing bytes 20 80 the
    // step lands on 20, whose length is 1 and not 2, so trimming stops and the malformed tail is
    // kept.
    if (space_at(start) != last - start) break;
    last = start;
  }
  return s.substr(first, last - first);
}

// Absent text is sent as nil, but text that is empty after cleaning is still sent as an empty
// string, so a receiver can tell the two apart.
void write_optional_text(std::vector<std::uint8_t>& out, const std::optional<std::string>& text) {
  if (text)
    msgpack_write_str(out, clean_text(*text));
  else
    out.push_back(0xC0);
}

// The section's advertised form, or none (logged for a type that cannot be advertised).
std::optional<DiscoverableInterface> discoverable_entry(const interfaces::InterfaceConfig& c) {
  // Advertising is opt-in: a section that leaves discoverable unset is treated like one that says
  // no. Both cases return without a log line.
  if (!c.enabled || !c.discoverable.value_or(false)) return std::nullopt;
  DiscoverableInterface out;
  out.type = c.type;
  out.discovery_name = c.discovery_name;
  if (c.type == "RNodeInterface") {
    // A radio section needs its four parameters together. If one is missing the section is dropped
    // here without a warning, since the log line below concerns unsupported types only.
    if (!c.frequency || !c.bandwidth || !c.spreading_factor || !c.coding_rate) return std::nullopt;
    out.frequency = c.frequency;
    out.bandwidth = c.bandwidth;
    out.spreading_factor = c.spreading_factor;
    out.coding_rate = c.coding_rate;
  } else if (c.type == "BackboneInterface" || c.type == "TCPServerInterface") {
    // An explicit reachable_on wins; otherwise the listen address is advertised. Without either,
    // or without a port, peers would have nothing to connect to and the section is dropped.
    out.reachable_on = c.reachable_on ? c.reachable_on : c.listen_ip;
    if (!out.reachable_on || !c.listen_port) return std::nullopt;
    out.port = c.listen_port;
  } else {
    log::warn(kTarget,
              fmt::format("discovery: interface type {} is not discoverable, skipping", c.type));
    return std::nullopt;
  }
  // The network name and passphrase are copied only when publishing is switched on. Either may
  // still be unset, in which case the payload carries nil for it.
  if (c.publish_ifac.value_or(false)) {
    out.publish_ifac = true;
    out.ifac_netname = c.networkname;
    out.ifac_netkey = c.passphrase;
  }
  return out;
}

// The first random candidate whose digest with the payload's workblock meets the cost.
Hash32 make_advert_stamp(Bytes payload) {
  // The search is tied to the digest of the payload, so the stamp must be made from the final
  // plain bytes. Changing the payload afterwards would leave a stamp that no longer belongs to it.
  const auto material = fenra::crypto::sha256(payload);
  const auto state = lxmf::workblock_state(material, lxmf::kDiscoveryWorkblockBlocks);
  Hash32 candidate{};
  // The number of tries has no limit and the running time varies. The workblock state is prepared
  // once outside the loop, and the caller runs the search after it has released the core mutex.
  for (;;) {
    secure_random(candidate);
    if (lxmf::stamp_digest_valid(lxmf::stamp_digest(state, candidate), kAdvertStampCost))
      return candidate;
  }
}

// Formats an optional string for log messages: absent gives None, and a name such as a"b gives
// Some("a\"b").
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string quoted = "\"";
  for (const char c : *text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Some(" + quoted + "\")";
}

// Builds a configuration section that a user can paste, or none when the type or its fields don't
// allow one. It reads the finished record, so the name, hex identity and type-specific fields must
// be set before the call. The network name and passphrase lines appear only if the announce
// carried them.
std::optional<std::string> config_entry_for(const DiscoveredInterface& r) {
  const std::string netname =
      r.ifac_netname ? fmt::format("\n  network_name = {}", *r.ifac_netname) : "";
  const std::string netkey =
      r.ifac_netkey ? fmt::format("\n  passphrase = {}", *r.ifac_netkey) : "";
  const std::string identity = fmt::format("\n  transport_identity = {}", r.transport_id);
  if (r.type == "RNodeInterface" && r.frequency && r.bandwidth && r.sf && r.cr) {
    // The port and txpower settings stay blank because they depend on the user's own radio
    // hardware. This is also the one variant that leaves out the transport_identity line.
    return fmt::format(
        "[[{}]]\n  type = RNodeInterface\n  enabled = yes\n  port = \n  frequency = {}\n  "
        "bandwidth = {}\n  spreadingfactor = {}\n  codingrate = {}\n  txpower = {}{}",
        r.name, *r.frequency, *r.bandwidth, *r.sf, *r.cr, netname, netkey);
  }
  if (r.type == "I2PInterface" && r.reachable_on) {
    return fmt::format("[[{}]]\n  type = I2PInterface\n  enabled = yes\n  peers = {}{}{}{}", r.name,
                       *r.reachable_on, identity, netname, netkey);
  }
  if ((r.type == "BackboneInterface" || r.type == "TCPServerInterface") && r.reachable_on &&
      r.port) {
    // Both listener types produce a BackboneInterface section that points at the remote address,
    // so the advertised type and the type in the entry can differ.
    return fmt::format(
        "[[{}]]\n  type = BackboneInterface\n  enabled = yes\n  remote = {}\n  target_port = "
        "{}{}{}{}",
        r.name, *r.reachable_on, *r.port, identity, netname, netkey);
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record files

std::vector<std::uint8_t> encode_discovered_interface(const DiscoveredInterface& r) {
  // Sixteen keys are written for any record: twelve before the optional ones and four after them.
  // The list below must name the same optional fields as the text and uint calls further down, or
  // the header would promise a different number of entries than follow.
  std::size_t count = 16;
  for (const bool present :
       {r.ifac_netname.has_value(), r.ifac_netkey.has_value(), r.reachable_on.has_value(),
        r.port.has_value(), r.frequency.has_value(), r.bandwidth.has_value(), r.sf.has_value(),
        r.cr.has_value(), r.config_entry.has_value()})
    count += present ? 1 : 0;
  // A map16 header with a big-endian count. At most 16 + 9 = 25 entries are possible, so the high
  // byte stays 0. A radio record with its four parameters and a config entry has 21 entries and
  // starts with DE 00 15.
  std::vector<std::uint8_t> out{0xDE, 0x00, static_cast<std::uint8_t>(count)};
  write_key(out, "type");
  msgpack_write_str(out, r.type);
  write_key(out, "transport");
  out.push_back(r.transport ? 0xC3 : 0xC2);
  write_key(out, "name");
  msgpack_write_str(out, r.name);
  write_key(out, "received");
  write_f64(out, r.received);
  write_key(out, "stamp");
  msgpack_write_bin(out, r.stamp);
  write_key(out, "value");
  msgpack_write_uint(out, r.value);
  write_key(out, "transport_id");
  msgpack_write_str(out, r.transport_id);
  write_key(out, "network_id");
  msgpack_write_str(out, r.network_id);
  write_key(out, "hops");
  msgpack_write_uint(out, r.hops);
  write_key(out, "latitude");
  write_optional_f64(out, r.latitude);
  write_key(out, "longitude");
  write_optional_f64(out, r.longitude);
  write_key(out, "height");
  write_optional_f64(out, r.height);
  // Unlike latitude, longitude and height, an absent value here drops the key too. The reader
  // depends on that, because it rejects nil for these fields.
  const auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    write_key(out, key);
    msgpack_write_str(out, *v);
  };
  const auto uint = [&](std::string_view key, const std::optional<std::uint64_t>& v) {
    if (!v) return;
    write_key(out, key);
    msgpack_write_uint(out, *v);
  };
  text("ifac_netname", r.ifac_netname);
  text("ifac_netkey", r.ifac_netkey);
  text("reachable_on", r.reachable_on);
  uint("port", r.port);
  uint("frequency", r.frequency);
  uint("bandwidth", r.bandwidth);
  uint("sf", r.sf);
  uint("cr", r.cr);
  text("config_entry", r.config_entry);
  write_key(out, "discovery_hash");
  msgpack_write_bin(out, r.discovery_hash);
  write_key(out, "discovered");
  write_f64(out, r.discovered);
  write_key(out, "last_heard");
  write_f64(out, r.last_heard);
  write_key(out, "heard_count");
  msgpack_write_uint(out, r.heard_count);
  return out;
}

std::optional<DiscoveredInterface> decode_discovered_interface(Bytes b) {
  // Reads entries in whatever order they come and lets a repeated key overwrite the earlier value.
  // A single malformed value rejects the whole record, so callers don't see a half-filled one.
  std::size_t cursor = 0;
  const auto entries = msgpack_read_map_header(b, cursor);
  if (!entries || *entries == 0) return std::nullopt;
  DiscoveredInterface r;
  std::optional<double> received, discovered, last_heard;
  // Tracks the fields a record can't do without. Position, hops, heard_count and the optional
  // fields have no flag and keep their defaults when missing.
  bool has_type = false, has_transport = false, has_name = false, has_stamp = false,
       has_value = false, has_transport_id = false, has_network_id = false, has_hash = false;
  const auto text = [&](std::string& out) {
    auto v = msgpack_read_text(b, cursor);
    if (v) out = std::move(*v);
    return v.has_value();
  };
  const auto optional_text = [&](std::optional<std::string>& out) {
    out = msgpack_read_text(b, cursor);
    return out.has_value();
  };
  const auto optional_uint = [&](std::optional<std::uint64_t>& out) {
    out = msgpack_read_uint(b, cursor);
    return out.has_value();
  };
  // The entry count comes from the file and isn't trusted for any allocation. If it is larger than
  // the data, the first read past the end fails and ends the loop.
  for (std::uint64_t e = 0; e < *entries; ++e) {
    const auto key = msgpack_read_text(b, cursor);
    if (!key) return std::nullopt;
    const std::string& k = *key;
    bool ok = true;
    if (k == "type") {
      ok = has_type = text(r.type);
    } else if (k == "transport") {
      ok = cursor < b.size() && (b[cursor] == 0xC2 || b[cursor] == 0xC3);
      // The cursor moves only once the byte is known to be a boolean, and 0xC3 means true.
      if (ok) r.transport = b[cursor++] == 0xC3;
      has_transport = ok;
    } else if (k == "name") {
      ok = has_name = text(r.name);
    } else if (k == "received") {
      received = msgpack_read_float(b, cursor);
      ok = received.has_value();
    } else if (k == "stamp") {
      ok = has_stamp = read_hash32(b, cursor, r.stamp);
    } else if (k == "value") {
      ok = has_value = read_uint_into(b, cursor, r.value);
    } else if (k == "transport_id") {
      ok = has_transport_id = text(r.transport_id);
    } else if (k == "network_id") {
      ok = has_network_id = text(r.network_id);
    } else if (k == "hops") {
      ok = read_uint_into(b, cursor, r.hops);
    } else if (k == "latitude") {
      ok = read_optional_float(b, cursor, r.latitude);
    } else if (k == "longitude") {
      ok = read_optional_float(b, cursor, r.longitude);
    } else if (k == "height") {
      ok = read_optional_float(b, cursor, r.height);
    } else if (k == "ifac_netname") {
      ok = optional_text(r.ifac_netname);
    } else if (k == "ifac_netkey") {
      ok = optional_text(r.ifac_netkey);
    } else if (k == "reachable_on") {
      ok = optional_text(r.reachable_on);
    } else if (k == "port") {
      ok = optional_uint(r.port);
    } else if (k == "frequency") {
      ok = optional_uint(r.frequency);
    } else if (k == "bandwidth") {
      ok = optional_uint(r.bandwidth);
    } else if (k == "sf") {
      ok = optional_uint(r.sf);
    } else if (k == "cr") {
      ok = optional_uint(r.cr);
    } else if (k == "config_entry") {
      ok = optional_text(r.config_entry);
    } else if (k == "discovery_hash") {
      ok = has_hash = read_hash32(b, cursor, r.discovery_hash);
    } else if (k == "discovered") {
      discovered = msgpack_read_float(b, cursor);
      ok = discovered.has_value();
    } else if (k == "last_heard") {
      last_heard = msgpack_read_float(b, cursor);
      ok = last_heard.has_value();
    } else if (k == "heard_count") {
      ok = read_uint_into(b, cursor, r.heard_count);
    } else {
      // Unknown keys are stepped over, so a record with extra fields still loads. The depth limit
      // bounds how far nested values are followed.
      ok = skip_msgpack_value(b, cursor, kMsgpackSkipDepth);
    }
    if (!ok) return std::nullopt;
  }
  if (!received || !has_type || !has_transport || !has_name || !has_stamp || !has_value ||
      !has_transport_id || !has_network_id || !has_hash) {
    return std::nullopt;
  }
  r.received = *received;
  // Only received is required among the three times. A record without the other two counts as
  // discovered and last heard at the moment it was received.
  r.discovered = discovered.value_or(*received);
  r.last_heard = last_heard.value_or(*received);
  return r;
}

DiscoveredInterface build_discovered_interface(const lxmf::DiscoveredInterface& parsed,
                                               std::uint32_t hops, std::uint64_t heard_count,
                                               double received, double discovered,
                                               double last_heard) {
  DiscoveredInterface r;
  r.latitude = parsed.latitude;
  r.longitude = parsed.longitude;
  r.height = parsed.height;
  r.port = parsed.port;
  r.frequency = parsed.frequency;
  r.bandwidth = parsed.bandwidth;
  r.sf = parsed.sf;
  r.cr = parsed.cr;
  r.type = parsed.type;
  r.name = parsed.name;
  // The two identities have different sources: transport_id is carried inside the payload,
  // network_id is the identity that signed the announce. They differ when the sender announces
  // under a separate network identity.
  r.transport_id = to_hex(parsed.transport_id);
  r.network_id = to_hex(parsed.announcer);
  r.ifac_netname = parsed.ifac_netname;
  r.ifac_netkey = parsed.ifac_netkey;
  r.reachable_on = parsed.reachable_on;
  r.received = received;
  r.stamp = parsed.stamp;
  r.discovery_hash = parsed.discovery_hash;
  r.discovered = discovered;
  r.last_heard = last_heard;
  r.heard_count = heard_count;
  r.value = parsed.stamp_value;
  r.hops = hops;
  r.transport = parsed.transport;
  // Must stay after the other assignments, since it builds its text from the fields of r set
  // above.
  r.config_entry = config_entry_for(r);
  return r;
}

std::filesystem::path discovered_interfaces_dir(const std::filesystem::path& storage_dir) {
  return storage_dir / "discovery" / "interfaces";
}

std::uint32_t discovered_status_code(const DiscoveredInterface& record, double now) {
  // Age counts from last_heard, not from discovered. A record 90000 seconds old gives 100 and one
  // 259201 seconds old gives 0. A last_heard later than now gives a negative age and counts as
  // available.
  const double age = now - record.last_heard;
  if (age <= kAvailableSecs) return 1000;
  if (age <= kUnknownSecs) return 100;
  return 0;
}

const char* discovered_status_word(std::uint32_t status_code) {
  // The thresholds mirror the codes from discovered_status_code, which yields 1000, 100 or 0.
  if (status_code >= 1000) return "available";
  if (status_code >= 100) return "unknown";
  return "stale";
}

std::vector<DiscoveredInterface> discovered_interfaces(const std::filesystem::path& storage_dir,
                                                       double now) {
  const std::filesystem::path dir = discovered_interfaces_dir(storage_dir);
  std::vector<DiscoveredInterface> kept;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that doesn't exist yet simply means nothing has been discovered, so the result is
  // an empty list and not an error.
  if (ec) return kept;
  std::vector<std::pair<std::string, std::uint64_t>> corrupt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::directory_entry& entry = *it;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || type_ec) continue;
    const std::filesystem::path& path = entry.path();
    // Temporary files are left alone: neither decoded, nor reported as corrupt, nor deleted.
    if (path.extension() == ".tmp") continue;
    const auto bytes = read_file(path);
    if (!bytes) continue;
    auto record = decode_discovered_interface(*bytes);
    if (!record) {
      const std::uint64_t hash = content_hash(*bytes);
      bool known = false;
      {
        // The lock covers only the lookup. Logging happens after it is released.
        CorruptRegistry& registry = corrupt_registry();
        std::lock_guard lock(registry.mutex);
        const auto found = registry.files.find(path.string());
        known = found != registry.files.end() && found->second == hash;
      }
      if (!known)
        log::warn(kTarget, fmt::format("discovery: corrupt record {}, skipping", path.string()));
      // Noted even if already known, because the registry is rebuilt from this list after the
      // scan. Leaving known files out would make their warning return on every second listing.
      corrupt.emplace_back(path.string(), hash);
      continue;
    }
    const double age = now - record->last_heard;
    // Listing also prunes the directory. The negated comparison is deliberate in effect: a NaN age
    // fails it too, so such a record is deleted, whereas age > limit would keep it. Errors from
    // the deletion are ignored and the file is tried again on the next listing.
    if (!(age <= kDiscoveredMaxAgeSecs) || !kept_type(record->type)) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      continue;
    }
    kept.push_back(std::move(*record));
  }
  {
    CorruptRegistry& registry = corrupt_registry();
    std::lock_guard lock(registry.mutex);
    // Drops this directory's old entries before adding the current ones, so a file that was
    // repaired or removed is forgotten and would be reported if it became corrupt again. Entries
    // for other storage directories stay.
    std::erase_if(registry.files, [&](const auto& e) {
      return std::filesystem::path(e.first).parent_path() == dir;
    });
    for (auto& [path, hash] : corrupt) registry.files.insert_or_assign(std::move(path), hash);
  }
  // Orders by status, then stamp value, then most recently heard. An available record with value
  // 12 comes before an unknown one with value 20. Records whose last_heard is NaN were removed
  // above, which keeps the comparison consistent.
  std::stable_sort(kept.begin(), kept.end(),
                   [now](const DiscoveredInterface& a, const DiscoveredInterface& b) {
                     const auto ta = discovered_status_code(a, now);
                     const auto tb = discovered_status_code(b, now);
                     if (ta != tb) return ta > tb;
                     if (a.value != b.value) return a.value > b.value;
                     return a.last_heard > b.last_heard;
                   });
  return kept;
}

std::optional<std::string> store_discovered_interface(const std::filesystem::path& storage_dir,
                                                      const DiscoveredInterface& record) {
  // Returns an error text on failure and none on success. The file is named after the discovery
  // hash, so storing the same interface again replaces its record instead of adding another.
  const std::filesystem::path dir = discovered_interfaces_dir(storage_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();
  const auto failure =
      detail::write_replacing(dir / to_hex(record.discovery_hash),
                              encode_discovered_interface(record), /*owner_only=*/false);
  if (failure) return failure->reason;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Advertising

std::vector<DiscoverableInterface> discoverable_interfaces(
    const std::vector<interfaces::InterfaceConfig>& sections) {
  std::vector<DiscoverableInterface> out;
  for (const auto& section : sections) {
    if (auto entry = discoverable_entry(section)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> build_discovery_app_data(
    const DiscoverableInterface& s, const Hash16& transport_identity_hash, bool transport) {
  // Repeats the field checks made for configuration sections, because this function can be called
  // with an entry built elsewhere and dereferences those optionals below.
  const bool radio = s.type == "RNodeInterface";
  const bool listener = s.type == "BackboneInterface" || s.type == "TCPServerInterface";
  if (radio && (!s.frequency || !s.bandwidth || !s.spreading_factor || !s.coding_rate))
    return std::nullopt;
  if (listener && (!s.reachable_on || !s.port)) return std::nullopt;
  if (!radio && !listener) return std::nullopt;
  // Seven keys are common to both kinds: 0, 1, 0xFE, 0xFF, 3, 4 and 5. Radios add four, listeners
  // two, and published access settings two more. The maximum of 13 fits the four count bits of a
  // fixmap header, so a radio with access settings starts with 0x8D.
  const std::size_t count = 7 + (radio ? 4 : 2) + (s.publish_ifac ? 2 : 0);
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0x80 | count)};
  out.push_back(0x00);
  msgpack_write_str(out, s.type);
  out.push_back(0x01);
  out.push_back(transport ? 0xC3 : 0xC2);
  // Keys up to 127 are their own encoding and can be pushed as a single byte. 0xFE and 0xFF would
  // be read as negative numbers that way, so they need the uint8 form.
  msgpack_write_u8(out, 0xFE);
  msgpack_write_bin(out, transport_identity_hash);
  msgpack_write_u8(out, 0xFF);
  write_optional_text(out, s.discovery_name);
  // These three keys are sent as nil for any interface, and the base count of seven includes them.
  for (std::uint8_t key : {3, 4, 5}) {
    out.push_back(key);
    out.push_back(0xC0);
  }
  if (radio) {
    out.push_back(9);
    msgpack_write_uint(out, *s.frequency);
    out.push_back(10);
    msgpack_write_uint(out, *s.bandwidth);
    out.push_back(11);
    msgpack_write_uint(out, *s.spreading_factor);
    out.push_back(12);
    msgpack_write_uint(out, *s.coding_rate);
  } else {
    out.push_back(2);
    msgpack_write_str(out, clean_text(*s.reachable_on));
    out.push_back(6);
    msgpack_write_uint(out, *s.port);
  }
  if (s.publish_ifac) {
    out.push_back(7);
    write_optional_text(out, s.ifac_netname);
    out.push_back(8);
    write_optional_text(out, s.ifac_netkey);
  }
  return out;
}

std::uint64_t discovery_advert_interval(const interfaces::InterfaceConfig& section) {
  // An interval given in seconds takes precedence and is used as it stands, without the minimum
  // applied to minutes below.
  if (section.discovery_announce_interval_secs) return *section.discovery_announce_interval_secs;
  if (section.announce_interval) {
    const std::uint64_t minutes = *section.announce_interval;
    // Minutes are converted with a cap at the largest value instead of wrapping round. The result
    // is at least 300 seconds, so 3 minutes gives 300 and 10 minutes gives 600.
    const std::uint64_t secs = minutes > std::numeric_limits<std::uint64_t>::max() / 60
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : minutes * 60;
    return std::max<std::uint64_t>(secs, 300);
  }
  // With neither setting present, the interval is six hours.
  return 21600;
}

std::optional<DiscoveryAnnouncer> start_discovery_announcer(
    NodeDriver& driver, const std::vector<interfaces::InterfaceConfig>& sections,
    const Identity& transport_identity, const Identity* network_identity,
    std::uint64_t discovery_job_interval_secs) {
  // Keeps pointers into sections, which is fine because they are used only during this call. The
  // finished announcer holds its own copies.
  std::vector<std::pair<const interfaces::InterfaceConfig*, DiscoverableInterface>> chosen;
  for (const auto& section : sections) {
    if (auto entry = discoverable_entry(section)) chosen.emplace_back(&section, std::move(*entry));
  }
  if (chosen.empty()) return std::nullopt;

  DiscoveryAnnouncer announcer;
  // An interval of 0 is raised to 1 second.
  announcer.tick_interval = std::max<std::uint64_t>(discovery_job_interval_secs, 1);
  Hash16 transport_hash{};
  bool transport = false;
  {
    // One lock covers reading the transport setting and registering the destination. It ends with
    // this block, before the slow stamp search below.
    auto lock = lock_recovering(driver.core_mutex);
    transport = driver.core.transport.settings.enable_transport;
    transport_hash = transport_identity.hash();
    // The destination belongs to the network identity if there is one, otherwise to the transport
    // identity. The payload names the transport identity in both cases.
    auto destination =
        Destination::create(network_identity ? *network_identity : transport_identity,
                            Direction::In, DestinationType::Single, kAppName, discovery_aspects());
    if (!destination.ok()) {
      log::error(kTarget, "discovery: failed to build discovery destination: " +
                              destination.error().display());
      return std::nullopt;
    }
    // The hash has to be copied before the destination is moved into the core on the next line.
    announcer.destination_hash = destination.value().hash;
    register_destination(driver.core, std::move(destination).value());
  }

  for (const auto& [section, entry] : chosen) {
    // An interface that asks for encryption is skipped when there is no identity to encrypt to,
    // rather than being announced in plain form.
    if (section->discovery_encrypt.value_or(false) && network_identity == nullptr) {
      log::error(kTarget, fmt::format("discovery: interface {} requests discovery_encrypt but no "
                                      "network_identity is configured, skipping",
                                      debug_optional(section->discovery_name)));
      continue;
    }
    const auto skip = [&] {
      log::warn(kTarget, fmt::format("discovery: could not build announce data for {} interface, "
                                     "skipping",
                                     entry.type));
    };
    auto payload = build_discovery_app_data(entry, transport_hash, transport);
    if (!payload) {
      skip();
      continue;
    }
    // Computed over the plain payload for both forms, and before the encrypted branch moves the
    // payload away.
    const Hash32 stamp = make_advert_stamp(*payload);
    DiscoveryAdvert advert;
    // The first byte tells the receiver the form. Encrypted data is 0x02 followed by the sealed
    // payload and stamp; plain data is 0x00, payload, stamp. A plain payload of 60 bytes with its
    // 32-byte stamp thus makes 93 bytes.
    if (section->discovery_encrypt.value_or(false)) {
      std::vector<std::uint8_t> plain = std::move(*payload);
      plain.insert(plain.end(), stamp.begin(), stamp.end());
      std::array<std::uint8_t, 32> ephemeral{};
      std::array<std::uint8_t, 16> iv{};
      // The ephemeral key and IV are drawn afresh for each advert and must not be shared between
      // them.
      secure_random(ephemeral);
      secure_random(iv);
      auto sealed = identity_encrypt(*network_identity, ephemeral, iv, plain);
      if (!sealed.ok()) {
        skip();
        continue;
      }
      advert.app_data.push_back(0x02);
      advert.app_data.insert(advert.app_data.end(), sealed.value().begin(), sealed.value().end());
    } else {
      advert.app_data.push_back(0x00);
      advert.app_data.insert(advert.app_data.end(), payload->begin(), payload->end());
      advert.app_data.insert(advert.app_data.end(), stamp.begin(), stamp.end());
    }
    advert.name = section->discovery_name.value_or(section->type);
    advert.interval = discovery_advert_interval(*section);
    // The bytes are built once and sent unchanged on later ticks, so a change of settings needs a
    // new announcer. last_sent is still empty, which makes the advert due at once.
    announcer.adverts.push_back(std::move(advert));
  }
  if (announcer.adverts.empty()) return std::nullopt;
  log::info(kTarget,
            fmt::format("discovery: self-advertising {} interface(s) on {} every {}s",
                        announcer.adverts.size(), kDiscoveryAspectsName, announcer.tick_interval));
  return announcer;
}

std::optional<std::size_t> due_advert(const DiscoveryAnnouncer& announcer,
                                      std::chrono::steady_clock::time_point now) {
  std::optional<std::size_t> best;
  std::optional<std::chrono::steady_clock::duration> best_wait;  // none: never sent
  for (std::size_t i = 0; i < announcer.adverts.size(); ++i) {
    const DiscoveryAdvert& a = announcer.adverts[i];
    std::optional<std::chrono::steady_clock::duration> waited;
    if (a.last_sent) {
      waited = now - *a.last_sent;
      // Not due yet. With an interval of 300 seconds, a wait of 299 is passed over and a wait of
      // exactly 300 qualifies.
      if (*waited < std::chrono::seconds(a.interval)) continue;
    }
    // Never sent beats every wait; on a tie the later advert wins.
    const bool better = !best || !waited || (best_wait && *waited >= *best_wait);
    if (better) {
      best = i;
      best_wait = waited;
    }
  }
  return best;
}

NodeOutput discovery_tick(DiscoveryAnnouncer& announcer, NodeDriver& driver,
                          std::chrono::steady_clock::time_point now) {
  // At most one advert goes out per call. Three new adverts therefore need three calls and leave
  // in the order 2, 1, 0, since a later index wins among those never sent.
  const auto due = due_advert(announcer, now);
  if (!due) return {};
  DiscoveryAdvert& advert = announcer.adverts[*due];
  // Set before the attempt, so a failed announce waits a full interval instead of being retried on
  // each tick and holding back the others.
  advert.last_sent = now;
  // Starts as an error only so that the result can be declared outside the lock's scope. The call
  // below replaces it.
  Result<NodeOutput, AnnounceError> sent = Err{AnnounceError{}};
  {
    auto lock = lock_recovering(driver.core_mutex);
    sent = announce_destination(driver.core, announcer.destination_hash,
                                std::span<const std::uint8_t>(advert.app_data));
  }
  if (!sent.ok()) {
    log::warn(kTarget, fmt::format("discovery: self-advertise announce for \"{}\" failed: {}",
                                   advert.name, sent.error().display()));
    return {};
  }
  log::debug(kTarget, fmt::format("discovery: self-advertised interface \"{}\" ({}B)", advert.name,
                                  advert.app_data.size()));
  return std::move(sent).value();
}

// ---------------------------------------------------------------------------------------------
// Receiving

void handle_discovery_announce(NodeDriver& driver, const std::filesystem::path& storage_dir,
                               const ReceivedAnnounce& announce, const Identity* network_identity,
                               InterfaceId interface,
                               const std::map<InterfaceId, IfacConfig>& ifac_snapshot,
                               HearingIfacTable& hearing_ifac, double now) {
  // Computed once on the first call. Announces for other destinations are common here and are
  // dropped without a log line before any parsing.
  static const NameHash discovery_name = destination_name_digest(kAppName, discovery_aspects());
  if (announce.name_hash != discovery_name) return;
  const Hash16 network_id = identity_hash_of(announce.public_key);
  const auto parsed = lxmf::parse_discovery_announce(
      announce.app_data, network_id, lxmf::kDiscoveryRequiredStampCost, network_identity);
  if (!parsed) {
    log::debug(
        kTarget,
        fmt::format("discovery: announce on discovery destination failed validation "
                    "dest={} app_data_len={} iface={}",
                    to_hex(announce.destination_hash.bytes), announce.app_data.size(), interface));
    return;
  }
  // Remembers the access settings of the interface the announce came in on, keyed by discovery
  // hash. If that interface has none in the snapshot, an earlier entry stays in place. This
  // happens before the record is stored, so it holds even if storing fails.
  if (const auto ifac = ifac_snapshot.find(interface); ifac != ifac_snapshot.end())
    hearing_ifac.insert_or_assign(parsed->discovery_hash, ifac->second);
  // Assumes one hop when the path table has no entry for the destination.
  std::uint32_t hops = 1;
  {
    auto lock = lock_recovering(driver.core_mutex);
    if (const PathEntry* path = driver.core.transport.path_table.get(announce.destination_hash))
      hops = path->hops;
  }
  const std::filesystem::path dir = discovered_interfaces_dir(storage_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log::warn(kTarget, "discovery: failed to persist discovered interface: " + ec.message());
    return;
  }
  // Defaults for a first hearing. An existing record passes on its discovered time and a count
  // raised by one, so heard_count counts repeats: 0 the first time, 1 the second. An unreadable or
  // corrupt record is treated as a first hearing and overwritten.
  double discovered = now;
  std::uint64_t heard_count = 0;
  if (const auto bytes = read_file(dir / to_hex(parsed->discovery_hash))) {
    if (const auto existing = decode_discovered_interface(*bytes)) {
      discovered = existing->discovered;
      heard_count = existing->heard_count + 1;
    }
  }
  const DiscoveredInterface record =
      build_discovered_interface(*parsed, hops, heard_count, now, discovered, now);
  if (const auto failed = store_discovered_interface(storage_dir, record)) {
    log::warn(kTarget, "discovery: failed to persist discovered interface: " + *failed);
    return;
  }
  log::debug(kTarget, fmt::format("discovery: stored {} \"{}\" ({} hop(s), stamp value {})",
                                  record.type, record.name, record.hops, record.value));
}

void warn_i2p_autoconnect(std::set<Hash32>& warned, const DiscoveredInterface& record) {
  if (record.type != "I2PInterface") return;
  // The insert doubles as the test: it reports false for a hash already in the set, so one
  // interface is warned about once for as long as the caller keeps that set.
  if (!warned.insert(record.discovery_hash).second) return;
  log::warn(kAutoconnectTarget,
            "discovery: auto-connecting discovered I2P interfaces is not yet implemented; obtain "
            "the config entry and add it manually via `bnstatus -D`");
}

}  // namespace bravindle::driver
