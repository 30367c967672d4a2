/*
 * Checks the building blocks of automatic peer discovery against fixed results: the multicast
 * group address, discovery datagrams, peer names, the choice of network interfaces and the
 * duplicate filter. Small helpers turn text into bytes and addresses, and each test feeds those to
 * the functions directly, with no socket opened by the test code. Interface lists, index lookups
 * and times are passed in as arguments, so results do not depend on the machine or the clock. The
 * exception is the end of the NIC test, which reads the real host and can therefore check only
 * general properties. The tests share no state.
 */
#include "bravindle/std/auto_interface.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>

#include "fenra/base/encoding.hpp"

namespace bravindle::interfaces {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Text that does not parse marks the test as failed but does not stop it, so the caller carries on
// with whatever the array holds.
Ipv6Bytes v6(const char* text) {
  Ipv6Bytes out{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}

SystemAddress v6_entry(std::string nic, const char* text) {
  return {std::move(nic), true, v6(text)};
}

// The four IPv4 bytes go to the front of the 16-byte field and the rest stays zero. The flag set
// to false is what tells such an entry from an IPv6 one.
SystemAddress v4_entry(std::string nic, std::array<std::uint8_t, 4> a) {
  SystemAddress e{std::move(nic), false, {}};
  std::copy(a.begin(), a.end(), e.bytes.begin());
  return e;
}

TEST(AutoMulticast, ScopeDigitsAndGroupAddresses) {
  // Case does not matter, and a scope that is not recognised, even an empty one, falls back to
  // '2', the link scope.
  const std::vector<std::pair<std::string, char>> digits = {
      {"link", '2'}, {"LINK", '2'},         {"admin", '4'},  {"SITE", '5'},
      {"Site", '5'}, {"organisation", '8'}, {"global", 'e'}, {"campus", '2'},
      {"", '2'},     {" site", '2'},  // blanks are not trimmed here
  };
  for (const auto& [scope, digit] : digits) EXPECT_EQ(multicast_scope_digit(scope), digit) << scope;
  EXPECT_STREQ(debug_name(MulticastAddressType::Temporary), "Temporary");
  EXPECT_STREQ(debug_name(MulticastAddressType::Permanent), "Permanent");

  // Expected addresses from SHA-256 of the group id worked by hand: "abc" hashes to
  // ba7816bf8f01cfea414140de5dae..., "reticulum" to eac4d70bfb1c16e45e39485e31e1..., "b" to
  // e8160039594a...: its word 0x0039 is written with two digits and parses the same.
  struct Case {
    std::string group;
    std::string scope;
    bool permanent;
    const char* address;
  };
  // After ff come a flag digit, 1 for temporary or 0 for permanent, and the scope digit; the
  // second group is always 0. The other six groups are hash bytes 2 to 13, so for "abc" the
  // leading ba78 is skipped and the address goes on with 16bf:8f01.
  const std::vector<Case> cases = {
      {"abc", "link", false, "ff12:0:16bf:8f01:cfea:4141:40de:5dae"},
      {"abc", "Site", true, "ff05:0:16bf:8f01:cfea:4141:40de:5dae"},
      {"abc", "campus", false, "ff12:0:16bf:8f01:cfea:4141:40de:5dae"},
      {"reticulum", "link", false, "ff12:0:d70b:fb1c:16e4:5e39:485e:31e1"},
      {"b", "global", false, "ff1e:0:e816:39:594a:3389:4f65:64e1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_multicast_address(text_bytes(c.group), c.scope, c.permanent), v6(c.address))
        << c.group << " " << c.scope;
  }
}

TEST(AutoMulticast, Ipv6TextIsTheStandardForm) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"fe80:0:0:0:1c2b:3d4e:5f60:7182", "fe80::1c2b:3d4e:5f60:7182"},
      {"fe80::1", "fe80::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays a 0
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // of equal runs, the first
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},                 // the longest run
      {"FE80:00AB:0:0:0:0:0:0A00", "fe80:ab::a00"},
  };
  // Each input is parsed to bytes first, so only the address counts, not how it was spelled.
  for (const auto& [in, text] : cases) EXPECT_EQ(ipv6_text(v6(in)), text) << in;
}

