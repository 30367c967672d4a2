// The engine's storage bounds and census, and the timed upkeep of its tables.

#include <gtest/gtest.h>

#include "bravindle/core/transport.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

// Checks how the engine's tables are bounded and counted, and how timed upkeep empties them. Tests
// put entries straight into an engine's tables, set the clock through the pointer from
// drive_clock, run an upkeep function, and read the result from the tables, the event and action
// queues or the trace log. Many expiry checks run at the last moment an entry survives and again
// one millisecond later. The queues keep filling across calls, so a test clears them before a step
// it wants to judge by itself. Census tests compare table_sizes with the caps given to the
// storage.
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

// A row without a bound fails here but is still listed as 0, so the later comparison shows the
// whole table. Rows keep census order, which the default test relies on.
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
  // The order is part of the check, since both sides are vectors. Each packet cache generation is
  // bounded by half the default capacity of 1,000,000, hence 500,000 twice.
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
  // One cap reaches four tables: path_states, path_requests and discovery_path_requests take the
  // path table's bound too, while the other tables checked here keep the compact preset's.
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
  // The rotated generation holds 6 against a bound of 5, because the sixth hash goes in before the
  // rotation is decided.
  EXPECT_EQ(count.at("packet_cache_prev"), 6u);
  EXPECT_EQ(count.at("path_table"), 1u);
  EXPECT_EQ(count.at("known_dest_use"), 1u);
}

// Adding 1 to 4 with room for two moves 1 and 2 to the culled list. Rewriting 3 makes it newer
// than 4, so adding 5 culls 4, and the list, also held to two, goes from 1, 2 to 2, 4.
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

