/*
 * Tests that parse_discovery_announce turns a stamped MessagePack map into a record, or refuses
 * it. Map builds the payload entry by entry, app_data puts a flags byte before it and a stamp
 * after it, and stamp_of_value searches for that stamp so the paid work is known exactly. Apart
 * from a few bare byte strings, the inputs start from the map of tcp_server(), which is accepted,
 * and change it to show which keys, types and stamp values matter.
 */
#include "bravindle/lxmf/discovery_announce.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bravindle/core/identity.hpp"
#include "bravindle/core/msgpack.hpp"
#include "bravindle/lxmf/stamp.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle::lxmf {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Hash16 kAnnouncer = [] {
  Hash16 h;
  h.fill(0xA5);
  return h;
}();

// The first stamp, counting up, whose value over the payload is exactly `value`.
Stamp stamp_of_value(const Bytes& payload, unsigned value) {
  // The workblock comes from the payload's hash, so a payload changed after stamping needs a new
  // stamp; it is built once for the whole search.
  const auto state = workblock_state(fenra::crypto::sha256(payload), kDiscoveryWorkblockBlocks);
  Stamp s{};
  for (std::uint64_t n = 0;; ++n) {
    // The counter fills the first eight bytes and the rest stay zero, so the search is repeatable.
    std::memcpy(s.data(), &n, sizeof n);
    // Equality rather than a minimum lets a test pay exactly 13 where 14 is required.
    if (stamp_value(stamp_digest(state, s)) == value) return s;
  }
}