TEST(AutoDiscovery, TokenAnnouncementAndReaderByteForByte) {
  // SHA-256 over the 16 bytes "reticulumfe80::1", nothing between the two parts.
  const DiscoveryToken token = discovery_token(text_bytes("reticulum"), "fe80::1");
  EXPECT_EQ(fenra::base::hex_encode(token),
            "97b25576749ea936b0d8a8536ffaf442d157cf47d460dcf13c48b7bd18b6c163");

  const AutoInstanceId id = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto datagram = discovery_announcement(token, id, 42671);
  // The layout is 32 bytes of token, 8 of id and 2 of port, high byte first: 42671 is 0xa6af. That
  // makes 42 bytes.
  EXPECT_EQ(fenra::base::hex_encode(datagram),
            "97b25576749ea936b0d8a8536ffaf442d157cf47d460dcf13c48b7bd18b6c163"
            "0102030405060708"
            "a6af");

  struct Case {
    std::size_t size;
    bool reads;
    bool has_id;
    bool has_port;
  };
  Bytes longer(datagram.begin(), datagram.end());
  // The padding gives the 50-byte case something after the port, to show that trailing bytes are
  // ignored.
  longer.resize(50, 0xEE);
  // A token is required, so 31 bytes read as nothing. A field that is cut short counts as absent
  // without spoiling the rest: 39 bytes give only the token, 41 the token and id.
  for (const Case c :
       {Case{0, false, false, false}, Case{31, false, false, false}, Case{32, true, false, false},
        Case{39, true, false, false}, Case{40, true, true, false}, Case{41, true, true, false},
        Case{42, true, true, true}, Case{50, true, true, true}}) {
    const auto got = read_discovery_datagram(std::span(longer).first(c.size));
    ASSERT_EQ(got.has_value(), c.reads) << c.size;
    // Both sides may agree that nothing was read, and an empty optional must not be dereferenced
    // below.
    if (!got) continue;
    EXPECT_EQ(got->token, token) << c.size;
    EXPECT_EQ(got->instance_id.has_value(), c.has_id) << c.size;
    EXPECT_EQ(got->data_port.has_value(), c.has_port) << c.size;
    if (got->instance_id) {
      EXPECT_EQ(*got->instance_id, id);
    }
    if (got->data_port) {
      EXPECT_EQ(*got->data_port, 42671);
    }
  }
  EXPECT_EQ(discovery_byte_list(Bytes{0x0a, 0xff, 0x01}), "[0a, ff, 01]");
  EXPECT_EQ(discovery_byte_list(Bytes{}), "[]");
}

TEST(AutoDiscovery, PeerNamesAndGroupTags) {
  // The default group gets no tag, which keeps its peer names short; another group is tagged with
  // the first four bytes of its hash.
  EXPECT_EQ(auto_group_tag(text_bytes("reticulum")), std::nullopt);
  EXPECT_EQ(auto_group_tag(text_bytes("family-mesh")), "fe2ae02b");  // SHA-256 fe2ae02b...
  const Ipv6Bytes peer = v6("fe80::a00:27ff:fe4e:66a1");
  // The name ends in the last four address bytes. The peer's port, the third argument, is added
  // only when it differs from our own, the fourth.
  EXPECT_EQ(auto_peer_name("en0", peer, 42671, 42671, std::nullopt), "auto/en0/fe4e66a1");
  EXPECT_EQ(auto_peer_name("en0", peer, 4243, 42671, std::nullopt), "auto/en0/fe4e66a1:4243");
  EXPECT_EQ(auto_peer_name("wlan1", peer, 4243, 42671, std::string("fe2ae02b")),
            "auto/wlan1/fe4e66a1:4243#fe2ae02b");
}