// Gives each test an engine whose clock starts at 1,000,000 ms. e must stay declared before now:
// members are initialised in that order and drive_clock takes the engine.
class Maintenance : public ::testing::Test {
 protected:
  TransportEngine e{settings()};
  std::shared_ptr<std::uint64_t> now = drive_clock(e, 1'000'000);
  // Events are cleared before the pass, so what a test then finds came from that pass;
  // action_queue is left as it was.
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
  // Destination 10 has a use record like 9, but with a second value of 0 where 9 has 1, and that
  // does not protect its cached announce.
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
  // age_kept is the greatest age that survives, and each case is tried at that age and at one
  // millisecond more. A reverse entry lives through exactly 480,000 ms, whereas path requests end
  // on reaching 20,000 and client destinations on reaching 21,600,000.
  struct Case {
    const char* what;
    std::uint64_t age_kept;  // an entry this old survives the pass
    std::function<void(std::uint64_t made)> add;
    std::function<bool()> present;
  };
  const std::vector<Case> cases = {
      {"reverse_table", 480'000,
       [&](std::uint64_t made) {
         e.reverse_table.insert(Hash16{1}, ReverseEntry{made, 1, 2});
       },
       [&] { return e.reverse_table.contains(Hash16{1}); }},
      {"path_requests", 19'999,
       [&](std::uint64_t made) { e.path_requests.insert(nth_dest(1), made); },
       [&] { return e.path_requests.contains(nth_dest(1)); }},
      {"local_client_known_dests", 21'599'999,
       [&](std::uint64_t made) { e.local_client_known_dests.insert(nth_dest(1), made); },
       [&] { return e.local_client_known_dests.contains(nth_dest(1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *now = t + 30'000'000;
    // The clock was moved 30,000,000 ms on first, because from 1,000,000 an age of 21,599,999
    // would wrap the unsigned subtraction.
    c.add(*now - c.age_kept);
    pass_at(*now);
    EXPECT_TRUE(c.present());
    pass_at(*now + 1);
    EXPECT_FALSE(c.present());
  }

  // Discovery requests end at their deadline; local clients' requests likewise.
  *now = t;
  // Unlike a path, a request is over once the clock reaches its deadline: present at t + 9, gone
  // at t + 10.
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
  // 30 days of 86,400,000 ms. At month + 100 the entry from 100 has just reached that age and
  // goes; the one from 101 is one millisecond short and stays.
  const std::uint64_t month = 2'592'000'000;
  *now = month + 100;
  e.known_dozizozs.insert(nth_dest(1), KnownDozizoz{{}, 100});  // exactly 30 days old
  e.known_dozizozs.insert(nth_dest(2), KnownDozizoz{{}, 101});
  pass_at(*now);
  EXPECT_EQ(deleted, std::vector<DestinationHash>{nth_dest(1)});
  EXPECT_TRUE(e.known_dozizozs.contains(nth_dest(2)));
}

// Culled receipts fail at the next pass whatever their timeout says; those still in the table wait
// until more than timeout_ms has gone by. A concluded receipt yields no event and stays another
// 30,000 ms beyond its 5,000.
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
  // The three bursts are identical and old enough to end, so ingress_control alone explains the
  // difference.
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

// A busy relay's reverse table: entries written over time expire oldest first, each at its own
// lifetime's end, whatever their keys' order.
TEST_F(Maintenance, ReverseEntriesExpireInTheOrderTheyWereWritten) {
  const std::uint64_t t = *now;
  // Six entries are written a second apart with keys 200, 170, 140, 110, 80 and 50, so age order
  // and key order are opposite.
  for (std::uint8_t i = 0; i < 6; ++i) {
    *now = t + i * 1000;
    Hash16 key{};
    key[0] = static_cast<std::uint8_t>(200 - i * 30);  // keys run against the write order
    e.reverse_table.insert(key, ReverseEntry{e.now_ms(), 1, 2});
  }
  // At this time the ages of the first three are 482,000, 481,000 and 480,000 ms; the last of
  // these sits on the limit and survives, leaving four entries with key 140 the oldest.
  pass_at(t + 2000 + 480'000);  // the first two are past their lifetime, the third just at it
  EXPECT_EQ(e.reverse_table.size(), 4u);
  Hash16 third{};
  third[0] = 140;
  EXPECT_EQ(*e.reverse_table.oldest(), third);
  pass_at(t + 5000 + 480'001);
  EXPECT_TRUE(e.reverse_table.empty());
}

TEST_F(Maintenance, APassWithNothingDueChangesNothing) {
  const std::uint64_t t = *now;
  e.path_table.insert(nth_dest(1), path_until(t + 1000));
  e.reverse_table.insert(Hash16{1}, ReverseEntry{t, 1, 2});
  // Counts the path dump as just done; its starting value would leave the 10,000 ms cadence long
  // overdue at this clock.
  e.last_path_table_dump_ms = t;
  pass_at(t);
  EXPECT_TRUE(e.event_queue.empty());
  EXPECT_TRUE(e.action_queue.empty());
  EXPECT_EQ(e.path_table.size(), 1u);
  EXPECT_EQ(e.reverse_table.size(), 1u);
}

TEST(LinkTableExpiry, ProofDeadlinesIdleLinksAndRediscovery) {
  {  // Boundaries: unproven at its deadline stays; proven 900 000 ms idle stays.
    TransportEngine e(settings(true));
    auto now = drive_clock(e, 1'000'000);
    LinkEntry unproven;
    unproven.proof_timeout = *now;
    LinkEntry proven;
    proven.validated = true;
    proven.timestamp = *now - 900'000;
    LinkId a, b;
    a.bytes[0] = 1;
    b.bytes[0] = 2;
    insert_link_entry(e, a, unproven);
    insert_link_entry(e, b, proven);
    expire_link_table(e, *now);
    EXPECT_EQ(e.link_table.size(), 2u);
    expire_link_table(e, *now + 1);
    EXPECT_TRUE(e.link_table.empty());
    EXPECT_EQ(e.path_requests.size(), 1u);  // only the unproven one asks for its path again
  }
  // Describes a link that went unproven and what should follow. path_hops is empty when no path is
  // known, packet_hops becomes the link entry's hops, and requested says that expiry wants a path
  // request, which request_path may still decline. distrusted stands for path state 1.
  struct Case {
    const char* name;
    bool transport;
    std::optional<std::uint8_t> path_hops;
    bool recent_request;
    std::uint8_t packet_hops;
    bool distrusted;
    bool requested;
    bool path_kept;
  };
  // With a known path, a recent request, or more than one hop on both sides, changes nothing. A
  // one-hop path, or a link request from one hop away, marks the path as distrusted and asks
  // again; zero hops asks without marking. An engine with transport off drops its one-hop path
  // instead of marking it.
  const std::vector<Case> cases = {
      {"no path, asked 5 s ago: the call declines", true, std::nullopt, true, 3, false, true,
       false},
      {"no path", true, std::nullopt, false, 3, false, true, false},
      {"no recent request, request arrived direct", true, 4, false, 0, false, true, true},
      {"recent request suppresses", true, 1, true, 1, false, false, true},
      {"one-hop path", true, 1, false, 3, true, true, true},
      {"one-hop request, longer path", true, 4, false, 1, true, true, true},
      {"far request, far path", true, 4, false, 3, false, false, true},
      {"endpoint forgets the one-hop path", false, 1, false, 3, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportEngine e(settings(c.transport));
    e.interface_names = {{1, "a"}};
    auto now = drive_clock(e, 1'000'000);
    const DestinationHash d = nth_dest(7);
    if (c.path_hops) {
      PathEntry p = path_until(*now + 100'000);
      p.hops = *c.path_hops;
      e.path_table.insert(d, p);
    }
    if (c.recent_request) e.path_requests.insert(d, *now - 5'000);
    LinkEntry l;
    l.destination_hash = d;
    l.proof_timeout = *now - 1;
    l.hops = c.packet_hops;
    insert_link_entry(e, LinkId{}, l);
    expire_link_table(e, *now);
    EXPECT_TRUE(e.link_table.empty());
    const std::uint8_t* state = e.path_states.get(d);
    EXPECT_EQ(state != nullptr && *state == 1, c.distrusted);
    // request_path itself declines when it sent one for the destination within 20 s.
    const bool sent = c.requested && !c.recent_request;
    EXPECT_EQ(!e.action_queue.empty(), sent);
    if (sent) {
      EXPECT_EQ(*e.path_requests.get(d), *now);
      // The tag is rebuilt from the clock and the destination, which works because the clock has
      // not moved, and it forms the last 16 bytes of the frame.
      const auto& f = std::get<Broadcast>(e.action_queue[0]).frame;
      const Hash16 tag = own_path_request_tag(*now, d);
      EXPECT_TRUE(std::equal(tag.begin(), tag.end(), f.end() - 16));
    }
    EXPECT_EQ(e.path_table.contains(d), c.path_kept && c.path_hops.has_value());
    EXPECT_EQ(events_of<PathLost>(e).size(), !c.transport && c.path_hops ? 1u : 0u);
  }
}

// Each call sends at most one announce per interface, fewest hops first and earliest queued among
// equals. Interface 2 therefore sends 6, 5, 4 and 3 over four calls.
TEST(AnnounceQueueRelease, PacedByTheAnnounceShareFewestHopsFirst) {
  TransportEngine e(settings(true));
  auto now = drive_clock(e, 1'000);
  e.interface_names = {{1, "slow"}, {2, "free"}};
  // The frame is filled with its tag, so the first byte of a sent frame tells which announce it
  // was.
  const auto queued = [](std::uint8_t tag, std::uint8_t hops, std::uint64_t at, std::size_t len) {
    QueuedAnnounce q;
    q.frame.assign(len, tag);
    q.destination_hash = nth_dest(tag);
    q.queued_at = at;
    q.hops = hops;
    return q;
  };
  AnnounceAirtime slow;
  slow.bitrate = 1200;
  slow.announce_cap = 2;
  slow.announce_queue.push_back(queued(1, 2, 5, 167));
  AnnounceAirtime free_share;
  free_share.announce_cap = 0;
  for (const auto& [tag, hops, at] :
       std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint64_t>>{
           {3, 3, 10}, {4, 1, 50}, {5, 1, 20}, {6, 0, 90}}) {
    free_share.announce_queue.push_back(queued(tag, hops, at, 20));
  }
  e.announce_airtime[1] = slow;
  e.announce_airtime[2] = free_share;

  TraceLog log;
  // Clears both queues first so each call reports its own sends; std::get throws if an action is
  // anything but a send on an interface.
  const auto release = [&] {
    e.action_queue.clear();
    e.event_queue.clear();
    release_announce_queues(e, *now);
    std::vector<std::uint8_t> sent;
    for (const auto& a : e.action_queue) sent.push_back(std::get<SendOnInterface>(a).frame[0]);
    return sent;
  };
  EXPECT_EQ(release(), (std::vector<std::uint8_t>{1, 6}));  // ascending interfaces
  // 167 bytes are 1,336 bits, or 1,113.3 ms at 1200 bit/s; at a share of 2 percent that means a
  // wait of 55,666 ms after rounding down.
  EXPECT_EQ(e.announce_airtime[1].next_announce_at, 1'000u + 55'666u);
  // A cap of 0 adds no wait, so interface 2 may send again at once.
  EXPECT_EQ(e.announce_airtime[2].next_announce_at, 1'000u);
  const auto transmitted = events_of<AnnounceTransmitted>(e);
  ASSERT_EQ(transmitted.size(), 2u);
  EXPECT_EQ(transmitted[0].occasion, AnnounceOccasion::Transit);
  EXPECT_EQ(transmitted[1].occasion, AnnounceOccasion::Local);
  EXPECT_EQ(log.count({"event=ANN_TX", "occasion=local", "iface=free"}), 1u);
  EXPECT_EQ(e.outgoing_announce_times[1].size(), 1u);

  // Interface 1 has nothing queued; interface 2 takes 5 before 4 because at equal hops it was
  // queued at 20, not 50.
  EXPECT_EQ(release(), (std::vector<std::uint8_t>{5}));  // hop 1, queued first
  EXPECT_EQ(release(), (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(release(), (std::vector<std::uint8_t>{3}));
  EXPECT_TRUE(release().empty());

  // Queued on the engine's entry, since the local slow was copied in. The first send put the next
  // one at 56,666, so the clock goes to one millisecond before that and then onto it.
  e.announce_airtime[1].announce_queue.push_back(queued(7, 1, 6, 10));
  *now = 56'665;
  EXPECT_TRUE(release().empty());
  *now = 56'666;  // due exactly at the allowance
  EXPECT_EQ(release(), (std::vector<std::uint8_t>{7}));
}

TEST(HeldAnnounceRelease, OnePerCalmInterfaceFewestHopsFirst) {
  TransportEngine e(settings(true));
  auto now = drive_clock(e, 10'000'000);
  const auto hold = [&](InterfaceId i, std::uint8_t d, std::uint8_t hops) {
    // Parses as a packet but not as an announce: handling refuses it, which still ends its hold.
    e.held_announces[i][nth_dest(d)] =
        HeldAnnounce{frame("01", "00", "", to_hex(nth_dest(d).bytes), "00", kBody), hops};
  };
  // Destinations 2 and 3 tie at two hops and 2 goes first, so the releases run 2, 3, 1, and 4 at
  // 128 hops stays.
  hold(1, 1, 4);
  hold(1, 2, 2);
  hold(1, 3, 2);
  hold(1, 4, 128);
  e.burst_states[1].created_at = *now;  // a young interface
  TraceLog log;
  const auto left = [&] {
    std::vector<std::uint8_t> out;
    for (const auto& [d, h] : e.held_announces[1]) out.push_back(d.bytes[0]);
    return out;
  };
  release_held_announces(e);
  EXPECT_EQ(left(), (std::vector<std::uint8_t>{1, 3, 4}));
  // A release puts off the next one by 5,000 ms; at exactly that moment nothing goes, one
  // millisecond later 3 does.
  EXPECT_EQ(e.burst_states[1].ingress_release_at, *now + 5'000);
  EXPECT_EQ(log.count({"Error releasing held announce", "dest=" + to_hex(nth_dest(2).bytes)}), 1u);
  *now += 5'000;
  release_held_announces(e);
  EXPECT_EQ(left().size(), 3u);  // spacing: only strictly after
  *now += 1;
  release_held_announces(e);
  EXPECT_EQ(left(), (std::vector<std::uint8_t>{1, 4}));
  *now += 5'001;
  release_held_announces(e);
  *now += 5'001;
  release_held_announces(e);
  EXPECT_EQ(left(), (std::vector<std::uint8_t>{4}));  // 128 hops is never chosen
  EXPECT_TRUE(e.held_announces.contains(1));

  // Stored bytes that no longer parse are dropped and still start the spacing.
  e.held_announces[1][nth_dest(9)] = HeldAnnounce{{0x01}, 1};
  *now += 5'001;
  release_held_announces(e);
  EXPECT_EQ(log.count({"Dropped unparseable held announce", "dest=" + to_hex(nth_dest(9).bytes)}),
            1u);
  EXPECT_EQ(e.burst_states[1].ingress_release_at, *now + 5'000);
}

TEST(HeldAnnounceRelease, WaitsWhileAnnouncesStillFlood) {
  struct Case {
    const char* name;
    bool young;
    std::size_t arrivals;
    std::uint64_t span_ms;  // from the oldest arrival to now
    bool released;
  };
  // The rate is arrivals over the span: 30 in 9 s is 3.33 a second, too many for a young interface
  // but acceptable for an older one. 3 in 1 s, exactly the young limit, still holds the announce
  // back, so a release needs a rate below it. Two arrivals are too few for a rate.
  const std::vector<Case> cases = {
      {"young, 30 over 9 s (3.33/s)", true, 30, 9'000, false},
      {"older, 30 over 9 s", false, 30, 9'000, true},
      {"young, exactly the threshold", true, 3, 1'000, false},
      {"two arrivals give no rate", true, 2, 100, true},
      {"stale oldest still counted", true, 40, 12'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportEngine e(settings(true));
    auto now = drive_clock(e, 10'000'000);
    // The stored byte cannot be parsed, so a release shows simply as the hold being gone.
    e.held_announces[1][nth_dest(1)] = HeldAnnounce{{0x01}, 1};
    e.burst_states[1].created_at = c.young ? *now - 1'000 : 0;
    auto& ring = e.announce_arrivals[1];
    for (std::size_t k = 0; k < c.arrivals; ++k) {
      // Spreads the arrivals evenly, the oldest exactly span_ms ago: 3 over 1,000 ms lie 1,000,
      // 667 and 334 ms back.
      ring.push_back(*now - c.span_ms + c.span_ms * k / c.arrivals);
    }
    release_held_announces(e);
    EXPECT_EQ(e.held_announces[1].empty(), c.released);
    // With 40 over 12,000 ms, seven arrivals are more than 10,000 ms old, yet one call takes out
    // just one.
    if (c.span_ms > 10'000) EXPECT_EQ(ring.size(), c.arrivals - 1);
  }
}

TEST(InterfaceLoss, ForgetsWhatWasLearntThroughTheInterface) {
  TransportEngine e(settings(true));
  drive_clock(e, 1'000);
  e.interface_names = {{1, "lost"}, {2, "kept"}};
  // Written as 5, 1, 3 while the losses are expected as 1, 3, 5, so the events follow key order
  // and not write order.
  for (std::uint8_t n : {5, 1, 3}) e.path_table.insert(nth_dest(n), path_until(10'000, 1));
  for (std::uint8_t n : {2, 4}) e.path_table.insert(nth_dest(n), path_until(10'000, 2));
  const auto link = [](std::uint8_t n) {
    LinkId l;
    l.bytes[0] = n;
    return l;
  };
  // A link goes if the lost interface is on either side of it; the third link has it on neither.
  // The reverse entries below follow the same pattern.
  LinkEntry out_on_lost, in_on_lost, elsewhere;
  out_on_lost.next_hop_interface = 1;
  out_on_lost.receiving_interface = 2;
  in_on_lost.next_hop_interface = 2;
  in_on_lost.receiving_interface = 1;
  elsewhere.next_hop_interface = elsewhere.receiving_interface = 2;
  insert_link_entry(e, link(1), out_on_lost);
  insert_link_entry(e, link(2), in_on_lost);
  insert_link_entry(e, link(3), elsewhere);
  e.reverse_table.insert(Hash16{1}, ReverseEntry{1, 1, 2});
  e.reverse_table.insert(Hash16{2}, ReverseEntry{1, 2, 1});
  e.reverse_table.insert(Hash16{3}, ReverseEntry{1, 2, 2});
  Hash32 tunnel{};
  tunnel[0] = 0xab;
  // A tunnel and its interface point to each other, and losing the interface has to undo both
  // links.
  e.tunnels[tunnel].interface = 1;
  e.interface_tunnels[1] = tunnel;
  e.interface_transit[1] = false;
  e.interface_delay_figures[1] = 250;
  e.interface_modes[1] = InterfaceMode::Roaming;
  e.outgoing_pr_times[1] = {1};
  e.held_announces[1][nth_dest(9)] = HeldAnnounce{{1}, 1};
  e.announce_airtime[1].announce_queue.push_back(QueuedAnnounce{});
  e.pending_local_path_requests[nth_dest(6)] = PendingPathRequest{1, 99};
  e.pending_local_path_requests[nth_dest(7)] = PendingPathRequest{2, 99};
  e.local_client_dest_map.insert(nth_dest(8), 1);
  e.interface_peers[1] = 2;
  e.interface_radio_timing[1].bitrate = 1200;
  e.event_queue.emplace_back(PathFound{});  // queued earlier: stays ahead

  TraceLog log;
  // The result counts paths alone; the links and reverse entries removed by the same call neither
  // add to it nor queue an event.
  EXPECT_EQ(forget_interface(e, 1), 3u);
  ASSERT_EQ(e.event_queue.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<PathFound>(e.event_queue[0]));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<PathLost>(e.event_queue[i + 1]).destination_hash,
              nth_dest(static_cast<std::uint8_t>(2 * i + 1)));
  }
  EXPECT_EQ(e.path_table.size(), 2u);
  EXPECT_EQ(e.link_table.size(), 1u);
  EXPECT_TRUE(e.link_table.contains(link(3)));
  EXPECT_EQ(e.reverse_table.size(), 1u);
  EXPECT_TRUE(e.reverse_table.contains(Hash16{3}));
  EXPECT_FALSE(e.tunnels.at(tunnel).interface.has_value());
  EXPECT_FALSE(e.interface_tunnels.contains(1));
  // The name is still used here although the call also erases it; the second call below has to
  // fall back on the id.
  EXPECT_EQ(log.count({"Interface lost went down, removed 3 paths"}), 1u);
  EXPECT_EQ(log.count({"event=TUNNEL_VOIDED", "tunnel=" + to_hex(tunnel), "iface=lost"}), 1u);
  for (const bool gone : {e.interface_names.contains(1), e.interface_modes.contains(1),
                          e.outgoing_pr_times.contains(1), e.held_announces.contains(1),
                          e.announce_airtime.contains(1), e.interface_peers.contains(1),
                          e.interface_radio_timing.contains(1),
                          e.pending_local_path_requests.contains(nth_dest(6)),
                          e.local_client_dest_map.contains(nth_dest(8))}) {
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(e.pending_local_path_requests.contains(nth_dest(7)));
  EXPECT_FALSE(e.interface_transit.at(1));  // both survive a loss
  EXPECT_EQ(e.interface_delay_figures.at(1), 250u);

  // Again: nothing left, the interface now written by its id.
  log.clear();
  e.event_queue.clear();
  EXPECT_EQ(forget_interface(e, 1), 0u);
  EXPECT_TRUE(e.event_queue.empty());
  EXPECT_EQ(log.count({"Interface iface:1 went down, removed 0 paths"}), 1u);
  EXPECT_EQ(log.count({"TUNNEL_VOIDED"}), 0u);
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
  // Raises the total without a reason of its own, so the summary shows total=1 beside
  // no_such_interface=0.
  ++e.drops_total;

  TraceLog log;
  // The report's lines, in order, taken out of the log.
  const auto keys = [&] {
    // Catches the entry lines too, as PATH_TABLE is the start of PATH_TABLE_ENTRY, and empties the
    // log so each call returns the lines written since the last one.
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
  // The table line comes every 10,000 ms and the entries every 300,000, both counted here from the
  // clock's start at 0.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("event=PATH_TABLE size=2"), std::string::npos);
  EXPECT_NE(lines[1].find("event=PKT_DROP_SUMMARY"), std::string::npos);
  EXPECT_NE(lines[1].find("no_such_interface=0 total=1"), std::string::npos);

  *now = 300'000;
  dump_path_table(e, *now);
  lines = keys();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("size=2"), std::string::npos);
  // The path ended at 295,000, so the remaining time is held at 0 instead of wrapping below it;
  // the other path has 400,000 - 300,000 = 100,000 ms left.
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
