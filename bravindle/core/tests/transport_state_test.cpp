// Engine state: bounded tables, the packet cache, the clock and the shared hash forms.

#include <gtest/gtest.h>

#include <cstring>

#include "bravindle/core/transport.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;
using fenra::crypto::test::bytes_member;
using fenra::crypto::test::load_vectors;
using fenra::crypto::test::member;

Hash32 nth_hash(std::uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i)
    h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  h[31] = 0x5A;
  return h;
}

TEST(TransportClock, CountsMillisecondsAndReadsZeroBeforeItsStart) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clock_now_ms(start, start + std::chrono::microseconds(2'999'999)), 2999u);
  EXPECT_EQ(clock_now_ms(start, start + std::chrono::seconds(7)), 7000u);
  EXPECT_EQ(clock_now_ms(start + std::chrono::seconds(1), start), 0u);
  TransportEngine e(settings());
  auto now = drive_clock(e, 1234);
  EXPECT_EQ(e.now_ms(), 1234u);
  *now = 99;
  EXPECT_EQ(e.now_ms(), 99u);
}

TEST(BoundedTable, FullTableEvictsTheLeastRecentlyWrittenButNotOnRewrite) {
  BoundedTable<int, int> t(3);
  t.insert(1, 10);
  t.insert(2, 20);
  t.insert(3, 30);
  t.insert(1, 11);  // rewrite: nothing evicted, key 1 becomes the newest
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.keys_by_age(), (std::vector<int>{2, 3, 1}));
  t.insert(4, 40);  // evicts 2, the least recently written
  EXPECT_FALSE(t.contains(2));
  EXPECT_EQ(t.keys_by_age(), (std::vector<int>{3, 1, 4}));
  EXPECT_EQ(*t.get(1), 11);
  EXPECT_TRUE(t.remove(3));
  EXPECT_FALSE(t.remove(3));
  EXPECT_EQ(t.keys_by_age(), (std::vector<int>{1, 4}));
}

// Expiry by write age walks from the oldest written entry and stops at the first one it keeps:
// a rewritten key counts as newly written, and an entry behind a kept one is not looked at.
TEST(BoundedTable, RemoveOldestWhileTakesOnlyTheOldestRun) {
  BoundedTable<int, int> t(8);
  for (int k = 1; k <= 5; ++k) t.insert(k, k * 10);
  t.insert(1, 100);  // 1 is now the newest: 2, 3, 4, 5, 1
  std::vector<int> seen;
  EXPECT_EQ(t.remove_oldest_while([&](const int& k, const int& v) {
              seen.push_back(k);
              return v < 40;
            }),
            2u);
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));  // stops at 4, never reaches 5 or 1
  EXPECT_EQ(t.keys_by_age(), (std::vector<int>{4, 5, 1}));
  t.insert(6, 60);  // the places of the survivors still hold: inserts and removals go on
  EXPECT_TRUE(t.remove(5));
  EXPECT_EQ(t.remove_oldest_while([](const int&, const int&) { return true; }), 3u);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.oldest(), nullptr);
  EXPECT_EQ(t.remove_oldest_while([](const int&, const int&) { return true; }), 0u);
}

// The hashed form keeps the ordered form's ages: the least recently written entry goes first, a
// rewrite makes a key the newest, and a copy's places are its own. Growing through many rehashes
// to its bound and churning far past it keep every place in the age order valid.
TEST(BoundedTable, HashedTableKeepsAgesThroughRehashChurnAndCopy) {
  const auto key = [](std::uint32_t n) {
    Hash16 k{};
    std::memcpy(k.data() + 3, &n, sizeof n);
    return k;
  };
  BoundedTable<Hash16, ReverseEntry, PacketHashSeeded> t(4, PacketHashSeeded{});
  for (std::uint32_t n = 1; n <= 4; ++n) t.insert(key(n), ReverseEntry{n, 0, 0});
  t.insert(key(1), ReverseEntry{10, 0, 0});  // rewrite: 1 becomes the newest
  t.insert(key(5), ReverseEntry{5, 0, 0});   // evicts 2
  EXPECT_EQ(t.keys_by_age(), (std::vector<Hash16>{key(3), key(4), key(1), key(5)}));
  EXPECT_EQ(t.get(key(1))->timestamp, 10u);
  EXPECT_FALSE(t.contains(key(2)));

  BoundedTable<Hash16, ReverseEntry, PacketHashSeeded> copy(t);
  copy.insert(key(6), ReverseEntry{6, 0, 0});  // evicts the copy's 3, not the original's
  EXPECT_TRUE(t.contains(key(3)));
  EXPECT_EQ(copy.keys_by_age(), (std::vector<Hash16>{key(4), key(1), key(5), key(6)}));

  constexpr std::uint32_t kBound = 5000;
  BoundedTable<Hash16, ReverseEntry, PacketHashSeeded> big(kBound, PacketHashSeeded{});
  const std::size_t buckets = big.entries().bucket_count();
  for (std::uint32_t n = 0; n < 4 * kBound; ++n) big.insert(key(n), ReverseEntry{n, 0, 0});
  EXPECT_GT(big.entries().bucket_count(), buckets);  // it did rehash on the way
  std::vector<Hash16> newest;
  for (std::uint32_t n = 3 * kBound; n < 4 * kBound; ++n) newest.push_back(key(n));
  EXPECT_EQ(big.keys_by_age(), newest);
  EXPECT_EQ(big.remove_if([](const Hash16&, const ReverseEntry& e) { return e.timestamp % 2 == 0; }),
            kBound / 2);
  EXPECT_EQ(*big.oldest(), key(3 * kBound + 1));
  EXPECT_EQ(big.remove_oldest_while(
                [](const Hash16&, const ReverseEntry& e) { return e.timestamp < 3 * kBound + 100; }),
            50u);
  EXPECT_EQ(big.remove_oldest_while([](const Hash16&, const ReverseEntry&) { return true; }),
            kBound / 2 - 50);
  EXPECT_TRUE(big.empty());
}

