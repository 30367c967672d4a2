// The node's own management destinations announced by the tick every two hours: when the
// cycle falls due, what it sends, caches and schedules, what it passes over, and the dozizoz
// bookkeeping of the destinations it announced.

#include <gtest/gtest.h>

#include <algorithm>

#include "node_fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle::test {
namespace {

namespace log = fenra::base::log;

constexpr std::uint64_t kTwoHoursMs = 7'200'000;

Destination management_destination(std::uint8_t seed, std::vector<std::string> aspects,
                                   Direction direction = Direction::In) {
  std::vector<std::uint8_t> key(64, seed);
  auto identity = Identity::from_private_key(key).value();
  return Destination::create(identity, direction, DestinationType::Single, "rnstransport",
                             aspects)
      .value();
}

// A transport node A wired to B; A owns the management destinations.
struct ManagedPair {
  Mesh mesh;
  MeshNode& a = mesh.add(true, 0xA1);
  MeshNode& b = mesh.add(false, 0xB1);
  ManagedPair() { mesh.join(a, 1, b, 1); }

  // Registers a probe and a remote management destination on A, in that order.
  std::pair<DestinationHash, DestinationHash> register_both(std::uint8_t seed) {
    Destination probe = management_destination(seed, {"probe"});
    Destination remote = management_destination(seed + 1, {"remote", "management"});
    const std::pair hashes{probe.hash, remote.hash};
    register_management_destination(a.core, std::move(probe));
    register_management_destination(a.core, std::move(remote));
    return hashes;
  }

  // Ticks A alone at the mesh's current time and carries its output onto the wire.
  std::uint64_t tick_a() {
    const std::uint64_t start = a.core.now_ms();
    NodeOutput out;
    transport_tick(out, a.core);
    mesh.absorb(a, std::move(out));
    mesh.pump();
    return start;
  }
  // Moves the clock to `t` without ticking anyone.
  void clock_to(std::uint64_t t) {
    mesh_ms = t;
    a.core.transport.clock.now = [this] { return a.core.transport.clock.start + ms(mesh_ms); };
  }
  static std::chrono::milliseconds ms(std::uint64_t v) { return std::chrono::milliseconds(v); }
  std::uint64_t mesh_ms = 0;
};

struct MgmtEvent {
  log::Level level;
  std::string target;
  std::string dst;
  std::string iface;
};

std::vector<MgmtEvent> management_events(const log::Capture& capture) {
  std::vector<MgmtEvent> out;
  for (const auto& e : capture.events()) {
    if (!e.message.empty() || e.fields.size() != 3 || e.fields[0].value != "MGMT_ANN_TX") continue;
    EXPECT_EQ(e.fields[1].name, "dst");
    EXPECT_EQ(e.fields[2].name, "iface");
    out.push_back({e.level, e.target, *e.fields[1].value, *e.fields[2].value});
  }
  return out;
}

TEST(ManagementAnnounce, CycleAnnouncesEachDestinationOnceEveryTwoHours) {
  ManagedPair p;
  // A node without management destinations never schedules the cycle.
  p.tick_a();
  EXPECT_FALSE(p.a.core.next_management_announce_ms.has_value());

  const auto [probe_hash, remote_hash] = p.register_both(0x31);
  ASSERT_TRUE(p.a.core.next_management_announce_ms.has_value());
  const std::uint64_t due = *p.a.core.next_management_announce_ms;
  // The first cycle lies 15 to 20 seconds after the first registration; the second one does
  // not move it.
  EXPECT_GE(due, 15'000u);
  EXPECT_LT(due, 20'000u);
  EXPECT_EQ(p.a.core.management_destinations,
            (std::vector<DestinationHash>{probe_hash, remote_hash}));
  // The due time is one of the core's deadlines.
  EXPECT_EQ(next_deadline(p.a.core), due);

  log::Level previous = log::level();
  log::set_level(log::Level::kDebug);
  log::Capture capture;

  p.clock_to(due - 1);
  p.tick_a();
  EXPECT_FALSE(p.a.core.transport.announce_table.contains(probe_hash));
  EXPECT_EQ(*p.a.core.next_management_announce_ms, due);
  EXPECT_FALSE(p.b.core.transport.path_table.contains(probe_hash));

  p.clock_to(due + 3);
  const std::uint64_t start = p.tick_a();
  EXPECT_EQ(*p.a.core.next_management_announce_ms, start + kTwoHoursMs);

  const auto events = management_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dst, to_hex(probe_hash.bytes));
  EXPECT_EQ(events[1].dst, to_hex(remote_hash.bytes));
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::kInfo);
    EXPECT_EQ(e.target, "bravindle_core::node");
    EXPECT_EQ(e.iface, "all");
  }

