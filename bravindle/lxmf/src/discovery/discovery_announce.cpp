/*
 * Turns the application data of an announce into a DiscoveredInterface, or into nothing at the
 * first thing that fails. Control runs in one direction through the parser: flags byte, optional
 * decryption, split into payload and trailing stamp, proof of work, map entries, presence checks,
 * then the cleaned name and the hash built from it. The small readers share one cursor over the
 * payload and report failure as false, which ends the parse. An optional value that is nil counts
 * as read, so whether its key was there at all is tracked in separate flags.
 */
#include "bravindle/lxmf/discovery_announce.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "bravindle/core/identity.hpp"
#include "bravindle/core/msgpack.hpp"
#include "bravindle/lxmf/stamp.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle::lxmf {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kStampBytes = 32;
constexpr unsigned kSkipDepth = 64;

// Matched exactly, case included; an announce of another type is refused even when its stamp and
// fields are good.
constexpr std::string_view kAcceptedTypes[] = {
    "BackboneInterface",  "KISSInterface",      "RNodeInterface", "WeaveInterface",
    "TCPServerInterface", "TCPClientInterface", "I2PInterface",
};

// Moves the cursor only when it finds nil, so the caller can go on to a typed read at the same
// byte.
bool is_nil(Bytes b, std::size_t& cursor) {
  if (cursor < b.size() && b[cursor] == 0xC0) {
    ++cursor;
    return true;
  }
  return false;
}

// A float or nil; false when it is neither.
bool read_optional_float(Bytes b, std::size_t& cursor, std::optional<double>& out) {
  if (is_nil(b, cursor)) {
    out.reset();
    return true;
  }
  out = msgpack_read_float(b, cursor);
  return out.has_value();
}

bool read_optional_text(Bytes b, std::size_t& cursor, std::optional<std::string>& out) {
  if (is_nil(b, cursor)) {
    out.reset();
    return true;
  }
  out = msgpack_read_text(b, cursor);
  return out.has_value();
}

