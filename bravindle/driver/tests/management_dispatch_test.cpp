// The management dispatch against a node core filled by hand: every request's answer and effect
// in one ordered table (later rows see what earlier ones changed), the answers' two encodings,
// and the MessagePack conversion's refusals.

#include "../src/management_dispatch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "../src/node_shared.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/tests/fixtures.hpp"
#include "bravindle/core/transport.hpp"
#include "bravindle/driver/discovery.hpp"
#include "fixtures.hpp"

namespace bravindle::driver {
namespace {

using K = RpcRequest::Kind;
using Bytes = std::vector<std::uint8_t>;
using bravindle::test::announce_frame;
using bravindle::test::identity_of;

// Two digits make one byte. Comparing `i + 1` with the size drops an odd last digit and handles
// empty text without the unsigned underflow of `size() - 1`. Text that is not hexadecimal makes
// `std::stoi` throw.
Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
// Used to cut a hash to 15 bytes, one short of valid. A larger `n` would pad with zeros instead of
// failing.
Bytes first(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// Sixteen bytes is the length of a hash here, so the default makes a well-formed but unknown hash,
// and an explicit smaller size a malformed one.
Bytes filled(std::uint8_t n, std::size_t size = 16) { return Bytes(size, n); }
Hash16 h(std::uint8_t n) {
  Hash16 out;
  out.fill(n);
  return out;
}
PickleValue str(const char* s) { return PickleValue::of_str(s); }
PickleValue yes() { return PickleValue::of_bool(true); }
PickleValue no() { return PickleValue::of_bool(false); }
PickleValue none() { return PickleValue::none(); }

// Without a next hop the destination is one hop away and reached directly; with one it is two hops
// away, through the given node.
PathEntry path(InterfaceId iface, std::optional<Hash16> next = std::nullopt) {
  PathEntry p;
  p.interface = iface;
  p.hops = next ? 2 : 1;
  p.expires = 1'000'000;
  p.next_hop = next;
  return p;
}

// A core that heard, on interface 1 ("eth", 1200 bit/s), the destinations of identity X
// directly and, on interface 2 (nameless, bitrate 0), one of identity Z through the transport
// node N; it has a path to D without a cached announce, and three relayed links, two proven.
struct Fixture {
  // Public and changed by the requests themselves. A test that needs an untouched core makes a new
  // fixture.
  StdNodeCore core;
  detail::TrafficRegistry live;
  interfaces::NodeCore registry;
  KnownDestinations known;
  Identity x = identity_of(0x71), z = identity_of(0x72);
  DestinationHash x1, x2, zd;
  DestinationHash d{h(0xdd)};
  Hash16 n = h(0xee), own = h(0xa0);

  // Caches an announce for a new destination of `who` and returns its hash; it adds no path. The
  // cached announce is what links a destination to its identity, so the rows on blackholing and
  // identity data depend on it.
  DestinationHash cache(const Identity& who, const char* aspect, std::uint8_t seed) {
    auto dest = Destination::create(who, Direction::In, DestinationType::Single, "fenra",
                                    std::vector<std::string>{aspect})
                    .value();
    core.transport.announce_cache.insert(dest.hash, announce_frame(dest, 1800000000, seed, 1));
    return dest.hash;
  }

  Fixture() {
    TransportEngine& e = core.transport;
    // This hash comes back as the "source" of an entry that the node itself blackholes.
    e.settings.transport_identity_hash = own;
    // Interface 2 is left out, so a path over it reports its interface name as "unknown", the same
    // answer as for a destination without a path.
    e.interface_names = {{1, "eth"}};
    // The first hop timeout grows as the bitrate falls: 8.0 / 1200 * 500 + 6 is about 9.33. A
    // bitrate of 0 must not be divided by and gives the bare 6.0, as unknown and malformed hashes
    // do.
    e.announce_airtime[1].bitrate = 1200;
    e.announce_airtime[2].bitrate = 0;
    x1 = cache(x, "one", 1);
    x2 = cache(x, "two", 2);
    zd = cache(z, "three", 3);
    e.path_table.insert(x1, path(1));
    e.path_table.insert(x2, path(1));
    // The one path through another node. Its next hop is `n`, while a direct path answers
    // GetNextHop with the destination's own hash. It is also the only entry that DropAllVia for
    // `n` removes.
    e.path_table.insert(zd, path(2, n));
    // D has a path but no cached announce, so nothing says whose it is: blackholing an identity
    // leaves it alone, and the destination data requests refuse it.
    e.path_table.insert(d, path(1));
    for (std::uint8_t i = 0; i < 3; ++i) {
      LinkEntry link;
      // Links 0 and 2 are validated and link 1 is not, hence a link count of 3 and an active count
      // of 2.
      link.validated = i != 1;
      e.link_table.insert(LinkId{h(static_cast<std::uint8_t>(0x10 + i))}, link);
    }
  }

  // Sends one request through the real dispatch and reads the pickle answer back, so rows compare
  // values and not bytes. It uses EXPECT because ASSERT cannot return from a function with a
  // result. The none() handed back on failure could equal a row's expected answer, but the failed
  // EXPECT still fails the test.
  PickleValue ask(const RpcRequest& r) {
    auto bytes = dispatch_request(r, core, ClockOrigin{core.transport.clock.start}, live,
                                  registry, 0, std::nullopt, RequestEncoding::Pickle, known);
    EXPECT_TRUE(bytes.ok()) << r.debug();
    if (!bytes.ok()) return none();
    auto value = read_pickle(bytes.value());
    EXPECT_TRUE(value.ok()) << r.debug();
    return value.ok() ? value.value() : none();
  }
};

// Requests that carry no hash leave it empty; the other optional fields keep the defaults of
// `RpcRequest`.
RpcRequest req(K kind, Bytes hash = {}) {
  RpcRequest r;
  r.kind = kind;
  r.hash = std::move(hash);
  return r;
}
// Separate from `req` because only blackholing carries an end time and a reason, and either may be
// absent.
RpcRequest block(Bytes hash, std::optional<double> until, std::optional<std::string> reason) {
  RpcRequest r = req(K::BlackholeIdentity, std::move(hash));
  r.until = until;
  r.reason = std::move(reason);
  return r;
}
Bytes of(const Hash16& v) { return {v.begin(), v.end()}; }
Bytes of(const DestinationHash& v) { return of(v.bytes); }
Bytes longer(Bytes b) {
  b.resize(32, 0x99);  // bytes past the 16th are not looked at
  return b;
}

TEST(ManagementDispatch, EveryRequestAnswersAndChangesTheCoreInTurn) {
  Fixture f;
  const Hash16 x = f.x.hash(), z = f.z.hash();
  // One byte too short to be a hash. Requests given it must answer without touching the core,
  // which the rows check by reading the blackhole list afterwards.
  const Bytes short_x = first(of(x), 15);
  // Taken before the first row runs: 4 paths. The rows count down from this fixed number:
  // blackholing X leaves 2, dropping all via N leaves 1, and dropping D leaves 0.
  std::size_t paths = f.core.transport.path_table.size();
  // The order is part of the test. Rows rely on what earlier ones changed, so moving or inserting
  // one can alter the answers and path counts expected further down.
  const struct {
    RpcRequest request;
    // None and false are different answers. Unblackholing gives true when an entry was removed,
    // none when the identity was not listed, and false when the hash is too short.
    PickleValue answer;
    std::optional<std::size_t> paths_after;  // the path count the row leaves, when it matters
  } rows[] = {
      {req(K::GetPacketRssi, of(f.x1)), none(), {}},
      {req(K::GetPacketSnr, filled(1, 3)), none(), {}},
      {req(K::GetPacketQ, of(f.d)), none(), {}},
      {req(K::DropAnnounceQueues), yes(), paths},
      {req(K::GetLinkCount), PickleValue::of_int(3), {}},
      {req(K::GetActiveLinkCount), PickleValue::of_int(2), {}},
      {req(K::GetNextHop, of(f.x1)), PickleValue::of_bytes(of(f.x1)), {}},
      {req(K::GetNextHop, longer(of(f.zd))), PickleValue::of_bytes(of(f.n)), {}},
      {req(K::GetNextHop, filled(0x42)), none(), {}},
      {req(K::GetNextHop, first(of(f.x1), 15)), none(), {}},
      {req(K::GetNextHopIfName, of(f.x1)), str("eth"), {}},
      {req(K::GetNextHopIfName, of(f.zd)), str("unknown"), {}},
      {req(K::GetNextHopIfName, filled(0x42)), str("unknown"), {}},
      {req(K::GetNextHopIfName, filled(1, 2)), str("unknown"), {}},
      {req(K::GetFirstHopTimeout, of(f.x1)), PickleValue::of_float(8.0 / 1200 * 500 + 6), {}},
      {req(K::GetFirstHopTimeout, of(f.zd)), PickleValue::of_float(6.0), {}},
      {req(K::GetFirstHopTimeout, filled(0x42)), PickleValue::of_float(6.0), {}},
      {req(K::GetFirstHopTimeout, filled(0x42, 4)), PickleValue::of_float(6.0), {}},
      {req(K::GetBlackholedIdentities), PickleValue::of_dict({}), {}},
      {req(K::IsBlackholed, of(x)), no(), {}},
      {block(short_x, 5.0, "short"), no(), paths},
      {req(K::GetBlackholedIdentities), PickleValue::of_dict({}), {}},
      // X's two destinations lose their paths; D, whose announce is not cached, keeps its own.
      {block(longer(of(x)), 1800000000.5, "spam"), yes(), paths - 2},
      {req(K::GetNextHop, of(f.x1)), none(), {}},
      {req(K::GetNextHop, of(f.d)), PickleValue::of_bytes(of(f.d)), {}},
      // A second block replaces the first: one entry, the second call's end and reason.
      {block(of(x), std::nullopt, "again"), yes(), paths - 2},
      {req(K::GetBlackholedIdentities),
       PickleValue::of_dict({{PickleValue::of_bytes(of(x)),
                              PickleValue::of_dict({{str("reason"), str("again")},
                                                    {str("source"), PickleValue::of_bytes(of(f.own))},
                                                    {str("until"), none()}})}}),
       {}},
      {req(K::IsBlackholed, longer(of(x))), yes(), {}},
      {req(K::IsBlackholed, short_x), no(), {}},
      {req(K::UnblackholeIdentity, of(x)), yes(), {}},
      {req(K::UnblackholeIdentity, of(x)), none(), {}},
      {req(K::UnblackholeIdentity, short_x), no(), {}},
      {req(K::DropAllVia, filled(0x42)), PickleValue::of_int(0), {}},
      {req(K::DropAllVia, filled(0x42, 15)), PickleValue::of_int(0), {}},
      {req(K::DropAllVia, of(f.n)), PickleValue::of_int(1), paths - 3},
      {req(K::DropPath, of(f.d)), yes(), paths - 4},
      {req(K::DropPath, of(f.d)), no(), paths - 4},
      {req(K::DropPath, filled(0xdd, 8)), no(), {}},
      // The usage registry of the cached announces.
      {req(K::DestinationDataRetain, of(f.zd)), yes(), {}},
      {req(K::DestinationDataUsed, of(f.zd)), no(), {}},
      {req(K::DestinationDataUnretain, of(f.zd)), yes(), {}},
      {req(K::DestinationDataUsed, of(f.zd)), yes(), {}},
      {req(K::DestinationDataRetain, of(f.d)), no(), {}},
      {req(K::DestinationDataUsed, of(f.d)), no(), {}},
      {req(K::DestinationDataUnretain, of(f.d)), no(), {}},
      {req(K::DestinationDataRetain, filled(0xdd, 3)), no(), {}},
      {req(K::IdentityDataRetain, of(x)), yes(), {}},
      {req(K::IdentityDataRetain, filled(0x42)), no(), {}},
      {req(K::IdentityDataUnretain, longer(of(z))), yes(), {}},
      {req(K::IdentityDataUnretain, first(of(z), 15)), no(), {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(f.ask(row.request), row.answer) << row.request.debug();
    // Checked right after the row's answer, while the table still shows that row's effect alone.
    if (row.paths_after) {
      EXPECT_EQ(f.core.transport.path_table.size(), *row.paths_after) << row.request.debug();
    }
  }
  // What the usage rows left: X's destinations retained, Z's used (at the engine's now).
  const auto& use = f.core.transport.known_dest_use;
  // X's two paths were dropped by the blackhole rows long before IdentityDataRetain ran. Both
  // destinations are marked all the same, because they are found through the cached announces and
  // not through the path table.
  EXPECT_EQ(use.get(f.x1)->mark, 1);
  EXPECT_EQ(use.get(f.x2)->mark, 1);
  // While Z's destination was retained, marking it used was refused and left the mark in place. It
  // had to be released first, and releasing Z's identity later leaves the mark at 0 as well.
  EXPECT_EQ(use.get(f.zd)->mark, 0);
  // Three requests named D and each was refused, so none of them may have created an entry for it.
  EXPECT_FALSE(use.contains(f.d));
}

// The medium path timeout from the lowest bitrate: none gives 0.0, a bitrate under 5 counts as
// 5.
TEST(ManagementDispatch, MediumPathTimeoutFollowsTheLowestBitrate) {
  // Traced: bitrate 3 is raised to 5, giving 4000 / 5 * 2 + 6 = 1606. Bitrate 9600 is used as it
  // is and gives about 6.83. The raised value serves only the timeout; the lowest bitrate is still
  // reported as 3.
  const struct {
    std::optional<std::uint64_t> bitrate;
    PickleValue lowest;
    double timeout;
  } cases[] = {
      {std::nullopt, none(), 0.0},
      {3, PickleValue::of_int(3), 1606.0},
      {9600, PickleValue::of_int(9600), 4000.0 / 9600 * 2 + 6},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, or the interface registered by one would still be there for the
    // next.
    Fixture f;
    // Takes away the fixture's own "eth", so that the interface registered below is the one that
    // decides the answers and the first case is left without any.
    f.core.transport.interface_names.clear();
    if (c.bitrate) {
      interfaces::InterfaceRecord server;
      server.name = server.display_name = "srv";
      server.kind = "TCPServerInterface";
      server.bitrate = *c.bitrate;
      f.registry.register_interface(10, server);
    }
    EXPECT_EQ(f.ask(req(K::GetLowestInterfaceBitrate)), c.lowest);
    EXPECT_EQ(f.ask(req(K::GetMediumPathTimeout)), PickleValue::of_float(c.timeout));
  }
}

TEST(ManagementDispatch, AnswersAreProtocol3PicklesOrMessagePackWithBinKeys) {
  Fixture f;
  // Written straight into the engine, bypassing the request, so that every value in the expected
  // bytes is fixed, the source included.
  f.core.transport.blackholed_identities[h(0x01)] = BlackholeEntry{2.5, std::nullopt, h(0x02)};
  // The same request against the same core for both encodings; reading the list changes nothing,
  // so the two answers describe the same entry.
  auto ask = [&](RequestEncoding e) {
    return dispatch_request(req(K::GetBlackholedIdentities), f.core,
                            ClockOrigin{f.core.transport.clock.start}, f.live, f.registry, 0,
                            std::nullopt, e, f.known)
        .value();
  };
  const Bytes pickle = ask(RequestEncoding::Pickle);
  // Asserted before indexing: the first two bytes and the last are read without further checks.
  ASSERT_GE(pickle.size(), 3u);
  EXPECT_EQ(pickle[0], 0x80);
  EXPECT_EQ(pickle[1], 0x03);
  EXPECT_EQ(pickle.back(), 0x2e);

  // As python3-msgpack packs {b"\x01" * 16: {"reason": None, "source": b"\x02" * 16,
  // "until": 2.5}}: bin keys, entries in key order.
  const Bytes expected = unhex(
      "81c4100101010101010101010101010101010183a6726561736f6ec0a6736f75726365c41002020202020202"
      "020202020202020202a5756e74696ccb4004000000000000");
  EXPECT_EQ(ask(RequestEncoding::Msgpack), expected);

  // A request the table does not read leaves the pickle answer a single value.
  EXPECT_EQ(dispatch_request(req(K::DropAnnounceQueues), f.core,
                             ClockOrigin{f.core.transport.clock.start}, f.live, f.registry, 0,
                             std::nullopt, RequestEncoding::Pickle, f.known)
                .value(),
            (Bytes{0x80, 0x03, 0x88, 0x2e}));
}

// The writer's integers at each width boundary, and every other answer kind, read back by the
// request reader.
TEST(ManagementDispatch, PickleWriterRoundTripsThroughTheReader) {
  std::vector<PickleValue> values;
  // Each pair straddles a limit where the written form has to grow: 255 and 256, 65535 and 65536,
  // then both ends of the 32-bit range. -1 does not fit an unsigned form, and the 64-bit extremes
  // are the largest values `PickleValue` holds as a plain integer.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{255}, std::int64_t{256},
                         std::int64_t{65535}, std::int64_t{65536}, std::int64_t{-1},
                         std::int64_t{INT32_MAX}, std::int64_t{INT32_MAX} + 1,
                         std::int64_t{INT32_MIN}, std::int64_t{INT32_MIN} - 1,
                         std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min()}) {
    values.push_back(PickleValue::of_int(n));
  }
  values.push_back(PickleValue::of_float(-0.0));
  values.push_back(PickleValue::of_float(9.333333333333334));
  // 255 bytes is the most a one-byte length can state, so the next value needs the longer form.
  values.push_back(PickleValue::of_bytes(Bytes(255, 7)));
  values.push_back(PickleValue::of_bytes(Bytes(256, 8)));
  // Holds a character of two UTF-8 bytes, so a length counted in characters instead of bytes would
  // cut the text short.
  values.push_back(str("Shared Instance[rns/ä]"));
  values.push_back(PickleValue::of_list({}));
  values.push_back(PickleValue::of_list({none(), yes(), no(), PickleValue::of_list({str("x")})}));
  values.push_back(PickleValue::of_dict({{str("a"), PickleValue::of_dict({})}}));
  for (const auto& v : values) {
    auto bytes = write_pickle(v);
    // Asserted because the next line reads the value; after a failure the remaining values are
    // skipped.
    ASSERT_TRUE(bytes.ok());
    auto back = read_pickle(bytes.value());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), v);
  }
  // The reader's model has kinds that no answer uses. The writer must report an error for them
  // rather than write something else.
  PickleValue set;
  set.kind = PickleValue::Kind::Set;
  EXPECT_FALSE(write_pickle(set).ok());
}

TEST(ManagementDispatch, MessagePackConversionRefusesWhatItCannotCarry) {
  // The bytes are stored least significant first. Eight zeros and a 1 are 2 to the 64th, one more
  // than MessagePack's largest integer, and the error prints them most significant first.
  PickleValue big;
  big.kind = PickleValue::Kind::BigInt;
  big.big = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  PickleValue set;
  set.kind = PickleValue::Kind::Set;
  set.items = {PickleValue::of_int(1)};
  // Accepted as a value and refused as a key, which is why it appears both in the table and in the
  // check after it.
  PickleValue tuple;
  tuple.kind = PickleValue::Kind::Tuple;
  tuple.items = {PickleValue::of_int(1)};
  // The error names the offending value itself, not the list or dictionary around it: the set sits
  // two levels deep and is reported alone.
  const struct {
    PickleValue value;
    std::string error;
  } cases[] = {
      {big, "cannot msgpack-encode response value: BigInt(0x010000000000000000)"},
      {PickleValue::of_list({PickleValue::of_dict({{str("k"), set}})}),
       "cannot msgpack-encode response value: Set([Int(1)])"},
      {PickleValue::of_dict({{none(), yes()}}), "unsupported msgpack map key: None"},
      {PickleValue::of_dict({{PickleValue::of_float(1.5), yes()}}),
       "unsupported msgpack map key: Float(1.5)"},
      {PickleValue::of_dict({{tuple, yes()}}), "unsupported msgpack map key: Tuple([Int(1)])"},
  };
  for (const auto& c : cases) {
    auto m = to_msgpack_value(c.value);
    ASSERT_FALSE(m.ok()) << c.error;
    EXPECT_EQ(m.error(), c.error);
  }
  // Tuples become arrays; negative integers stay signed, the others unsigned.
  auto m = to_msgpack_value(PickleValue::of_list({tuple, PickleValue::of_int(-2)}));
  ASSERT_TRUE(m.ok());
  // Compares the kinds as well as the numbers: 1 has to become an unsigned value and -2 a signed
  // one, although both were the same integer kind before.
  EXPECT_EQ(m.value(), MsgpackValue::of_array({MsgpackValue::of_array({MsgpackValue::of_uint(1)}),
                                               MsgpackValue::of_int(-2)}));
  // Bool, integer, bytes and string keys are carried.
  EXPECT_TRUE(to_msgpack_value(PickleValue::of_dict({{yes(), none()},
                                                     {PickleValue::of_int(-1), none()},
                                                     {PickleValue::of_bytes({1}), none()}}))
                  .ok());
}

}  // namespace
}  // namespace bravindle::driver