  const std::uint64_t window = rebroadcast_jitter_window(p.a.core.transport);
  for (const DestinationHash& d : {probe_hash, remote_hash}) {
    // The broadcast reached B as bytes, and B learnt the path.
    ASSERT_TRUE(p.b.core.transport.path_table.contains(d)) << to_hex(d.bytes);
    const auto* cached = p.a.core.transport.announce_cache.get(d);
    ASSERT_NE(cached, nullptr);
    const AnnounceEntry* entry = p.a.core.transport.announce_table.get(d);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->raw, *cached);
    ASSERT_TRUE(entry->retransmit_timeout.has_value());
    // t is the clock read after the broadcast; the test clock stands still within the tick.
    EXPECT_GE(*entry->retransmit_timeout, start + 5000);
    EXPECT_LT(*entry->retransmit_timeout, start + 5000 + window);
    EXPECT_EQ(*entry->retransmit_timeout,
              start + 5000 + rebroadcast_delay(p.a.core.transport, d, *cached, 0, window));
    EXPECT_FALSE(entry->attached_interface.has_value());
    EXPECT_EQ(entry->received_at, start);
    EXPECT_EQ(entry->receiving_interface, std::numeric_limits<InterfaceId>::max());
    EXPECT_FALSE(entry->block_rebroadcasts);
    EXPECT_EQ(entry->hops, 0u);
    EXPECT_EQ(entry->retries, 1u);
    std::string line = "own announce retry scheduled dest=<" + to_hex(d.bytes) +
                       "> retries=1 next_at_ms=" + std::to_string(*entry->retransmit_timeout);
    const auto all = capture.events();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const log::Event& e) {
      return e.message == line && e.target == "bravindle_core::transport" &&
             e.level == log::Level::kDebug;
    })) << line;
  }

  // The next tick, and every tick up to two hours after the cycle's start, announces nothing.
  capture.clear();
  p.clock_to(start + kTwoHoursMs - 1);
  p.tick_a();
  EXPECT_TRUE(management_events(capture).empty());
  p.clock_to(start + kTwoHoursMs);
  p.tick_a();
  EXPECT_EQ(management_events(capture).size(), 2u);
  EXPECT_EQ(*p.a.core.next_management_announce_ms, start + 2 * kTwoHoursMs);
  log::set_level(previous);
}

