// The transport views of management requests: listings, removals and blackholing.

#include <gtest/gtest.h>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "bravindle/core/transport_dispatch.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

// Fills the whole hash with one byte, so byte-wise key order follows n: d_of(3) sorts before
// d_of(9), and d_of(9) before d_of(200). Expected listings can then be written as plain number
// sequences.
DestinationHash d_of(std::uint8_t n) {
  DestinationHash d;
  d.bytes.fill(n);
  return d;
}

// Builds a path entry with just the fields the listing and removal views are checked on. Leaving
// out next gives a path without a next hop, which drop_all_via cannot match by any transport id.
PathEntry path(InterfaceId iface, std::uint8_t hops, std::uint64_t expires,
               std::optional<Hash16> next = std::nullopt) {
  PathEntry p;
  p.interface = iface;
  p.hops = hops;
  p.expires = expires;
  p.next_hop = next;
  return p;
}

// The learning time is not set anywhere here: it is worked back from the expiry and the lifetime
// that the interface's mode grants. The hop filter is an inclusive upper bound.
TEST(TransportManagement, PathRowsAndTheirFilter) {
  TransportEngine e(settings(true));
  e.interface_modes[3] = InterfaceMode::AccessPoint;
  e.interface_modes[4] = InterfaceMode::Roaming;
  PathEntry ap = path(3, 0, 90'000'000);
  RandomBlob b{};
  // Byte 9 carries the low end of the emission time, so a lone 7 there must read back as emission
  // 7.
  b[9] = 7;
  ap.random_blobs = {b};
  e.path_table.insert(d_of(1), ap);
  e.path_table.insert(d_of(2), path(4, 1, 1000));
  e.path_table.insert(d_of(3), path(1, 2, 5000));
  const auto rows = path_table_rows(e);
  ASSERT_EQ(rows.size(), 3u);
  // The access point lifetime is 86,400,000 ms, so 90,000,000 - 86,400,000 leaves 3,600,000.
  EXPECT_EQ(rows[0].learned_at, 3'600'000u);
  EXPECT_EQ(rows[0].newest_emission, 7u);
  // An expiry of 1000 is smaller than the roaming lifetime; the result stops at 0 instead of
  // wrapping round as an unsigned subtraction would. With no random blobs stored, the newest
  // emission is 0 as well.
  EXPECT_EQ(rows[1].learned_at, 0u);
  EXPECT_EQ(rows[1].newest_emission, 0u);
  // A limit of 1 keeps the paths at 0 and 1 hops and leaves out the one at 2. The limit is signed,
  // and -1 excludes even the 0-hop path.
  EXPECT_EQ(path_table_rows(e, 1).size(), 2u);
  EXPECT_TRUE(path_table_rows(e, -1).empty());
}

// Paths 1 to 3 share one next hop, 4 has none and 5 goes through another id, so the bulk removal
// must count exactly three and leave 4 alone. Repeating either removal finds nothing, which is
// reported as an empty result or a count of 0.
TEST(TransportManagement, DropPathAndDropAllVia) {
  TransportEngine e(settings(true));
  const Hash16 via = h16(kOtherId);
  for (std::uint8_t n = 1; n <= 3; ++n) e.path_table.insert(d_of(n), path(1, 3, 9, via));
  e.path_table.insert(d_of(4), path(1, 1, 9));
  e.path_table.insert(d_of(5), path(1, 3, 9, h16(kOwnId)));
  EXPECT_TRUE(drop_path(e, d_of(5)).has_value());
  EXPECT_FALSE(drop_path(e, d_of(5)).has_value());
  EXPECT_EQ(drop_all_via(e, via), 3u);
  EXPECT_EQ(e.path_table.keys_by_age(), std::vector<DestinationHash>{d_of(4)});
  EXPECT_EQ(drop_all_via(e, via), 0u);
  // A management hash must supply at least the 16 bytes of a Hash16: 10 bytes are refused, while
  // 20 are cut down to 16.
  const std::vector<std::uint8_t> ten(10, 0xF0), twenty(20, 0xF0);
  EXPECT_FALSE(management_hash_parameter(ten).has_value());
  Hash16 cut;
  cut.fill(0xF0);
  EXPECT_EQ(management_hash_parameter(twenty), cut);
}