namespace bravindle::driver::test {
namespace {

// The stored records as the table answer lists them; a node without storage lists none.
TEST(ManagementDispatch, DiscoveredInterfacesComeFromTheStorageDirectory) {
  Fixture f;
  TempDir dir;
  // Only the storage directory varies between calls. It is optional, and leaving it out must give
  // an empty list, not an error.
  const auto ask = [&](const std::optional<std::string>& storage) {
    auto bytes = dispatch_request(req(K::GetDiscoveredInterfaces), f.core,
                                  ClockOrigin{f.core.transport.clock.start}, f.live, f.registry, 0,
                                  storage, RequestEncoding::Pickle, f.known);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? read_pickle(bytes.value()).value() : none();
  };
  EXPECT_EQ(ask(std::nullopt), PickleValue::of_list({}));
  // Here the directory exists but nothing has been stored yet, a different path to the same empty
  // answer.
  EXPECT_EQ(ask(dir.path().string()), PickleValue::of_list({})) << "no records yet";

  DiscoveredInterface r;
  r.type = "TCPServerInterface";
  r.name = "door";
  r.transport_id = std::string(32, 'a');
  r.network_id = std::string(32, 'b');
  r.reachable_on = "192.0.2.7";
  r.port = 4242;
  // Whole seconds from the system clock. `dispatch_request` is not given this value, so the
  // comparison below relies on the table coming out the same should the clock move on a second in
  // between.
  const double now = static_cast<double>(std::time(nullptr));
  // All three times lie a minute back, recent enough for the record to count as available.
  r.received = r.discovered = r.last_heard = now - 60;
  r.discovery_hash.fill(0x5a);
  // Returns an optional error, so an empty result means the record was stored.
  ASSERT_FALSE(store_discovered_interface(dir.path(), r).has_value());
  const PickleValue listed = ask(dir.path().string());
  EXPECT_EQ(listed, build_discovered_table(std::vector<DiscoveredInterface>{r}, now))
      << "one row, heard a minute ago: available";
  // The comparison above would also hold if both sides were empty; this makes sure the stored
  // record was really listed.
  ASSERT_EQ(listed.items.size(), 1u);
}

}  // namespace
}  // namespace bravindle::driver::test