TEST(AutoNics, TheEnumerationFilter) {
  const std::map<std::string, std::uint32_t> indices = {
      {"en0", 2}, {"en1", 3}, {"en2", 4}, {"veth0", 5}, {"docker0", 6}, {"br-1", 7}, {"lo", 1}};
  std::vector<std::string> asked;
  // Returns 0 for a name without an index, and records each question so the test can count
  // lookups.
  const auto index_of = [&](std::string_view name) -> std::uint32_t {
    asked.emplace_back(name);
    const auto it = indices.find(std::string(name));
    return it == indices.end() ? 0 : it->second;
  };
  const std::vector<SystemAddress> host = {
      v6_entry("lo", "::1"),
      v4_entry("lo", {127, 0, 0, 1}),
      v4_entry("en0", {192, 168, 1, 5}),
      v6_entry("en0", "2001:db8::5"),
      v6_entry("en0", "fe80::1"),
      v6_entry("en0", "fe80::2"),  // a second link-local address: the first one is used
      v6_entry("en1", "febf::7"),  // still fe80::/10
      v6_entry("en2", "fec0::9"),  // site-local, not link-local
      v6_entry("veth0", "fe80::5"),
      v6_entry("docker0", "fe80::6"),
      v6_entry("br-1", "fe80::7"),
      v6_entry("wg0", "fe80::8"),  // no interface index
      v6_entry("wg0", "fe80::9"),  // its name was taken: not looked up again
  };
  struct Case {
    std::optional<std::string> devices;
    std::optional<std::string> ignored;
    std::vector<AutoNic> want;
  };
  // An unset device list admits every NIC, while an empty one admits none. Blanks around names are
  // dropped, and the ignore list wins over the device list.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {{"en0", v6("fe80::1"), 2}, {"en1", v6("febf::7"), 3}}},
      {"en0, en1", std::nullopt, {{"en0", v6("fe80::1"), 2}, {"en1", v6("febf::7"), 3}}},
      {"en1", std::nullopt, {{"en1", v6("febf::7"), 3}}},
      {"", std::nullopt, {}},
      {"veth0,docker0,br-1", std::nullopt, {}},  // the default-ignored prefixes come first
      {std::nullopt, "\ten1 ", {{"en0", v6("fe80::1"), 2}}},
      {"en0,en1", "en0", {{"en1", v6("febf::7"), 3}}},
  };
  for (const auto& c : cases) {
    AutoInterfaceSettings settings;
    settings.devices = c.devices;
    settings.ignored_devices = c.ignored;
    asked.clear();
    EXPECT_EQ(select_link_local_nics(host, settings, index_of), c.want)
        << c.devices.value_or("-") << " / " << c.ignored.value_or("-");
    EXPECT_LE(std::count(asked.begin(), asked.end(), "wg0"), 1);
  }
  // The explicit length keeps the zero byte inside the name; without it the string would end after
  // "e".
  EXPECT_EQ(select_link_local_nics({v6_entry(std::string("e\0x", 3), "fe80::1")}, {}, index_of),
            std::vector<AutoNic>{});

  // The host's own NICs: whatever it has, only indexed link-local IPv6 NICs come out, each once.
  std::set<std::string> names;
  // A host without such NICs skips the loop and passes.
  for (const AutoNic& nic : enumerate_link_local_nics({})) {
    EXPECT_NE(nic.index, 0u) << nic.name;
    EXPECT_EQ(nic.address[0], 0xfe) << nic.name;
    // With 0xfe before it, this tests the ten-bit prefix: 0xbf masks to 0x80 and passes, 0xc0
    // stays 0xc0 and fails.
    EXPECT_EQ(nic.address[1] & 0xc0, 0x80) << nic.name;
    EXPECT_TRUE(names.insert(nic.name).second) << nic.name;
    EXPECT_NE(nic.name, "lo");
  }
}

TEST(AutoDuplicates, WindowAndRing) {
  AutoDuplicateFilter filter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const Bytes frame = {1, 2, 3};
  EXPECT_FALSE(filter.seen_recently(frame, t0));
  EXPECT_TRUE(filter.seen_recently(frame, t0 + 100ms));   // the same frame on a second NIC
  EXPECT_TRUE(filter.seen_recently(frame, t0 + 749ms));   // and a third
  EXPECT_TRUE(filter.seen_recently(frame, t0 - 5ms));     // a clock reading before counts as 0
  // Time runs from the first sighting: the hits at 100 ms and 749 ms did not extend it.
  EXPECT_FALSE(filter.seen_recently(frame, t0 + 750ms));  // the window has passed: new again
  EXPECT_TRUE(filter.seen_recently(frame, t0 + 800ms));   // and recorded anew

  AutoDuplicateFilter ring;
  for (std::uint8_t i = 0; i < AutoDuplicateFilter::kCapacity; ++i) {
    EXPECT_FALSE(ring.seen_recently(Bytes{i}, t0));
  }
  // This hit does not renew the entry's place, so frame 0 is still the oldest when the next one
  // arrives.
  EXPECT_TRUE(ring.seen_recently(Bytes{0}, t0));
  EXPECT_FALSE(ring.seen_recently(Bytes{200}, t0));  // the 49th pushes out the oldest
  EXPECT_FALSE(ring.seen_recently(Bytes{0}, t0));    // so the first is no longer recognised
}

}  // namespace
}  // namespace bravindle::interfaces