// Hash keys are ordered as their bytes, unsigned, first byte first, whatever word the bytes
// differ in; a write that evicts the entry beside its own place, and a copy, keep the ages right.
TEST(BoundedTable, HashKeysKeepByteOrderAndAgesThroughEvictionAndCopy) {
  const auto key = [](std::size_t at, std::uint8_t v) {
    Hash16 k{};
    k[at] = v;
    return k;
  };
  std::vector<Hash16> keys;
  for (const std::size_t at : {0u, 7u, 8u, 15u}) {
    for (const std::uint8_t v : {0x01, 0x7f, 0x80, 0xff}) keys.push_back(key(at, v));
  }
  keys.push_back(Hash16{});
  BoundedTable<Hash16, int> all(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) all.insert(keys[i], static_cast<int>(i));
  std::vector<Hash16> in_order;
  for (const auto& [k, entry] : all.entries()) in_order.push_back(k);
  auto sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(in_order, sorted);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(*all.get(keys[i]), static_cast<int>(i));

  // The oldest entry sits right after the new key's place.
  BoundedTable<Hash16, int> t(2);
  t.insert(key(0, 9), 9);
  t.insert(key(0, 5), 5);
  t.insert(key(0, 7), 7);
  EXPECT_FALSE(t.contains(key(0, 9)));
  EXPECT_EQ(t.keys_by_age(), (std::vector<Hash16>{key(0, 5), key(0, 7)}));
  EXPECT_EQ(*t.get(key(0, 7)), 7);

  BoundedTable<Hash16, int> copy(t);
  copy.insert(key(0, 5), 50);  // the copy's own rewrite: 7 is now its oldest
  copy.insert(key(0, 1), 1);
  EXPECT_EQ(copy.keys_by_age(), (std::vector<Hash16>{key(0, 5), key(0, 1)}));
  EXPECT_EQ(*copy.oldest(), key(0, 5));
  EXPECT_EQ(t.keys_by_age(), (std::vector<Hash16>{key(0, 5), key(0, 7)}));
  EXPECT_EQ(*t.get(key(0, 5)), 5);
  t = copy;
  t.insert(key(0, 3), 3);
  EXPECT_EQ(t.keys_by_age(), (std::vector<Hash16>{key(0, 1), key(0, 3)}));
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_TRUE(copy.contains(key(0, 5)));
}

TEST(BoundedTable, LinkTablePrefersAnUnvalidatedVictimWithinTheOldest64) {
  auto s = settings();
  StorageCaps caps;
  caps.link_entries = 100;
  TransportEngine e(s, caps);
  const auto id = [](std::uint8_t n) {
    LinkId l;
    l.bytes[0] = n;
    return l;
  };
  for (std::uint8_t i = 0; i < 100; ++i) {
    LinkEntry entry;
    entry.validated = i != 40;  // one unvalidated entry among the oldest 64
    insert_link_entry(e, id(i), entry);
  }
  insert_link_entry(e, id(200), LinkEntry{});
  EXPECT_FALSE(e.link_table.contains(id(40)));
  EXPECT_TRUE(e.link_table.contains(id(0)));

  // All of the oldest 64 validated (the unvalidated one sits beyond them): the oldest goes.
  TransportEngine f(s, caps);
  for (std::uint8_t i = 0; i < 100; ++i) {
    LinkEntry entry;
    entry.validated = i != 80;
    insert_link_entry(f, id(i), entry);
  }
  insert_link_entry(f, id(200), LinkEntry{});
  EXPECT_FALSE(f.link_table.contains(id(0)));
  EXPECT_TRUE(f.link_table.contains(id(80)));
}

