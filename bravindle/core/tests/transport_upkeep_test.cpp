// The engine's storage bounds and census, and the timed upkeep of its tables.

#include <gtest/gtest.h>

#include "bravindle/core/transport.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

DestinationHash nth_dest(std::uint8_t n) {
  DestinationHash d;
  d.bytes[0] = n;
  return d;
}

PathEntry path_until(std::uint64_t expires, InterfaceId iface = 1) {
  PathEntry p;
  p.expires = expires;
  p.interface = iface;
  p.hops = 2;
  return p;
}

std::vector<std::pair<std::string, std::uint64_t>> bounds_of(const TransportStorage& s) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& row : table_sizes(s)) {
    EXPECT_TRUE(row.bound.has_value()) << row.name;
    out.emplace_back(row.name, row.bound.value_or(0));
  }
  return out;
}

template <class T>
std::vector<T> events_of(const TransportEngine& e) {
  std::vector<T> out;
  for (const auto& ev : e.event_queue) {
    if (const auto* x = std::get_if<T>(&ev)) out.push_back(*x);
  }
  return out;
}

TEST(TransportCensus, DefaultBoundsInCensusOrderWithEmptyTables) {
  const TransportStorage s = build_transport_storage(choose_storage_caps({}));
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"packet_cache", 500000},
      {"packet_cache_prev", 500000},
      {"path_table", 32768},
      {"path_states", 32768},
      {"reverse_table", 200000},
      {"link_table", 8192},
      {"announce_table", 16384},
      {"announce_cache", 50000},
      {"announce_rate_table", 50000},
      {"receipts", 1024},
      {"culled_receipts", 1024},
      {"path_requests", 32768},
      {"path_request_tags", 32000},
      {"path_request_tag_set", 32000},
      {"known_identities", 50000},
      {"known_dozizozs", 50000},
      {"local_client_dest_map", 4096},
      {"local_client_known_dests", 4096},
      {"discovery_path_requests", 32768},
      {"dest_dozizoz_keys", 4096},
      {"known_dest_use", 50000},
  };
  EXPECT_EQ(bounds_of(s), expected);
  for (const auto& row : table_sizes(s)) EXPECT_EQ(row.count, 0u) << row.name;
}

TEST(TransportCensus, ProfileAndCapKeysChooseTheBounds) {
  StorageCapKeys keys;
  keys.storage_profile = "compact";
  keys.path_table_cap = 100;
  const auto compact = bounds_of(build_transport_storage(choose_storage_caps(keys)));
  const std::map<std::string, std::uint64_t> got(compact.begin(), compact.end());
  EXPECT_EQ(got.at("path_table"), 100u);
  EXPECT_EQ(got.at("path_states"), 100u);
  EXPECT_EQ(got.at("path_requests"), 100u);
  EXPECT_EQ(got.at("discovery_path_requests"), 100u);
  EXPECT_EQ(got.at("reverse_table"), 16384u);
  EXPECT_EQ(got.at("packet_cache"), 5000u);
  EXPECT_EQ(got.at("known_identities"), 1000u);

  // Only the exact word selects the compact preset.
  keys = {};
  keys.storage_profile = "Compact";
  EXPECT_EQ(choose_storage_caps(keys).packet_cache, 1000000u);

  // A cap of 0 still leaves room for the newest entry.
  keys = {};
  keys.link_table_cap = 0;
  TransportEngine e(settings(), choose_storage_caps(keys));
  EXPECT_EQ(e.link_table.max_entries(), 1u);
  LinkId a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  insert_link_entry(e, a, LinkEntry{});
  insert_link_entry(e, b, LinkEntry{});
  EXPECT_FALSE(e.link_table.contains(a));
  EXPECT_TRUE(e.link_table.contains(b));
}