// No nil branch, unlike the two readers above: a number that does not apply is left out by
// omitting its key.
bool read_uint(Bytes b, std::size_t& cursor, std::optional<std::uint64_t>& out) {
  out = msgpack_read_uint(b, cursor);
  return out.has_value();
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One pass from left to right. The search resumes after the run just replaced, so the space put in
// is not looked at again in the same pass.
std::string replace_runs(const std::string& text, std::size_t run) {
  const std::string spaces(run, ' ');
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(spaces, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out += ' ';
    at = found + run;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::optional<std::string> sanitize_discovered_name(std::string_view text) {
  std::string s;
  for (const char c : text) {
    // Every byte of a multi-byte UTF-8 character is 0x80 or above, so such a character vanishes
    // whole and leaves no stray bytes.
    if (static_cast<unsigned char>(c) < 0x80) s += c;
  }
  std::size_t first = 0, last = s.size();
  while (first < last && is_space(s[first])) ++first;
  while (last > first && is_space(s[last - 1])) --last;
  s = s.substr(first, last - first);
  // Each pass works on what the one before left: 7 spaces become 3 after the pass for 5 (one put
  // in, two left over), then 1 after the pass for 3.
  for (const std::size_t run : {5, 3, 2}) s = replace_runs(s, run);
  first = 0;
  while (first < s.size() && !is_ascii_alnum(s[first])) ++first;
  // A closing parenthesis may end a name but an opening one may not start it: "**Node (west)!"
  // becomes "Node (west)". With no letter or digit, first has reached the end and the name is
  // refused below.
  last = s.size();
  while (last > first && !is_ascii_alnum(s[last - 1]) && s[last - 1] != ')') --last;
  if (first >= last) return std::nullopt;
  return s.substr(first, last - first);
}

std::optional<DiscoveredInterface> parse_discovery_announce(Bytes app_data, const Hash16& announcer,
                                                            unsigned required_cost,
                                                            const Identity* network_identity) {
  // At least one payload byte must remain besides the flags byte and the stamp, so 34 bytes is the
  // minimum. This also keeps the subtraction in the split below from wrapping.
  if (app_data.size() <= kStampBytes + 1) return std::nullopt;
  const std::uint8_t flags = app_data[0];
  Bytes body = app_data.subspan(1);
  // Declared outside the branch because body, payload and stamp become views into it after
  // decryption and are read until the end.
  std::vector<std::uint8_t> opened;
  if ((flags & 0x02) != 0) {
    if (network_identity == nullptr) return std::nullopt;
    auto plain = decrypt(*network_identity, body);
    if (!plain.ok()) return std::nullopt;
    opened = std::move(plain).value();
    // The length is checked again because the plaintext has its own size; it carries no flags
    // byte, so 33 bytes are enough here.
    if (opened.size() < kStampBytes + 1) return std::nullopt;
    body = opened;
  }
  const Bytes payload = body.first(body.size() - kStampBytes);
  const Bytes stamp = body.last(kStampBytes);

  // The stamp before the map: an unpaid announce costs one hash and one small workblock.
  const auto material = fenra::crypto::sha256(payload);
  const StampDigest digest =
      stamp_digest(workblock_state(material, kDiscoveryWorkblockBlocks), stamp);
  const unsigned value = stamp_value(digest);
  // The two tests differ at one value. For cost 14 a digest of exactly 2^242 passes the first, yet
  // has only 13 leading zero bits and fails the second.
  if (!stamp_digest_valid(digest, required_cost) || value < required_cost) return std::nullopt;

  std::size_t cursor = 0;
  const auto entries = msgpack_read_map_header(payload, cursor);
  if (!entries || *entries == 0) return std::nullopt;

  DiscoveredInterface out;
  std::optional<std::string> type, name;
  bool has_transport = false, has_transport_id = false, has_name = false;
  bool has_latitude = false, has_longitude = false, has_height = false;
  // The entry count comes from the sender but sizes no allocation; a count larger than the data
  // ends at the first key that cannot be read. A repeated key overwrites the earlier value.
  for (std::uint64_t e = 0; e < *entries; ++e) {
    const auto key = msgpack_read_uint(payload, cursor);
    if (!key) return std::nullopt;
    bool ok = true;
    switch (*key) {
      case 0:
        type = msgpack_read_text(payload, cursor);
        ok = type.has_value();
        break;
      case 1:
        if (cursor < payload.size() && (payload[cursor] == 0xC2 || payload[cursor] == 0xC3)) {
          out.transport = payload[cursor++] == 0xC3;
          has_transport = true;
        } else {
          ok = false;
        }
        break;
      case 2:
        ok = read_optional_text(payload, cursor, out.reachable_on);
        break;
      case 3:
        ok = read_optional_float(payload, cursor, out.latitude);
        // Records that the key was present, even with nil as its value: an interface may have no
        // known position but must say so.
        has_latitude = true;
        break;
      case 4:
        ok = read_optional_float(payload, cursor, out.longitude);
        has_longitude = true;
        break;
      case 5:
        ok = read_optional_float(payload, cursor, out.height);
        has_height = true;
        break;
      case 6:
        ok = read_uint(payload, cursor, out.port);
        break;
      case 7:
        ok = read_optional_text(payload, cursor, out.ifac_netname);
        break;
      case 8:
        ok = read_optional_text(payload, cursor, out.ifac_netkey);
        break;
      case 9:
        ok = read_uint(payload, cursor, out.frequency);
        break;
      case 10:
        ok = read_uint(payload, cursor, out.bandwidth);
        break;
      case 11:
        ok = read_uint(payload, cursor, out.sf);
        break;
      case 12:
        ok = read_uint(payload, cursor, out.cr);
        break;
      case 254: {
        const auto id = msgpack_read_bin(payload, cursor);
        // The length must match before the copy, which would otherwise overrun the fixed array or
        // leave part of it zero.
        ok = id && id->size() == out.transport_id.size();
        if (ok) std::memcpy(out.transport_id.data(), id->data(), id->size());
        has_transport_id = ok;
        break;
      }
      case 255:
        ok = read_optional_text(payload, cursor, name);
        has_name = true;
        break;
      default:
        // Unknown keys are stepped over with their whole value, so an announce with additional
        // fields still parses.
        ok = skip_msgpack_value(payload, cursor, kSkipDepth);
        break;
    }
    if (!ok) return std::nullopt;
  }

  if (!type) return std::nullopt;
  bool accepted = false;
  for (const std::string_view t : kAcceptedTypes) accepted |= *type == t;
  if (!accepted || !has_transport || !has_transport_id || !has_name || !has_latitude ||
      !has_longitude || !has_height) {
    return std::nullopt;
  }
  out.type = std::move(*type);
  std::optional<std::string> clean = name ? sanitize_discovered_name(*name) : std::nullopt;
  // Used both for a nil name and for one that cleaning left empty, giving for example "Discovered
  // RNodeInterface". out.type must be set before this, as type has been moved from.
  out.name = clean ? std::move(*clean) : "Discovered " + out.type;

  // Hashes the name as cleaned, not as sent, so spellings that clean to the same text under one
  // transport id share a discovery hash.
  std::string hashed = to_hex(out.transport_id) + out.name;
  out.discovery_hash =
      fenra::crypto::sha256({reinterpret_cast<const std::uint8_t*>(hashed.data()), hashed.size()});
  std::memcpy(out.stamp.data(), stamp.data(), stamp.size());
  out.stamp_value = value;
  out.announcer = announcer;
  return out;
}

}  // namespace bravindle::lxmf