TEST(PacketCache, RotatesPastHalfTheCapacityAndForgetsTheOldGeneration) {
  StorageCaps caps;
  caps.packet_cache = 100000;
  TransportEngine e(settings(), caps);
  for (std::uint32_t i = 0; i < 50000; ++i) cache_packet_hash(e, nth_hash(i));
  EXPECT_EQ(e.packet_cache.size(), 50000u);
  EXPECT_TRUE(e.packet_cache_prev.empty());
  cache_packet_hash(e, nth_hash(50000));  // the 50001st distinct recording rotates
  EXPECT_TRUE(e.packet_cache.empty());
  EXPECT_EQ(e.packet_cache_prev.size(), 50001u);
  // The census bounds each generation by half the capacity, so right after a rotation the
  // previous generation reads one above its bound.
  for (const TableSize& t : table_sizes(e)) {
    if (std::string_view(t.name) == "packet_cache_prev") {
      EXPECT_EQ(t.count, 50001u);
      EXPECT_EQ(t.bound, std::optional<std::uint64_t>(50000));
    }
  }
  EXPECT_TRUE(is_known_packet(e, nth_hash(0)));  // known from the previous generation only
  EXPECT_TRUE(e.packet_cache.empty());           // a hit there does not move it back
  for (std::uint32_t i = 50001; i < 100002; ++i) cache_packet_hash(e, nth_hash(i));
  EXPECT_FALSE(is_known_packet(e, nth_hash(0)));
  EXPECT_TRUE(is_known_packet(e, nth_hash(50001)));
  EXPECT_EQ(e.packet_cache_inserts, 100002u);
  // The dropped generation is freed a few hashes per insert, not at once, and is gone within a
  // quarter of the next generation's filling.
  EXPECT_GT(e.packet_cache_retiring.size(), 50000u - 8);
  for (std::uint32_t i = 100002; i < 112503; ++i) cache_packet_hash(e, nth_hash(i));
  EXPECT_TRUE(e.packet_cache_retiring.empty());
  EXPECT_FALSE(is_known_packet(e, nth_hash(1)));
  EXPECT_TRUE(is_known_packet(e, nth_hash(100000)));
  EXPECT_TRUE(is_known_packet(e, nth_hash(112502)));
}

TEST(PacketCache, RecordingAKnownHashStillCountsAndMarksDirty) {
  TransportEngine e(settings());
  cache_packet_hash(e, nth_hash(1));
  e.packet_cache_dirty = false;
  cache_packet_hash(e, nth_hash(1));
  EXPECT_EQ(e.packet_cache.size(), 1u);
  EXPECT_TRUE(e.packet_cache_dirty);
  EXPECT_EQ(e.packet_cache_inserts, 2u);
}

TEST(TransportState, BlobTimebaseAndPathMarks) {
  EXPECT_EQ(newest_blob_timebase({}), 0u);
  RandomBlob a{}, b{};
  a[5] = 0x01;  // 0x0100000000
  b[9] = 0xFF;
  const std::vector<RandomBlob> blobs{b, a};
  EXPECT_EQ(newest_blob_timebase(blobs), 0x0100000000ull);

  TransportEngine e(settings());
  const auto d = dest(kDest);
  mark_path_unknown(e, d);
  EXPECT_FALSE(e.path_states.contains(d));  // no path: nothing marked
  e.path_table.insert(d, PathEntry{});
  e.path_states.insert(d, 1);
  mark_path_unknown(e, d);
  EXPECT_EQ(*e.path_states.get(d), 0);
  EXPECT_TRUE(get_path_entry(e, d).has_value());
  EXPECT_FALSE(get_cached_announce(e, d).has_value());
}

// Hashes recomputed with hashlib from the hashable part written out by hand: Header1 and
// Header2 forms of one packet, whatever their hops and transport id, share one hash.
TEST(TransportState, BoundedHistoryKeepsTheNewestItems) {
  const auto blob = [](std::uint8_t n) {
    RandomBlob b{};
    b[0] = n;
    return b;
  };
  const std::vector<RandomBlob> five = {blob(1), blob(2), blob(3), blob(4), blob(5)};
  struct Case {
    std::size_t old_items, maximum;
    std::vector<RandomBlob> expected;
  };
  for (const Case& c : {Case{5, 1, {blob(9)}},
                        Case{5, 3, {blob(4), blob(5), blob(9)}},
                        Case{5, 0, {}},
                        Case{2, 4, {blob(1), blob(2), blob(9)}},
                        Case{0, 2, {blob(9)}}}) {
    const std::vector<RandomBlob> old(five.begin(), five.begin() + c.old_items);
    EXPECT_EQ(push_bounded(old, blob(9), c.maximum), c.expected) << c.old_items << "/" << c.maximum;
  }
}

TEST(TransportState, PacketHashCoversTheHashablePartOnly) {
  const auto rows = member(load_vectors("transport.json"), "packet_hashes").as_array();
  for (const auto& r : rows) {
    EXPECT_EQ(hex(full_packet_hash(bytes_member(r, "frame"))), hex(bytes_member(r, "packet_hash")));
  }
  EXPECT_EQ(hex(bytes_member(rows[0], "packet_hash")), hex(bytes_member(rows[1], "packet_hash")));
  EXPECT_EQ(interface_label(InterfaceNames{}, InterfaceId{7}), "iface:7");
}

}  // namespace
}  // namespace bravindle

namespace bravindle {
namespace {

TEST(SingleLineText, RemovesLineBreaksAndTrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\r\nb", "ab"},
      {"a \r\n b", "a  b"},
      {" \r\n\t \n", ""},
      {"\t x\ty \t", "x\ty"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},  // ideographic and no-break spaces
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(single_line_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace bravindle