TEST(TransportCensus, CountsFollowTheTablesAndTheLivePacketCache) {
  StorageCaps caps;
  caps.packet_cache = 10;
  TransportEngine e(settings(), caps);
  for (std::uint8_t i = 0; i < 6; ++i) {
    Hash32 h{};
    h[0] = i;
    cache_packet_hash(e, h);  // the sixth rotates: 6 > 10 / 2
  }
  e.path_table.insert(nth_dest(1), path_until(10));
  e.known_dest_use.insert(nth_dest(1), KnownDestUse{5, 1});
  std::map<std::string, std::uint64_t> count;
  for (const auto& row : table_sizes(e)) count[row.name] = row.count;
  EXPECT_EQ(count.at("packet_cache"), 0u);
  EXPECT_EQ(count.at("packet_cache_prev"), 6u);
  EXPECT_EQ(count.at("path_table"), 1u);
  EXPECT_EQ(count.at("known_dest_use"), 1u);
}

TEST(TransportCensus, AFullReceiptTableCullsItsOldestForReporting) {
  StorageCaps caps;
  caps.receipts = 2;
  TransportEngine e(settings(), caps);
  const auto receipt = [](std::uint8_t n) {
    Receipt r;
    r.packet_hash[0] = n;
    r.timeout_ms = 1'000'000;
    return r;
  };
  const auto key = [&](std::uint8_t n) { return truncated_hash(receipt(n).packet_hash); };
  for (std::uint8_t n = 1; n <= 4; ++n) add_receipt(e, key(n), receipt(n));
  EXPECT_EQ(e.receipts.size(), 2u);
  ASSERT_EQ(e.culled_receipts.size(), 2u);
  EXPECT_EQ(e.culled_receipts.front().packet_hash[0], 1);
  add_receipt(e, key(3), receipt(3));  // rewriting a present key culls nothing
  EXPECT_EQ(e.culled_receipts.size(), 2u);
  add_receipt(e, key(5), receipt(5));  // the culled ring keeps its bound: 1 falls off
  ASSERT_EQ(e.culled_receipts.size(), 2u);
  EXPECT_EQ(e.culled_receipts.front().packet_hash[0], 2);
  EXPECT_EQ(e.culled_receipts.back().packet_hash[0], 4);
}

class Maintenance : public ::testing::Test {
 protected:
  TransportEngine e{settings()};
  std::shared_ptr<std::uint64_t> now = drive_clock(e, 1'000'000);
  void pass_at(std::uint64_t t) {
    *now = t;
    e.event_queue.clear();
    transport_maintenance(e);
  }
};

TEST_F(Maintenance, ExpiredPathsGoWithTheirStatesAndCachedAnnounces) {
  const std::uint64_t t = *now;
  e.path_table.insert(nth_dest(3), path_until(t));
  e.path_table.insert(nth_dest(1), path_until(t - 1));
  e.path_table.insert(nth_dest(2), path_until(t - 5));
  for (std::uint8_t n = 1; n <= 3; ++n) {
    e.path_states.insert(nth_dest(n), 1);
    e.announce_cache.insert(nth_dest(n), {n});
  }
  // Kept without a path: an own destination, a local client's, and a used one.
  for (std::uint8_t n = 7; n <= 9; ++n) e.announce_cache.insert(nth_dest(n), {n});
  e.local_destinations.insert(nth_dest(7).bytes);
  e.local_client_known_dests.insert(nth_dest(8), t);
  e.known_dest_use.insert(nth_dest(9), KnownDestUse{t, 1});
  e.announce_cache.insert(nth_dest(10), {10});
  e.known_dest_use.insert(nth_dest(10), KnownDestUse{t, 0});

  pass_at(t);
  const auto lost = events_of<PathLost>(e);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].destination_hash, nth_dest(1));
  EXPECT_EQ(lost[1].destination_hash, nth_dest(2));
  EXPECT_TRUE(e.path_table.contains(nth_dest(3)));  // expires == now survives
  EXPECT_TRUE(e.path_states.contains(nth_dest(3)));
  EXPECT_FALSE(e.path_states.contains(nth_dest(1)));
  EXPECT_FALSE(e.announce_cache.contains(nth_dest(1)));
  EXPECT_TRUE(e.announce_cache.contains(nth_dest(3)));
  for (std::uint8_t n = 7; n <= 9; ++n) EXPECT_TRUE(e.announce_cache.contains(nth_dest(n)));
  EXPECT_FALSE(e.announce_cache.contains(nth_dest(10)));

  pass_at(t + 1);
  ASSERT_EQ(events_of<PathLost>(e).size(), 1u);
  EXPECT_EQ(events_of<PathLost>(e)[0].destination_hash, nth_dest(3));
  EXPECT_TRUE(e.path_table.empty());
}