Bytes app_data(const Bytes& payload, unsigned value, std::uint8_t flags = 0) {
  Bytes out{flags};
  out.insert(out.end(), payload.begin(), payload.end());
  const Stamp s = stamp_of_value(payload, value);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// A map of the given entries, each a key and the encoding of its value.
struct Map {
  // A list rather than a real map, so order is kept and a key can appear twice.
  std::vector<std::pair<Bytes, Bytes>> entries;
  // Appends without replacing, so changing a value takes drop(key) first; calling set alone makes
  // a duplicate.
  Map& set(std::uint64_t key, Bytes value) {
    Bytes k;
    msgpack_write_uint(k, key);
    entries.emplace_back(std::move(k), std::move(value));
    return *this;
  }
  Map& drop(std::uint64_t key) {
    Bytes k;
    msgpack_write_uint(k, key);
    std::erase_if(entries, [&](const auto& e) { return e.first == k; });
    return *this;
  }
  Bytes bytes() const {
    // A one-byte map header with the count in its low four bits, so at most 15 entries; nine give
    // 0x89.
    Bytes out{static_cast<std::uint8_t>(0x80 | entries.size())};
    for (const auto& [k, v] : entries) {
      out.insert(out.end(), k.begin(), k.end());
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  }
};

Bytes str(std::string_view s) {
  Bytes b;
  msgpack_write_str(b, s);
  return b;
}
Bytes bin(std::size_t n, std::uint8_t fill) {
  Bytes b;
  msgpack_write_bin(b, Bytes(n, fill));
  return b;
}
Bytes uint(std::uint64_t v) {
  Bytes b;
  msgpack_write_uint(b, v);
  return b;
}
const Bytes kNil{0xC0}, kTrue{0xC3};
const Bytes kF64{0xCB, 0x40, 0x49, 0, 0, 0, 0, 0, 0};  // 50.0
const Bytes kF32{0xCA, 0x41, 0x20, 0, 0};              // 10.0

Map tcp_server() {
  Map m;
  m.set(0, str("TCPServerInterface"))
      .set(1, kTrue)
      .set(2, str("203.0.113.7"))
      .set(3, kF64)
      .set(4, kF32)
      .set(5, kNil)
      .set(6, uint(4242))
      .set(254, bin(16, 0x3C))
      .set(255, str("Hill Top"));
  return m;
}

TEST(DiscoveryAnnounce, ARecordFromAStampedMap) {
  const auto record = parse_discovery_announce(app_data(tcp_server().bytes(), 14), kAnnouncer,
                                               kDiscoveryRequiredStampCost, nullptr);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->type, "TCPServerInterface");
  EXPECT_TRUE(record->transport);
  EXPECT_EQ(record->reachable_on, "203.0.113.7");
  EXPECT_EQ(record->latitude, 50.0);
  EXPECT_EQ(record->longitude, 10.0);
  // A nil height leaves the field unset; leaving out key 5 altogether gets the map refused, as a
  // case below shows.
  EXPECT_FALSE(record->height.has_value());
  EXPECT_EQ(record->port, 4242u);
  EXPECT_FALSE(record->frequency.has_value());
  EXPECT_EQ(record->name, "Hill Top");
  EXPECT_EQ(record->announcer, kAnnouncer);
  EXPECT_EQ(record->stamp_value, 14u);
  // The hash covers the transport id as lower-case hex text, not its raw 16 bytes, followed by the
  // name.
  std::string id_hex;
  for (int i = 0; i < 16; ++i) id_hex += "3c";
  const std::string material = id_hex + "Hill Top";
  EXPECT_EQ(record->discovery_hash,
            fenra::crypto::sha256({reinterpret_cast<const std::uint8_t*>(material.data()),
                                   material.size()}));
}

TEST(DiscoveryAnnounce, TheStampIsPaidInFull) {
  const Bytes payload = tcp_server().bytes();
  // The same payload one bit short of the required value, then exactly on it.
  EXPECT_FALSE(parse_discovery_announce(app_data(payload, 13), kAnnouncer, 14, nullptr));
  EXPECT_TRUE(parse_discovery_announce(app_data(payload, 14), kAnnouncer, 14, nullptr));
  // 33 bytes are refused before any hashing; 34 bytes holding an empty map have nothing.
  EXPECT_FALSE(parse_discovery_announce(Bytes(33, 0x80), kAnnouncer, 0, nullptr));
  EXPECT_FALSE(parse_discovery_announce(app_data({0x80}, 0), kAnnouncer, 0, nullptr));
}

TEST(DiscoveryAnnounce, MapsThatAreRefusedOrTaken) {
  struct Case {
    const char* name;
    std::function<void(Map&)> change;
    bool accepted;
  };
  // The cases are parsed with a required cost of 0, which keeps the stamp out of the verdict. The
  // last one appends a second key 0 naming a refused type, so its refusal shows that the later
  // entry was used.
  const Case cases[] = {
      {"as advertised", [](Map&) {}, true},
      {"a UDP interface", [](Map& m) { m.drop(0).set(0, str("UDPInterface")); }, false},
      {"an RNode interface", [](Map& m) { m.drop(0).set(0, str("RNodeInterface")); }, true},
      {"no type", [](Map& m) { m.drop(0); }, false},
      {"no transport flag", [](Map& m) { m.drop(1); }, false},
      {"transport as an integer", [](Map& m) { m.drop(1).set(1, uint(1)); }, false},
      {"no name key", [](Map& m) { m.drop(255); }, false},
      {"no height key", [](Map& m) { m.drop(5); }, false},
      {"an integer latitude", [](Map& m) { m.drop(3).set(3, uint(50)); }, false},
      {"a 15-byte transport id", [](Map& m) { m.drop(254).set(254, bin(15, 1)); }, false},
      {"no transport id", [](Map& m) { m.drop(254); }, false},
      {"a negative port", [](Map& m) { m.drop(6).set(6, Bytes{0xFF}); }, false},
      {"a name that is not UTF-8", [](Map& m) { m.drop(255).set(255, Bytes{0xA1, 0xFF}); }, false},
      {"key 200 holding a nested array",
       [](Map& m) { m.set(200, Bytes{0x92, 0x91, 0x01, 0xC0}); }, true},
      {"key 300 skipped", [](Map& m) { m.set(300, str("later")); }, true},
      {"a string key, even one that would be skipped",
       [](Map& m) { m.entries.emplace_back(str("extra"), uint(1)); }, false},
      {"a later duplicate wins", [](Map& m) { m.set(0, str("UDPInterface")); }, false},
  };
  for (const Case& c : cases) {
    Map m = tcp_server();
    c.change(m);
    EXPECT_EQ(parse_discovery_announce(app_data(m.bytes(), 0), kAnnouncer, 0, nullptr).has_value(),
              c.accepted)
        << c.name;
  }
  // A value that runs past the payload.
  Bytes cut = tcp_server().bytes();
  cut.push_back(0xCC);  // key 0xCC.. with nothing after it
  // Raises the header count from nine to ten; otherwise the added byte would lie after the map
  // instead of being read as a key.
  cut[0] = static_cast<std::uint8_t>(cut[0] + 1);
  EXPECT_FALSE(parse_discovery_announce(app_data(cut, 0), kAnnouncer, 0, nullptr));
}

TEST(DiscoveryAnnounce, TheNameIsCleanedOrDefaulted) {
  struct Case {
    Bytes advertised;
    std::string name;
  };
  // A nil name and one with nothing left after cleaning both fall back to a default built from the
  // type. The closing bracket in (EU) survives the trimming.
  const Case cases[] = {
      {kNil, "Discovered RNodeInterface"},
      {str("  --My Node (EU)!!"), "My Node (EU)"},
      {str("\xC3\xA9\xC3\xA8"), "Discovered RNodeInterface"},
      {str("north    gate"), "north gate"},
  };
  for (const Case& c : cases) {
    Map m = tcp_server();
    m.drop(0).set(0, str("RNodeInterface")).drop(255).set(255, c.advertised);
    const auto record = parse_discovery_announce(app_data(m.bytes(), 0), kAnnouncer, 0, nullptr);
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->name, c.name);
  }
  EXPECT_EQ(sanitize_discovered_name("a     b   c  d"), "a b c d");
  // The ends are trimmed differently: a leading bracket goes, a closing one stays.
  EXPECT_EQ(sanitize_discovered_name("  (x)  "), "x)");
  EXPECT_FALSE(sanitize_discovered_name("--!!").has_value());
}

TEST(DiscoveryAnnounce, SealedDataNeedsTheNetworkIdentity) {
  const auto network = Identity::from_private_key(Bytes(64, 0x17)).value();
  const auto stranger = Identity::from_private_key(Bytes(64, 0x29)).value();
  const Bytes payload = tcp_server().bytes();
  // The stamp is made over the plain payload, then both are encrypted together.
  const Stamp s = stamp_of_value(payload, 0);
  Bytes plain = payload;
  plain.insert(plain.end(), s.begin(), s.end());
  std::array<std::uint8_t, 32> ephemeral;
  ephemeral.fill(0x42);
  const Bytes iv(16, 0x07);
  // The flags byte stays outside the ciphertext, 0x02 here where app_data defaults to 0.
  Bytes sealed{0x02};
  const auto ciphertext = identity_encrypt(network, ephemeral, iv, plain).value();
  sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
  // No identity and the wrong identity both end in refusal rather than a partial record.
  EXPECT_FALSE(parse_discovery_announce(sealed, kAnnouncer, 0, nullptr));
  EXPECT_FALSE(parse_discovery_announce(sealed, kAnnouncer, 0, &stranger));
  const auto record = parse_discovery_announce(sealed, kAnnouncer, 0, &network);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->name, "Hill Top");
}

}  // namespace
}  // namespace bravindle::lxmf