TEST(ManagementAnnounce, PassedOverAndFailedDestinationsLeaveTheOthersAndTheCadence) {
  struct Case {
    const char* name;
    std::function<void(StdNodeCore&, const DestinationHash&)> spoil;
    const char* warning;  // none: passed over without a line
  };
  const std::vector<Case> cases = {
      {"predicate",
       [](StdNodeCore& core, const DestinationHash& d) {
         core.announce_predicate = [d](const DestinationHash& x) { return x == d; };
       },
       nullptr},
      {"explicit hash",
       [](StdNodeCore& core, const DestinationHash& d) {
         core.destinations.at(d).explicit_hash = true;
       },
       nullptr},
      {"not registered",
       [](StdNodeCore& core, const DestinationHash& d) { core.destinations.erase(d); }, nullptr},
      {"build refused",
       [](StdNodeCore& core, const DestinationHash& d) {
         core.destinations.at(d).app_data = std::vector<std::uint8_t>(600, 0x55);
       },
       "Management announce failed for <"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedPair p;
    const auto [spoilt_hash, good_hash] = p.register_both(0x41);
    c.spoil(p.a.core, spoilt_hash);

    log::Level previous = log::level();
    log::set_level(log::Level::kDebug);
    log::Capture capture;
    p.clock_to(*p.a.core.next_management_announce_ms);
    const std::uint64_t start = p.tick_a();
    log::set_level(previous);

    EXPECT_FALSE(p.a.core.transport.announce_table.contains(spoilt_hash));
    EXPECT_FALSE(p.a.core.transport.announce_cache.contains(spoilt_hash));
    EXPECT_FALSE(p.b.core.transport.path_table.contains(spoilt_hash));
    EXPECT_TRUE(p.a.core.transport.announce_table.contains(good_hash));
    EXPECT_TRUE(p.b.core.transport.path_table.contains(good_hash));
    const auto events = management_events(capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dst, to_hex(good_hash.bytes));
    std::size_t warnings = 0;
    for (const auto& e : capture.events()) {
      if (e.level == log::Level::kWarn) {
        ++warnings;
        ASSERT_NE(c.warning, nullptr) << e.message;
        EXPECT_TRUE(e.message.starts_with(std::string(c.warning) + to_hex(spoilt_hash.bytes) +
                                          ">: "))
            << e.message;
        EXPECT_EQ(e.target, "bravindle_core::node");
      }
    }
    EXPECT_EQ(warnings, c.warning ? 1u : 0u);
    EXPECT_EQ(*p.a.core.next_management_announce_ms, start + kTwoHoursMs);
  }
}

TEST(ManagementAnnounce, DueCycleWithoutDestinationsOnlyMovesItsTime) {
  ManagedPair p;
  register_management_destination(p.a.core, management_destination(0x51, {"probe"}));
  p.a.core.management_destinations.clear();
  p.clock_to(*p.a.core.next_management_announce_ms + 10);
  const std::uint64_t start = p.tick_a();
  EXPECT_EQ(*p.a.core.next_management_announce_ms, start + kTwoHoursMs);
  EXPECT_EQ(p.a.core.transport.announce_table.size(), 0u);
  EXPECT_EQ(p.b.core.transport.path_table.size(), 0u);
}

TEST(ManagementAnnounce, DozizozKeysPersistedAfterARotationOnly) {
  const log::Capture quiet;
  ManagedPair p;
  Destination rotating = management_destination(0x61, {"probe"});
  Destination idle = management_destination(0x62, {"remote", "management"});
  ASSERT_FALSE(enable_dozizozs(rotating, false).has_value());
  ASSERT_FALSE(enable_dozizozs(idle, false).has_value());
  rotating.dozizoz_interval_ms = 1000;
  // Enabled, but its interval never passes: an empty list, announced without a dozizoz.
  idle.dozizoz_interval_ms = UINT64_MAX;
  const DestinationHash rotating_hash = rotating.hash;
  const DestinationHash idle_hash = idle.hash;
  register_management_destination(p.a.core, std::move(rotating));
  register_management_destination(p.a.core, std::move(idle));

  p.clock_to(*p.a.core.next_management_announce_ms);
  const std::uint64_t start = p.tick_a();
  const Destination& d = p.a.core.destinations.at(rotating_hash);
  ASSERT_EQ(d.dozizozs.size(), 1u);
  EXPECT_FALSE(d.dozizozs_dirty);
  const KnownDozizoz* known = p.a.core.transport.known_dozizozs.get(rotating_hash);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->public_key, d.dozizozs.front().public_key);
  EXPECT_EQ(known->received_at, start);
  const auto* stored = p.a.core.transport.dest_dozizoz_keys.get(rotating_hash);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, *export_dozizoz_keys(d));
  // fixarray of one bin8 of 32 bytes: the private key.
  ASSERT_EQ(stored->size(), 35u);
  EXPECT_EQ((*stored)[0], 0x91);
  EXPECT_EQ((*stored)[1], 0xC4);
  EXPECT_EQ((*stored)[2], 32);

  EXPECT_FALSE(p.a.core.transport.known_dozizozs.contains(idle_hash));
  EXPECT_FALSE(p.a.core.transport.dest_dozizoz_keys.contains(idle_hash));
  EXPECT_TRUE(p.b.core.transport.path_table.contains(idle_hash));

  // No rotation in the next cycle: nothing is persisted again.
  p.a.core.destinations.at(rotating_hash).dozizoz_interval_ms = UINT64_MAX;
  p.a.core.transport.dest_dozizoz_keys.remove(rotating_hash);
  p.clock_to(start + kTwoHoursMs);
  p.tick_a();
  EXPECT_FALSE(p.a.core.transport.dest_dozizoz_keys.contains(rotating_hash));
  EXPECT_TRUE(p.a.core.transport.known_dozizozs.contains(rotating_hash));
}

}  // namespace
}  // namespace bravindle::test