TEST(TransportManagement, BlackholingRemovesThePathsOfTheIdentity) {
  const Identity x = identity_of(0x71);
  TransportEngine e(settings(true));
  for (const char* aspect : {"one", "two"}) {
    auto d = Destination::create(x, Direction::In, DestinationType::Single, "fenra",
                                 std::vector<std::string>{aspect})
                 .value();
    // Feeding a real announce fills both the path table and the announce cache. The cache is what
    // ties a destination hash to its identity, and blackholing relies on that tie to find the
    // paths.
    auto built =
        build_announce(d, scripted(std::vector<std::uint8_t>(16, 1)), 0, 1800000000, std::nullopt)
            .value();
    std::vector<std::uint8_t> frame(MTU);
    // pack_packet writes into the buffer and returns the length used, so the buffer starts at full
    // MTU size and is shrunk afterwards.
    frame.resize(pack_packet(built, frame).value());
    ASSERT_TRUE(feed(e, 1, frame).ok());
    EXPECT_EQ(announced_identity_hash(e, d.hash), x.hash());
  }
  e.path_table.insert(d_of(9), path(1, 1, 9));  // no cached announce: identity unknown
  e.announce_cache.insert(d_of(8), {0x01, 0x02});
  e.path_table.insert(d_of(8), path(1, 1, 9));  // unparsable cached announce
  TraceLog log;
  EXPECT_TRUE(blackhole_identity(e, x.hash(), 1800000000.25, "spam"));
  // Four paths stood before the call. The two announced by x go, and the two whose identity cannot
  // be established stay.
  EXPECT_EQ(e.path_table.size(), 2u);
  // This message comes once per removed path, the summary below once per call with the total.
  EXPECT_EQ(log.count({"Removed path table entry associated with blackholed identity"}), 2u);
  EXPECT_EQ(log.count({"INFO bravindle_core::transport: Removed destinations associated with "
                       "blackholed identities from path table count=2"}),
            1u)
      << log.dump();
  EXPECT_EQ(e.blackholed_identities.at(x.hash()).source, h16(kOwnId));
  EXPECT_EQ(e.blackholed_identities.at(x.hash()).reason, "spam");
  EXPECT_EQ(e.blackholed_identities.at(x.hash()).until, 1800000000.25);  // kept as given
  // False means the identity was already listed; likewise, lifting the blackhole reports true only
  // while there is an entry to remove.
  EXPECT_FALSE(blackhole_identity(e, x.hash(), std::nullopt, std::nullopt));
  EXPECT_TRUE(unblackhole_identity(e, x.hash()));
  EXPECT_FALSE(unblackhole_identity(e, x.hash()));
  EXPECT_EQ(e.path_table.size(), 2u);  // not restored
}

// The table snapshots an operator lists: each in key order (the hashed reverse table sorted),
// with the entries as stored; a cached packet that is no announce parses to nothing.
TEST(TransportManagement, TableSnapshotsInKeyOrder) {
  TransportEngine e(settings(true));
  // The keys go in unsorted, so a listing in insertion order would fail. 200 also has its top bit
  // set, so comparing bytes as signed values would wrongly put it first.
  for (std::uint8_t k : {9, 3, 200, 1}) {
    Hash16 key;
    key.fill(k);
    // The outbound interface is always key + 1, which lets the loop below check that sorting kept
    // each entry with its own key.
    e.reverse_table.insert(key, ReverseEntry{k, k, InterfaceId{k} + 1});
    LinkId link;
    link.bytes.fill(k);
    LinkEntry entry;
    entry.hops = k;
    e.link_table.insert(link, entry);
    e.announce_rate_table.insert(d_of(k), AnnounceRate{k, 0, k});
    e.announce_cache.insert(d_of(k), {k});
    // Shifting these keys by one gives 2, 4, 10 and 201, so this listing cannot be mistaken for
    // that of the announce cache.
    e.announce_table.insert(d_of(k + 1), AnnounceEntry{});
  }
  const auto reverse = reverse_table_rows(e);
  ASSERT_EQ(reverse.size(), 4u);
  std::vector<std::uint8_t> order;
  for (const auto& [key, entry] : reverse) {
    order.push_back(key[0]);
    EXPECT_EQ(entry.outbound_interface, key[0] + 1u);
  }
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 3, 9, 200}));
  order.clear();
  for (const auto& [id, entry] : link_table_rows(e)) order.push_back(entry.hops);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 3, 9, 200}));
  order.clear();
  for (const auto& [d, rate] : rate_table_rows(e)) order.push_back(rate.rate_violations);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 3, 9, 200}));
  EXPECT_EQ(announce_cache_hashes(e), (std::vector{d_of(1), d_of(3), d_of(9), d_of(200)}));
  EXPECT_EQ(announce_table_hashes(e), (std::vector{d_of(2), d_of(4), d_of(10), d_of(201)}));
  EXPECT_FALSE(cached_announce(e, d_of(3)).has_value()) << "one byte is no packet";
  // Key 4 does exist in the announce table (3 + 1), so this also shows that the lookup goes by the
  // cache alone.
  EXPECT_FALSE(cached_announce(e, d_of(4)).has_value()) << "not cached";
}