TEST_F(Maintenance, ExpiryBoundariesOfTheTimedTables) {
  const std::uint64_t t = *now;
  struct Case {
    const char* what;
    std::uint64_t age_kept;  // an entry this old survives the pass
    std::function<void(std::uint64_t made)> add;
    std::function<bool()> present;
  };
  const std::vector<Case> cases = {
      {"reverse_table", 480'000,
       [&](std::uint64_t made) { e.reverse_table.insert(Hash16{1}, ReverseEntry{made, 1, 2}); },
       [&] { return e.reverse_table.contains(Hash16{1}); }},
      {"path_requests", 19'999, [&](std::uint64_t made) { e.path_requests.insert(nth_dest(1), made); },
       [&] { return e.path_requests.contains(nth_dest(1)); }},
      {"local_client_known_dests", 21'599'999,
       [&](std::uint64_t made) { e.local_client_known_dests.insert(nth_dest(1), made); },
       [&] { return e.local_client_known_dests.contains(nth_dest(1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *now = t + 30'000'000;
    c.add(*now - c.age_kept);
    pass_at(*now);
    EXPECT_TRUE(c.present());
    pass_at(*now + 1);
    EXPECT_FALSE(c.present());
  }

  // Discovery requests end at their deadline; local clients' requests likewise.
  *now = t;
  e.discovery_path_requests.insert(nth_dest(4), PendingPathRequest{1, t + 10});
  e.pending_local_path_requests[nth_dest(5)] = PendingPathRequest{1, t + 10};
  pass_at(t + 9);
  EXPECT_TRUE(e.discovery_path_requests.contains(nth_dest(4)));
  EXPECT_TRUE(e.pending_local_path_requests.contains(nth_dest(5)));
  pass_at(t + 10);
  EXPECT_FALSE(e.discovery_path_requests.contains(nth_dest(4)));
  EXPECT_FALSE(e.pending_local_path_requests.contains(nth_dest(5)));
}

TEST_F(Maintenance, KnownDozizozsAgeOutWithTheirStoredCopies) {
  std::vector<DestinationHash> deleted;
  e.forget_stored_dozizoz = [&](const DestinationHash& d) { deleted.push_back(d); };
  const std::uint64_t month = 2'592'000'000;
  *now = month + 100;
  e.known_dozizozs.insert(nth_dest(1), KnownDozizoz{{}, 100});  // exactly 30 days old
  e.known_dozizozs.insert(nth_dest(2), KnownDozizoz{{}, 101});
  pass_at(*now);
  EXPECT_EQ(deleted, std::vector<DestinationHash>{nth_dest(1)});
  EXPECT_TRUE(e.known_dozizozs.contains(nth_dest(2)));
}

TEST_F(Maintenance, ReceiptsAreReportedCulledFirstThenTimedOut) {
  const std::uint64_t s = *now;
  const auto receipt = [&](std::uint8_t n, bool concluded) {
    Receipt r;
    r.packet_hash[0] = n;
    r.sent_at = s;
    r.timeout_ms = 5'000;
    r.concluded = concluded;
    return r;
  };
  e.receipts.insert(Hash16{1}, receipt(1, false));
  e.receipts.insert(Hash16{2}, receipt(2, true));
  e.culled_receipts.push_back(receipt(9, false));
  e.culled_receipts.push_back(receipt(8, false));

  pass_at(s + 5'000);
  auto failed = events_of<DeliveryFailed>(e);
  ASSERT_EQ(failed.size(), 2u);  // the culled ones, in queue order
  EXPECT_EQ(failed[0].packet_hash[0], 9);
  EXPECT_EQ(failed[1].packet_hash[0], 8);
  EXPECT_TRUE(e.culled_receipts.empty());
  EXPECT_EQ(e.receipts.size(), 2u);

  pass_at(s + 5'001);
  failed = events_of<DeliveryFailed>(e);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].packet_hash[0], 1);
  EXPECT_TRUE(e.receipts.contains(Hash16{2}));

  pass_at(s + 35'000);
  EXPECT_TRUE(e.receipts.contains(Hash16{2}));
  pass_at(s + 35'001);  // the concluded one goes silently
  EXPECT_TRUE(e.receipts.empty());
  EXPECT_TRUE(events_of<DeliveryFailed>(e).empty());
}

TEST_F(Maintenance, BurstsEndWithoutTrafficUnlessIngressControlIsOff) {
  const std::uint64_t t = *now;
  for (const InterfaceId id : {InterfaceId{1}, InterfaceId{2}, InterfaceId{3}}) {
    BurstState b;
    b.created_at = 0;
    b.path_request_active = true;
    b.path_request_activated_at = t - 20'000;
    e.burst_states[id] = b;
  }
  e.ingress_control[1] = false;
  e.ingress_control[2] = true;  // 3 has no entry: on
  pass_at(t);
  EXPECT_TRUE(e.burst_states.at(1).path_request_active);
  EXPECT_FALSE(e.burst_states.at(2).path_request_active);
  EXPECT_FALSE(e.burst_states.at(3).path_request_active);
}

TEST_F(Maintenance, APassWithNothingDueChangesNothing) {
  const std::uint64_t t = *now;
  e.path_table.insert(nth_dest(1), path_until(t + 1000));
  e.reverse_table.insert(Hash16{1}, ReverseEntry{t, 1, 2});
  e.last_path_table_dump_ms = t;
  pass_at(t);
  EXPECT_TRUE(e.event_queue.empty());
  EXPECT_TRUE(e.action_queue.empty());
  EXPECT_EQ(e.path_table.size(), 1u);
  EXPECT_EQ(e.reverse_table.size(), 1u);
}

TEST(PathTableDump, CadenceOrderAndWrittenValues) {
  auto s = settings();
  s.path_entries_dump = true;
  TransportEngine e(s);
  auto now = drive_clock(e, 0);
  e.interface_names[1] = "eth0";
  PathEntry a = path_until(300'000 - 5'000, 1);  // expired 5 s before the dump
  PathEntry b = path_until(400'000, 7);
  Hash16 next{};
  for (std::uint8_t i = 0; i < 16; ++i) next[i] = i;
  b.next_hop = next;
  e.path_table.insert(nth_dest(2), b);
  e.path_table.insert(nth_dest(1), a);
  ++e.drops_total;

  TraceLog log;
  // The report's lines, in order, taken out of the log.
  const auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.find("event=PATH_TABLE") != std::string::npos ||
          line.find("event=PKT_DROP_SUMMARY") != std::string::npos) {
        out.push_back(line);
      }
    }
    log.clear();
    return out;
  };

  *now = 9'999;
  dump_path_table(e, *now);
  EXPECT_TRUE(keys().empty());
  *now = 10'000;
  dump_path_table(e, *now);  // the table dump and the summary, not yet the entries
  auto lines = keys();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("event=PATH_TABLE size=2"), std::string::npos);
  EXPECT_NE(lines[1].find("event=PKT_DROP_SUMMARY"), std::string::npos);
  EXPECT_NE(lines[1].find("no_such_interface=0 total=1"), std::string::npos);

  *now = 300'000;
  dump_path_table(e, *now);
  lines = keys();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("size=2"), std::string::npos);
  EXPECT_NE(lines[1].find("event=PATH_TABLE_ENTRY dst=01000000000000000000000000000000 hops=2 "
                          "iface=eth0 next_hop=None expires_in_ms=0"),
            std::string::npos);
  EXPECT_NE(lines[2].find("dst=02000000000000000000000000000000 hops=2 iface=iface:7 "
                          "next_hop=000102030405060708090a0b0c0d0e0f expires_in_ms=100000"),
            std::string::npos);
  EXPECT_NE(lines[3].find("PKT_DROP_SUMMARY"), std::string::npos);

  *now = 310'000;  // the entries wait another five minutes
  dump_path_table(e, *now);
  EXPECT_EQ(keys().size(), 2u);
}

}  // namespace
}  // namespace bravindle