// The views on an engine filled by traffic: C learns three destinations through the transport
// engine T from A's announces (two of identity X, one of Y), lists them with the times and hops
// it learned them at, blackholes X, and drops what is left by T's transport id.
TEST(TransportManagement, ViewsOnAnEngineFilledByAnnounces) {
  const std::string t_id = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  TransportEngine a = engine_named("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false);
  TransportEngine t = engine_named(t_id, true);
  TransportEngine c = engine_named("cccccccccccccccccccccccccccccccc", false);
  t.interface_names = {{1, "to-a"}, {2, "to-c"}};
  c.interface_modes[1] = InterfaceMode::AccessPoint;
  // T and C run on separate clocks, 0 and 40,000 ms, so the learning times checked below can only
  // match if C used its own clock.
  auto t_now = drive_clock(t, 0);
  auto c_now = drive_clock(c, 40'000);
  Air air;
  // Each wire takes its own interface number, the engine at the far end, the interface the frame
  // arrives on there, and the shared queue.
  Wire a1(1, &t, 1, &air), t1(1, &a, 1, &air), t2(2, &c, 1, &air), c1(1, &t, 2, &air);
  std::map<TransportEngine*, std::vector<DispatchInterface*>> wires{
      {&a, {&a1}}, {&t, {&t1, &t2}}, {&c, {&c1}}};

  const Identity x = identity_of(0x71), y = identity_of(0x72);
  constexpr std::uint64_t kEmitted = 1800000000;
  std::vector<DestinationHash> of_x, of_y;
  for (const auto& [who, aspect] : {std::pair{&x, "one"}, {&x, "two"}, {&y, "three"}}) {
    auto d = Destination::create(*who, Direction::In, DestinationType::Single, "fenra",
                                 std::vector<std::string>{aspect})
                 .value();
    auto built =
        build_announce(d, scripted(std::vector<std::uint8_t>(16, 1)), 0, kEmitted, std::nullopt)
            .value();
    std::vector<std::uint8_t> f(MTU);
    f.resize(pack_packet(built, f).value());
    a.local_destinations.insert(d.hash.bytes);
    (who == &x ? of_x : of_y).push_back(d.hash);
    broadcast_packet(a, f);
  }
  run_air(wires, air);
  // T holds each announce until its own retransmit time. Moving the clock to the latest of them
  // makes all three due for the single emit_announce call; without this step some could still be
  // waiting and C would list fewer than three rows.
  for (const auto& [d, entry] : t.announce_table.entries()) {
    *t_now = std::max(*t_now, *entry.second.retransmit_timeout);
  }
  emit_announce(t, *t_now);
  run_air(wires, air);

  const auto rows = path_table_rows(c);
  ASSERT_EQ(rows.size(), 3u);
  for (const PathRow& row : rows) {
    // One hop is counted on arrival at T and one on arrival at C.
    EXPECT_EQ(row.hops, 2u);
    EXPECT_EQ(row.next_hop, h16(t_id));
    EXPECT_EQ(row.interface, 1u);
    EXPECT_EQ(row.newest_emission, kEmitted);
    EXPECT_EQ(row.learned_at, *c_now);  // the access point's lifetime taken off its expiry
    // 40,000 + 86,400,000 gives 86,440,000; taking the same lifetime off again yields the learning
    // time above.
    EXPECT_EQ(row.expires, *c_now + 86'400'000u);
  }
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const PathRow& l, const PathRow& r) {
    return l.destination.bytes < r.destination.bytes;
  }));
  EXPECT_TRUE(path_table_rows(c, 1).empty());
  EXPECT_EQ(path_table_rows(c, 2).size(), 3u);

  for (const auto& d : of_x) EXPECT_EQ(announced_identity_hash(c, d), x.hash());
  // C's table shrinks from three paths to one here, as both destinations of x go, and the removal
  // by T's id then empties it.
  EXPECT_TRUE(blackhole_identity(c, x.hash(), std::nullopt, std::nullopt));
  EXPECT_EQ(c.path_table.size(), 1u);
  EXPECT_TRUE(c.path_table.contains(of_y[0]));
  EXPECT_EQ(drop_all_via(c, h16(t_id)), 1u);
  EXPECT_EQ(c.path_table.size(), 0u);
  // A's own destinations have no next hop: dropping by any transport id leaves T's direct paths.
  EXPECT_EQ(t.path_table.size(), 3u);
  EXPECT_EQ(drop_all_via(t, h16(t_id)), 0u);
}

}  // namespace
}  // namespace bravindle
