// Announce reception: validation, its drops, path updates, the rebroadcast decision, the
// ingress burst limiter and the announce clock; and engines learning paths from announces.

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "bravindle/core/transport_dispatch.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

struct Announcer {
  Identity identity = identity_of(0x31);
  Destination destination = Destination::create(identity, Direction::In, DestinationType::Single,
                                                "fenra", std::vector<std::string>{"mesh"})
                                .value();

  // The announce's wire bytes with the given emission time, random seed and hop byte.
  std::vector<std::uint8_t> frame(std::uint64_t emission, std::uint8_t seed = 1,
                                  std::uint8_t hops = 0, bool path_response = false) {
    auto built = build_announce(destination, scripted(std::vector<std::uint8_t>(16, seed)), 0,
                                emission, std::nullopt);
    EXPECT_TRUE(built.ok());
    Packet p = built.value();
    p.hops = hops;
    if (path_response) p.context = PacketContext(ContextKind::PathResponse);
    std::vector<std::uint8_t> out(MTU);
    out.resize(pack_packet(p, out).value());
    return out;
  }
  DestinationHash hash() const { return destination.hash; }
};

template <class T>
std::size_t count_events(const TransportEngine& e) {
  std::size_t n = 0;
  for (const auto& ev : e.event_queue) n += std::holds_alternative<T>(ev) ? 1 : 0;
  return n;
}

RandomBlob blob_at(std::uint64_t emission, std::uint8_t salt = 0xEE) {
  RandomBlob b{};
  b[0] = salt;
  for (int i = 0; i < 5; ++i)
    b[static_cast<std::size_t>(9 - i)] = static_cast<std::uint8_t>(emission >> (8 * i));
  return b;
}

constexpr std::uint64_t kT = 1800000000;  // a plausible emission time

TEST(TransportAnnounce, AValidAnnounceLearnsThePathAndIsReported) {
  Announcer a;
  TransportEngine e(settings(true));
  auto now = drive_clock(e, 2000);
  e.interface_names[1] = "radio";
  TraceLog log;
  const auto f = a.frame(kT);
  ASSERT_TRUE(feed(e, 1, f).ok());
  const PathEntry* path = e.path_table.get(a.hash());
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 1);
  EXPECT_EQ(path->interface, 1u);
  EXPECT_FALSE(path->next_hop.has_value());
  EXPECT_EQ(path->expires, *now + 604800u * 1000u);
  ASSERT_EQ(path->random_blobs.size(), 1u);
  EXPECT_EQ(newest_blob_timebase(path->random_blobs), kT);
  EXPECT_EQ(e.announces_accepted, 1u);
  ASSERT_EQ(e.event_queue.size(), 2u);
  const auto& found = std::get<PathFound>(e.event_queue[0]);
  EXPECT_EQ(found.destination_hash, a.hash());
  EXPECT_EQ(found.hops, 1);
  EXPECT_EQ(std::get<AnnounceReceived>(e.event_queue[1]).announce.public_key,
            a.identity.public_key());
  EXPECT_EQ(hex(*get_cached_announce(e, a.hash())), hex(f));
  // Scheduled for rebroadcast within the 500 ms jitter window.
  const AnnounceEntry* entry = e.announce_table.get(a.hash());
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->retransmit_timeout.has_value());
  EXPECT_GE(*entry->retransmit_timeout, *now);
  EXPECT_LT(*entry->retransmit_timeout, *now + 500);
  EXPECT_EQ(*entry->retransmit_timeout - *now,
            rebroadcast_delay(e, a.hash(), f, 0, rebroadcast_jitter_window(e)));
  const std::string dst = to_string(a.hash());
  EXPECT_EQ(log.count({"event=ANN_RX dst=" + dst + " hops=1 iface=radio path_response=false"}), 1u);
  EXPECT_EQ(log.count({"event=PATH_ADD dst=" + dst +
                       " hops=1 iface=radio next_hop source=announce "
                       "reason=new_destination ok=true table_len=1"}),
            1u)
      << log.dump();
  EXPECT_EQ(log.count({"Destination <" + dst + "> is now 1 hops away (direct) on radio"}), 1u);
}

TEST(TransportAnnounce, ValidationErrorsAndDrops) {
  Announcer a;
  const auto good = a.frame(kT);
  auto bad_signature = good;
  bad_signature[19 + 64 + 20 + 3] ^= 0x01;  // inside the signature
  auto wrong_destination = good;
  wrong_destination[2] ^= 0x01;
  auto wrong_destination_bad_sig = bad_signature;
  wrong_destination_bad_sig[2] ^= 0x01;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool preverified;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"destination mismatch", wrong_destination, false, "Destination hash mismatch"},
      {"mismatch before signature", wrong_destination_bad_sig, false, "Destination hash mismatch"},
      {"mismatch when preverified", wrong_destination, true, "Destination hash mismatch"},
      {"bad signature", bad_signature, false, "Signature verification failed"},
      {"bad signature trusted as preverified", bad_signature, true, ""},
      {"truncated payload", std::vector<std::uint8_t>(good.begin(), good.begin() + 100), false,
       "Announce payload too short"},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings(true));
    std::optional<Hash32> known;
    const auto r = handle_inbound_packet(e, 1, c.frame, known, c.preverified);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(e.announces_accepted, 1u) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display(), "announce error: " + c.error) << c.name;
      EXPECT_EQ(e.drops_total, 0u) << c.name;
      EXPECT_EQ(e.path_table.size(), 0u) << c.name;
    }
  }

  {  // A blackholed identity is dropped before validation, forged signature and all.
    TransportEngine e(settings(true));
    e.blackholed_identities[a.identity.hash()] = BlackholeEntry{};
    ASSERT_TRUE(feed(e, 1, bad_signature).ok());
    EXPECT_EQ(drops(e, DropReason::BlackholedAnnounce), 1u);
  }
  {  // An echo of an own destination changes no counter.
    TransportEngine e(settings(true));
    e.local_destinations.insert(a.hash().bytes);
    ASSERT_TRUE(feed(e, 1, good).ok());
    EXPECT_EQ(e.drops_total, 0u);
    EXPECT_EQ(e.announces_accepted, 0u);
  }
  {  // Hops: max_hops passes, one more is dropped.
    auto s = settings(true);
    s.max_hops = 4;
    TransportEngine e(s);
    ASSERT_TRUE(feed(e, 1, a.frame(kT, 1, 3)).ok());  // arrives as 4
    EXPECT_EQ(e.announces_accepted, 1u);
    TransportEngine f(s);
    ASSERT_TRUE(feed(f, 1, a.frame(kT, 1, 4)).ok());  // arrives as 5
    EXPECT_EQ(drops(f, DropReason::AnnounceOverMaxHops), 1u);
  }
  {  // Replay: same random hash and hops dropped; fewer hops passes; any while unresponsive.
    TransportEngine e(settings(true));
    ASSERT_TRUE(feed(e, 1, a.frame(kT, 1, 2)).ok());
    e.packet_cache.clear();  // let the same frame through the intake's duplicate filter
    ASSERT_TRUE(feed(e, 2, a.frame(kT, 1, 2)).ok());
    EXPECT_EQ(drops(e, DropReason::AnnounceReplay), 1u);
    ASSERT_TRUE(feed(e, 2, a.frame(kT, 1, 0)).ok());
    EXPECT_EQ(drops(e, DropReason::AnnounceReplay), 1u);
    EXPECT_EQ(e.path_table.get(a.hash())->hops, 1);
    e.path_states.insert(a.hash(), 1);
    ASSERT_TRUE(feed(e, 3, a.frame(kT, 1, 5)).ok());
    EXPECT_EQ(drops(e, DropReason::AnnounceReplay), 1u);
  }
}

TEST(TransportAnnounce, PathUpdateDecisionTable) {
  struct Case {
    const char* name;
    std::uint8_t hops;  // as the announce arrives (after the intake's increment)
    std::uint64_t emission;
    bool expired;
    bool unresponsive;
    const char* reason;  // nullptr: not replaced
  };
  // The stored path: 3 hops, emission kT.
  const std::vector<Case> cases = {
      {"more hops, newer", 5, kT + 1, false, false, "newer_emission_worse_hops"},
      {"more hops, same", 5, kT, false, false, nullptr},
      {"more hops, same, unresponsive", 5, kT, false, true, "unresponsive_same_emission"},
      {"more hops, same, expired", 5, kT, true, false, "expired_path"},
      {"more hops, older, expired", 5, kT - 1, true, false, "expired_path"},
      {"equal", 3, kT, false, false, nullptr},
      {"fewer hops, same", 2, kT, false, false, "same_emission_fewer_hops"},
      {"same hops, newer", 3, kT + 1, false, false, "newer_emission"},
      {"fewer hops, older", 2, kT - 1, false, false, nullptr},
  };
  for (const auto& c : cases) {
    Announcer a;
    auto s = settings(true);
    s.max_random_blobs = 3;
    TransportEngine e(s);
    auto now = drive_clock(e, 10000);
    PathEntry stored;
    stored.hops = 3;
    stored.interface = 9;
    stored.expires = c.expired ? 10000 : 99999;
    stored.random_blobs = {blob_at(kT - 5, 1), blob_at(kT - 2, 2), blob_at(kT, 3)};
    e.path_table.insert(a.hash(), stored);
    if (c.unresponsive) e.path_states.insert(a.hash(), 1);
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, a.frame(c.emission, 7, static_cast<std::uint8_t>(c.hops - 1))).ok());
    const PathEntry& after = *e.path_table.get(a.hash());
    ASSERT_EQ(after.random_blobs.size(), 3u) << c.name;
    EXPECT_EQ(after.random_blobs[0], blob_at(kT - 2, 2)) << c.name;  // oldest one gone
    if (c.reason) {
      EXPECT_EQ(after.hops, c.hops) << c.name;
      EXPECT_EQ(after.interface, 1u) << c.name;
      EXPECT_EQ(after.expires, *now + 604800u * 1000u) << c.name;
      EXPECT_EQ(log.count({std::string("reason=") + c.reason}), 1u) << c.name << log.dump();
      EXPECT_EQ(count_events<PathFound>(e), 1u) << c.name;
      // Every replacement but the unresponsive one resets the path state; that one keeps it.
      const auto* state = e.path_states.get(a.hash());
      ASSERT_NE(state, nullptr) << c.name;
      EXPECT_EQ(*state, c.unresponsive ? 1 : 0) << c.name;
    } else {
      EXPECT_EQ(after.hops, 3) << c.name;
      EXPECT_EQ(after.expires, stored.expires) << c.name;  // a loser never extends the path
      EXPECT_EQ(count_events<PathFound>(e), 0u) << c.name;
      EXPECT_EQ(e.drops_total, 0u) << c.name;
    }
  }
}

// The lifetime a stored path gets from its interface's mode, and a stored path without random
// hashes (emission 0) yielding to any dated announce with no more hops.
TEST(TransportAnnounce, StoredPathLifetimeByInterfaceModeAndEmptyBlobs) {
  struct Case {
    std::optional<InterfaceMode> mode;
    std::uint64_t lifetime;
  };
  const Case cases[] = {{InterfaceMode::AccessPoint, 86'400'000},
                        {InterfaceMode::Roaming, 21'600'000},
                        {InterfaceMode::Gateway, 604'800'000},
                        {std::nullopt, 604'800'000}};
  for (const auto& c : cases) {
    Announcer a;
    TransportEngine e(settings(true));
    auto now = drive_clock(e, 5000);
    if (c.mode) e.interface_modes[1] = *c.mode;
    PathEntry stored;
    stored.hops = 3;
    stored.interface = 9;
    stored.expires = 99999;
    e.path_table.insert(a.hash(), stored);
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, a.frame(kT, 7, 2)).ok());
    const PathEntry& after = *e.path_table.get(a.hash());
    EXPECT_EQ(after.interface, 1u);
    EXPECT_EQ(after.expires, *now + c.lifetime);
    EXPECT_EQ(log.count({"event=PATH_ADD", "reason=newer_emission ok=true table_len=1"}), 1u)
        << log.dump();
  }
}

TEST(TransportAnnounce, RebroadcastDecisions) {
  Announcer a;
  {  // A no-transit interface: the entry records the announce without scheduling it.
    TransportEngine e(settings(true));
    e.interface_transit[1] = false;
    ASSERT_TRUE(feed(e, 1, a.frame(kT)).ok());
    ASSERT_NE(e.announce_table.get(a.hash()), nullptr);
    EXPECT_FALSE(e.announce_table.get(a.hash())->retransmit_timeout.has_value());
  }
  {  // From a local client on a node without transport: due at once, one retry.
    TransportEngine e(settings(false));
    auto now = drive_clock(e, 50);
    e.local_client_interfaces = {4};
    ASSERT_TRUE(feed(e, 4, a.frame(kT)).ok());
    const AnnounceEntry* entry = e.announce_table.get(a.hash());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->retransmit_timeout, *now);
    EXPECT_EQ(entry->retries, 1);
    EXPECT_EQ(*e.local_client_dest_map.get(a.hash()), 4u);
    EXPECT_EQ(*e.local_client_known_dests.get(a.hash()), *now);
  }
  {  // A path response: no rate check, no entry; reported as learned but not relayed.
    TransportEngine e(settings(true));
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, a.frame(kT, 1, 0, true)).ok());
    EXPECT_EQ(e.announce_table.get(a.hash()), nullptr);
    EXPECT_EQ(e.announce_rate_table.size(), 0u);
    ASSERT_EQ(count_events<AnnounceLearnedNotRelayed>(e), 1u);
    EXPECT_EQ(log.count({"event=ANNOUNCE_LEARNED_NOT_RELAYED dst=" + to_string(a.hash()) +
                         " closed=path_response discovery=none"}),
              1u)
        << log.dump();
    EXPECT_TRUE(e.announce_cache.contains(a.hash()));
  }
  {  // A second, newer announce inside the echo window is rate limited: no new entry.
    auto s = settings(true);
    s.announce_echo_window_ms = 10000;
    TransportEngine e(s);
    auto now = drive_clock(e, 100);
    ASSERT_TRUE(feed(e, 1, a.frame(kT, 1)).ok());
    const auto first_due = e.announce_table.get(a.hash())->retransmit_timeout;
    e.event_queue.clear();
    *now = 200;
    ASSERT_TRUE(feed(e, 1, a.frame(kT + 10, 2)).ok());
    EXPECT_EQ(e.announce_table.get(a.hash())->retransmit_timeout, first_due);
    EXPECT_EQ(e.announce_table.get(a.hash())->received_at, 100u);
    ASSERT_EQ(count_events<AnnounceLearnedNotRelayed>(e), 1u);
    for (const auto& ev : e.event_queue) {
      if (const auto* n = std::get_if<AnnounceLearnedNotRelayed>(&ev)) {
        EXPECT_EQ(n->closed, RelayClosedBy::RateLimited);
        EXPECT_EQ(n->discovery, DiscoveryState::None);
      }
    }
    // Hearing the scheduled copy two hops further cancels it only with retries > 0.
    e.announce_table.get_mut(a.hash())->retries = 1;
    e.packet_cache.clear();
    TraceLog log;
    ASSERT_TRUE(feed(e, 2, a.frame(kT + 20, 3, 2)).ok());  // 1 + 2 hops
    EXPECT_FALSE(e.announce_table.get(a.hash())->retransmit_timeout.has_value());
    EXPECT_EQ(log.count({"Rebroadcasted announce has been forwarded by another node"}), 1u);
  }
  {  // Relayed to local clients at once, as Header2 naming this node; never back to the sender.
    TransportEngine e(settings(true));
    e.local_client_interfaces = {4, 5};
    const auto f = a.frame(kT);
    ASSERT_TRUE(feed(e, 4, f).ok());
    ASSERT_EQ(e.action_queue.size(), 1u);
    const auto& relayed = std::get<SendOnInterface>(e.action_queue[0]);
    EXPECT_EQ(relayed.interface, 5u);
    std::vector<std::uint8_t> expected{0x51, 0x00};
    const auto own = h16(kOwnId);
    expected.insert(expected.end(), own.begin(), own.end());
    expected.insert(expected.end(), f.begin() + 2, f.end());
    EXPECT_EQ(hex(relayed.frame), hex(expected));
  }
}

// The rebroadcast delay against a value worked out independently (Python hashlib) from the
// frame's hashable part, the retry byte, the destination and this node's transport id; and the
// jitter window from the interface delay figures.
TEST(TransportAnnounce, RebroadcastDelayAndJitterWindow) {
  TransportEngine e(settings(true));
  const auto f = frame("01", "05", "", kDest, "00", kBody);
  struct Case {
    std::uint8_t attempt;
    std::uint64_t window;
    std::uint64_t delay;
  };
  const Case cases[] = {{0, 500, 166}, {1, 500, 39}, {2, 1000, 645},
                        {3, 7, 3},     {0, 0, 0},    {0, UINT64_MAX, 2284698455904915166u}};
  for (const auto& c : cases) {
    EXPECT_EQ(rebroadcast_delay(e, dest(kDest), f, c.attempt, c.window), c.delay)
        << int{c.attempt} << " " << c.window;
  }
  // The hop byte is not hashed: the same announce one hop further gets the same delay.
  EXPECT_EQ(rebroadcast_delay(e, dest(kDest), frame("01", "06", "", kDest, "00", kBody), 0, 500),
            166u);
  EXPECT_EQ(rebroadcast_jitter_window(e), 500u);
  e.interface_delay_figures = {{1, 100}, {2, 160}};
  EXPECT_EQ(rebroadcast_jitter_window(e), 500u);
  e.interface_delay_figures[3] = 400;
  EXPECT_EQ(rebroadcast_jitter_window(e), 1200u);
}

// The local-client branches of the decision: what a local client announces, a path response
// answering a request that was passed to the local clients, and the relay with its hop ceiling.
TEST(TransportAnnounce, RebroadcastLocalClientBranches) {
  Announcer a;
  struct Case {
    const char* name;
    bool transport;
    InterfaceId arrives_on;
    bool path_response;
    bool pending_local_request;
    bool entry;
    bool due_now;
    std::uint8_t retries;
  };
  const std::vector<Case> cases = {
      {"local client announce on a transport node", true, 4, false, false, true, true, 1},
      {"local client announce without transport", false, 4, false, false, true, true, 1},
      {"local client path response answering a forwarded request", true, 4, true, true, true, true,
       1},
      {"local client path response nobody asked for", true, 4, true, false, false, false, 0},
      {"interface path response with a forwarded request", true, 1, true, true, false, false, 0},
      {"interface announce on a transport node", true, 1, false, false, true, false, 0},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings(c.transport));
    auto now = drive_clock(e, 3000);
    e.local_client_interfaces = {4, 5};
    if (c.pending_local_request) {
      e.pending_local_path_requests[a.hash()] = PendingPathRequest{5, 1000};  // deadline passed
    }
    ASSERT_TRUE(feed(e, c.arrives_on, a.frame(kT, 1, 0, c.path_response)).ok()) << c.name;
    const AnnounceEntry* entry = e.announce_table.get(a.hash());
    ASSERT_EQ(entry != nullptr, c.entry) << c.name;
    if (entry != nullptr) {
      EXPECT_EQ(entry->retransmit_timeout == std::optional<std::uint64_t>(*now), c.due_now)
          << c.name;
      EXPECT_EQ(entry->retries, c.retries) << c.name;
    }
    if (c.pending_local_request && c.arrives_on == 4) {
      EXPECT_FALSE(e.pending_local_path_requests.contains(a.hash())) << c.name;
    }
    EXPECT_EQ(e.local_client_dest_map.contains(a.hash()), c.arrives_on == 4) << c.name;
    EXPECT_EQ(e.announce_rate_table.size(), !c.path_response && c.arrives_on != 4 ? 1u : 0u)
        << c.name;
    // Relayed to every local client but the one it came from.
    std::vector<InterfaceId> relayed;
    for (const auto& action : e.action_queue) {
      if (const auto* one = std::get_if<SendOnInterface>(&action))
        relayed.push_back(one->interface);
    }
    EXPECT_EQ(relayed,
              (c.arrives_on == 4 ? std::vector<InterfaceId>{5} : std::vector<InterfaceId>{4, 5}))
        << c.name;
  }
  // The relay's ceiling is 127 hops even where max_hops allows 128.
  for (const std::uint8_t hop_byte : {126, 127}) {
    auto s = settings(true);
    s.max_hops = 128;
    TransportEngine e(s);
    e.local_client_interfaces = {4};
    ASSERT_TRUE(feed(e, 1, a.frame(kT, 1, hop_byte)).ok());
    ASSERT_TRUE(e.path_table.contains(a.hash())) << int{hop_byte};
    std::size_t to_clients = 0;
    for (const auto& action : e.action_queue)
      to_clients += std::holds_alternative<SendOnInterface>(action);
    EXPECT_EQ(to_clients, hop_byte == 126 ? 1u : 0u) << int{hop_byte};
  }
}

// Hearing the scheduled announce again: one hop further twice, or two hops further once,
// cancels the pending rebroadcast of an entry with retries; without retries it stays.
TEST(TransportAnnounce, HearingTheRebroadcastCancelsOnlyEntriesWithRetries) {
  Announcer a;
  for (const std::uint8_t retries : {0, 1}) {
    auto s = settings(true);
    s.announce_echo_window_ms = 10000;
    TransportEngine e(s);
    auto now = drive_clock(e, 100);
    ASSERT_TRUE(feed(e, 1, a.frame(kT, 1)).ok());  // 1 hop
    e.announce_table.get_mut(a.hash())->retries = retries;
    TraceLog log;
    for (std::uint8_t seed : {2, 3}) {
      *now += 10;
      ASSERT_TRUE(feed(e, 2, a.frame(kT + seed, seed, 1)).ok());  // heard at 2 hops
      const AnnounceEntry& entry = *e.announce_table.get(a.hash());
      EXPECT_EQ(entry.local_rebroadcasts, seed - 1);
      EXPECT_EQ(entry.retransmit_timeout.has_value(), retries == 0 || seed == 2)
          << int{retries} << " after " << int{seed - 1};
    }
    EXPECT_EQ(log.count({"Rebroadcasted announce has been passed on to another node, no further "
                         "tries needed",
                         "dest=" + to_string(a.hash())}),
              retries == 0 ? 0u : 1u)
        << log.dump();
  }
  // Rate blocked as well as rate limited: reported as blocked.
  auto s = settings(true);
  s.announce_echo_window_ms = 10000;
  TransportEngine e(s);
  auto now = drive_clock(e, 100);
  ASSERT_TRUE(feed(e, 1, a.frame(kT, 1)).ok());
  e.announce_rate_table.get_mut(a.hash())->blocked_until = 99999;
  e.event_queue.clear();
  *now = 200;
  ASSERT_TRUE(feed(e, 1, a.frame(kT + 10, 2)).ok());
  ASSERT_EQ(count_events<AnnounceLearnedNotRelayed>(e), 1u);
  for (const auto& ev : e.event_queue) {
    if (const auto* n = std::get_if<AnnounceLearnedNotRelayed>(&ev)) {
      EXPECT_EQ(n->closed, RelayClosedBy::RateBlocked);
    }
  }
  EXPECT_EQ(drops(e, DropReason::AnnounceRateLimited), 1u);
  EXPECT_TRUE(e.announce_cache.contains(a.hash()));
}

TEST(TransportAnnounce, PerDestinationRateLimit) {
  Announcer a;
  TransportEngine e(settings(true));
  e.announce_rate_configs[1] = AnnounceRateConfig{10, 20, 1};
  auto now = drive_clock(e, 0);
  // First sight: recorded. Then violations 1 (within grace 1), then 2: blocked until
  // last + 10 s + 20 s.
  EXPECT_FALSE(check_announce_rate(e, 1, a.hash(), 0));
  EXPECT_FALSE(check_announce_rate(e, 1, a.hash(), 1000));
  EXPECT_TRUE(check_announce_rate(e, 1, a.hash(), 2000));
  EXPECT_EQ(e.announce_rate_table.get(a.hash())->blocked_until, 1000u + 30000u);
  EXPECT_TRUE(check_announce_rate(e, 1, a.hash(), 31000));
  EXPECT_FALSE(check_announce_rate(e, 1, a.hash(), 45000));  // a slow one lowers the count
  // Local clients are never limited; a node without transport limits only configured targets.
  e.local_client_interfaces = {3};
  EXPECT_FALSE(check_announce_rate(e, 3, a.hash(), 45001));
  TransportEngine f(settings(false));
  for (std::uint64_t t = 0; t < 10; ++t) EXPECT_FALSE(check_announce_rate(f, 1, a.hash(), t));
  // Blocked at reception: the path is still stored, the drop counted.
  *now = 46000;
  e.announce_rate_table.get_mut(a.hash())->blocked_until = 50000;
  ASSERT_TRUE(feed(e, 1, a.frame(kT)).ok());
  EXPECT_EQ(drops(e, DropReason::AnnounceRateLimited), 1u);
  EXPECT_TRUE(e.path_table.contains(a.hash()));
  EXPECT_EQ(e.announce_table.get(a.hash()), nullptr);
}

// An unconfigured interface of a transport node: a target of 3600 s, grace 5, no penalty. The
// sixth quick repeat blocks the destination until an hour after the last one let through.
TEST(TransportAnnounce, DefaultRateBlockIsAnHour) {
  Announcer a;
  TransportEngine e(settings(true));
  EXPECT_FALSE(check_announce_rate(e, 1, a.hash(), 1000));  // first sight
  for (std::uint64_t t = 2000; t <= 6000; t += 1000) {
    EXPECT_FALSE(check_announce_rate(e, 1, a.hash(), t)) << t;  // violations 1 to 5: grace
  }
  EXPECT_TRUE(check_announce_rate(e, 1, a.hash(), 7000));
  EXPECT_EQ(e.announce_rate_table.get(a.hash())->blocked_until, 6000u + 3'600'000u);
  EXPECT_EQ(e.announce_rate_table.get(a.hash())->last_announce_at, 6000u);
  EXPECT_TRUE(check_announce_rate(e, 1, a.hash(), 3'606'000));
  // An hour after the last one through, the count comes down and the destination is free.
  EXPECT_FALSE(check_announce_rate(e, 1, a.hash(), 3'606'001));
  EXPECT_EQ(e.announce_rate_table.get(a.hash())->rate_violations, 5u);
}

TEST(TransportAnnounce, RateRecordsAreRewrittenAsTheNewestEntry) {
  StorageCaps caps;
  caps.destinations = 2;
  TransportEngine e(settings(true), caps);
  const auto d = [](std::uint8_t n) {
    DestinationHash h;
    h.bytes[0] = n;
    return h;
  };
  EXPECT_FALSE(check_announce_rate(e, 1, d(1), 0));
  EXPECT_FALSE(check_announce_rate(e, 1, d(2), 0));
  EXPECT_FALSE(check_announce_rate(e, 1, d(1), 10));  // 1 becomes the newest
  EXPECT_FALSE(check_announce_rate(e, 1, d(3), 20));  // evicts 2, not 1
  EXPECT_TRUE(e.announce_rate_table.contains(d(1)));
  EXPECT_FALSE(e.announce_rate_table.contains(d(2)));
  EXPECT_EQ(e.announce_rate_table.get(d(1))->rate_violations, 1);
}

TEST(TransportAnnounce, IngressBurstHoldsUnknownDestinations) {
  // Three distinct destinations within 0.5 s on a new interface: 6/s > 3/s, the third is held.
  const auto announcers = [] {
    std::vector<Announcer> v(3);
    for (std::size_t i = 0; i < 3; ++i) {
      v[i].identity = identity_of(static_cast<std::uint8_t>(0x40 + i));
      v[i].destination = Destination::create(v[i].identity, Direction::In, DestinationType::Single,
                                             "fenra", std::vector<std::string>{"mesh"})
                             .value();
    }
    return v;
  }();
  for (const bool established : {false, true}) {
    auto v = announcers;
    TransportEngine e(settings(true));
    auto now = drive_clock(e, 7'300'000);
    if (established) e.burst_states[1] = BurstState{0, false, 0, 0};
    TraceLog log;
    for (std::size_t i = 0; i < 3; ++i) {
      *now = 7'300'000 + 250 * i;
      ASSERT_TRUE(feed(e, 1, v[i].frame(kT)).ok());
    }
    EXPECT_EQ(e.path_table.size(), established ? 3u : 2u);
    EXPECT_EQ(e.held_announces[1].size(), established ? 0u : 1u);
    EXPECT_EQ(log.count({"event=ANN_HELD", "held=true"}), established ? 0u : 1u) << log.dump();
  }
  // A held announce fed back with from_held is processed whatever the burst.
  Announcer a;
  TransportEngine e(settings(true));
  drive_clock(e, 100);
  e.burst_states[1] = BurstState{100, true, 100, 15100};
  const auto f = a.frame(kT);
  Packet p = unpack_packet(f).value();
  p.hops = 1;
  ASSERT_TRUE(handle_announce_timed(e, p, 1, f, true, false).ok());
  EXPECT_TRUE(e.path_table.contains(a.hash()));
  // hold_announce keeps the fewest hops, the newer on a tie, and at most 256 per interface.
  TransportEngine g(settings());
  const DestinationHash d = dest(kDest);
  EXPECT_TRUE(hold_announce(g, 1, d, std::vector<std::uint8_t>{1}, 3));
  EXPECT_TRUE(hold_announce(g, 1, d, std::vector<std::uint8_t>{2}, 4));
  EXPECT_EQ(g.held_announces[1][d].frame, std::vector<std::uint8_t>{1});
  EXPECT_TRUE(hold_announce(g, 1, d, std::vector<std::uint8_t>{3}, 3));
  EXPECT_EQ(g.held_announces[1][d].frame, std::vector<std::uint8_t>{3});
  for (int i = 1; i < 256; ++i) {
    DestinationHash other;
    other.bytes[0] = static_cast<std::uint8_t>(i);
    other.bytes[1] = 0xFF;
    EXPECT_TRUE(hold_announce(g, 1, other, std::vector<std::uint8_t>{0}, 1));
  }
  DestinationHash last;
  last.bytes.fill(0x99);
  EXPECT_FALSE(hold_announce(g, 1, last, std::vector<std::uint8_t>{0}, 1));
}

// A flood of valid announces for more destinations than any table holds, under small caps:
// after every announce each bounded table (and each packet-cache generation) stays within its
// bound (the previous packet-cache generation: one above its half), and no interface holds more than 256 announces. Interface 1 has the ingress limiter
// switched off, so its announces learn paths, fill the announce and rate tables and the packet
// cache; interface 2 is new and in a burst, so its announces for unknown destinations are held
// until the hold is full and are then dropped.
TEST(TransportAnnounce, FloodOfDestinationsKeepsEveryTableWithinItsBound) {
  StorageCaps caps;
  caps.packet_cache = 16;
  caps.known_identities = 10;
  caps.paths = 12;
  caps.reverse_entries = 8;
  caps.link_entries = 8;
  caps.announce_entries = 6;
  caps.destinations = 9;
  caps.local_client_entries = 4;
  caps.receipts = 4;
  TransportEngine e(settings(true), caps);
  auto now = drive_clock(e, 1'000'000);
  e.ingress_control[1] = false;

  constexpr std::size_t kFlood = 640;  // 320 per interface: above every cap and the hold of 256
  std::map<std::string, std::uint64_t> reached;
  std::size_t most_held = 0;
  for (std::size_t i = 0; i < kFlood; ++i) {
    std::vector<std::uint8_t> key(64, 0x5A);
    key[0] = static_cast<std::uint8_t>(i);
    key[1] = static_cast<std::uint8_t>(i >> 8);
    key[32] = static_cast<std::uint8_t>(i);
    key[33] = static_cast<std::uint8_t>(i >> 8);
    Announcer a;
    a.identity = Identity::from_private_key(key).value();
    a.destination = Destination::create(a.identity, Direction::In, DestinationType::Single,
                                        "fenra", std::vector<std::string>{"mesh"})
                        .value();
    const InterfaceId iface = i % 2 == 0 ? 1 : 2;
    *now += 20;
    const auto fed = feed(e, iface, a.frame(kT + i, static_cast<std::uint8_t>(i), 1));
    ASSERT_TRUE(fed.ok()) << i;
    if (i % 64 == 63) release_held_announces(e);

    for (const TableSize& t : table_sizes(e)) {
      reached[t.name] = std::max(reached[t.name], t.count);
      // The current generation rotates once it holds more than half the capacity, so the
      // previous one holds up to one hash above the half the census shows as its bound.
      const std::uint64_t slack = std::string_view(t.name) == "packet_cache_prev" ? 1 : 0;
      if (t.bound) ASSERT_LE(t.count, *t.bound + slack) << t.name << " after announce " << i;
    }
    ASSERT_LE(e.packet_cache.size() + e.packet_cache_prev.size(), caps.packet_cache + 1);
    for (const auto& [held_iface, held] : e.held_announces) {
      ASSERT_LE(held.size(), 256u) << "iface " << held_iface << " after announce " << i;
      most_held = std::max(most_held, held.size());
    }
  }
  // The flood did reach the bounds it was checked against (the checks above were not idle).
  EXPECT_EQ(reached["path_table"], caps.paths);
  EXPECT_EQ(reached["announce_table"], caps.announce_entries);
  EXPECT_EQ(reached["announce_rate_table"], caps.destinations);
  EXPECT_EQ(reached["announce_cache"], caps.destinations);
  EXPECT_EQ(reached["known_identities"], caps.known_identities);
  EXPECT_EQ(reached["packet_cache"], caps.packet_cache / 2);
  EXPECT_EQ(reached["packet_cache_prev"], caps.packet_cache / 2 + 1);
  EXPECT_EQ(most_held, 256u);
  // Interface 2's first two announces pass (no rate is taken from fewer than three arrivals);
  // every later one is held while the hold has room and dropped once it has none.
  EXPECT_EQ(drops(e, DropReason::IngressBurstAnnounce), kFlood / 2 - 2 - 256);
}

// The announce burst test on its own: the frequency from the ring, the thresholds of a new and
// an established interface (equality never starts a burst), and the end of a burst, which waits
// 15 s and needs more than five samples left.
TEST(TransportAnnounce, IngressBurstTestThresholdsAndItsEnd) {
  struct Case {
    const char* name;
    std::deque<std::uint64_t> ring;  // relative to now = 8,000,000
    bool established;
    bool limited;
  };
  const std::vector<Case> cases = {
      {"two samples: no frequency", {0, 1}, false, false},
      {"exactly 3 per second", {1000, 500, 0}, false, false},
      {"just above 3 per second", {999, 500, 0}, false, true},
      {"6 per second on an established interface", {500, 300, 100}, true, false},
      {"just above 10 per second on an established one", {299, 200, 100}, true, true},
  };
  constexpr std::uint64_t kNow = 8'000'000;
  for (const auto& c : cases) {
    TransportEngine e(settings(true));
    drive_clock(e, kNow);
    if (c.established) e.burst_states[1] = BurstState{};
    for (const std::uint64_t back : c.ring) e.announce_arrivals[1].push_back(kNow - back);
    EXPECT_EQ(should_ingress_limit(e, 1), c.limited) << c.name;
    EXPECT_EQ(e.burst_states[1].ingress_active, c.limited) << c.name;
    if (c.limited) {
      EXPECT_EQ(e.burst_states[1].ingress_activated_at, kNow) << c.name;
      EXPECT_EQ(e.burst_states[1].ingress_release_at, kNow + 15000) << c.name;
    }
    if (!c.established) {
      EXPECT_EQ(e.burst_states[1].created_at, kNow) << c.name;
    }
  }

  // An active burst: quiet, 15 s on, but five samples left: still active. Six: it ends, and
  // the call that ends it still answers true.
  for (const std::size_t left : {5u, 6u}) {
    TransportEngine e(settings(true));
    auto now = drive_clock(e, 100'000);
    e.burst_states[1] = BurstState{100'000, true, 100'000, 115'000};
    *now = 115'001;
    for (std::size_t i = 0; i < left; ++i) e.announce_arrivals[1].push_back(112'000 + i);
    EXPECT_TRUE(should_ingress_limit(e, 1)) << left;
    EXPECT_EQ(e.burst_states[1].ingress_active, left == 5) << left;
    EXPECT_EQ(should_ingress_limit(e, 1), left == 5) << left;
  }
  // Not before 15 s, however quiet.
  TransportEngine e(settings(true));
  auto now = drive_clock(e, 100'000);
  e.burst_states[1] = BurstState{100'000, true, 100'000, 115'000};
  *now = 115'000;
  for (std::size_t i = 0; i < 8; ++i) e.announce_arrivals[1].push_back(100'000 + i);
  EXPECT_TRUE(should_ingress_limit(e, 1));
  EXPECT_TRUE(e.burst_states[1].ingress_active);
  EXPECT_EQ(e.announce_arrivals[1].size(), 7u);  // the oldest, over 10 s old, went
}

TEST(TransportPathRequestBurst, ThresholdsHysteresisAndSampleAging) {
  for (const bool established : {false, true}) {
    TransportEngine e(settings(true));
    auto now = drive_clock(e, 8'000'000);
    if (established) e.burst_states[1] = BurstState{0, false, 0, 0, false, 0};
    e.incoming_pr_times[1] = {7'999'500, 7'999'700, 7'999'900};  // 6 per second
    EXPECT_EQ(path_request_burst_active(e, 1), !established);
    if (established) continue;
    // Quiet, but active until 15 s have passed; the call that ends it still answers true.
    e.incoming_pr_times[1] = {7'999'500};
    *now = 8'015'000;
    EXPECT_TRUE(path_request_burst_active(e, 1));
    EXPECT_TRUE(e.burst_states[1].path_request_active);
    *now = 8'015'001;
    EXPECT_TRUE(path_request_burst_active(e, 1));
    EXPECT_FALSE(path_request_burst_active(e, 1));
  }
  // An oldest sample over 10 s old is dropped, but still counts in this call's frequency.
  TransportEngine e(settings(true));
  drive_clock(e, 12'000);
  e.incoming_pr_times[2] = {0, 11'999, 11'999};
  EXPECT_FALSE(path_request_burst_active(e, 2));  // 3 / 12 s
  EXPECT_EQ(e.incoming_pr_times[2].size(), 2u);
  EXPECT_EQ(e.burst_states[2].created_at, 12'000u);
}

TEST(TransportAnnounceClock, TimestampTable) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> wall;
    std::optional<TimeAnchor> anchor;
    std::uint64_t now_ms;
    std::uint64_t expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"floor", 1790367224, std::nullopt, 0, 1790367224, false},
      {"ceiling", 7258118400, std::nullopt, 0, 7258118400, false},
      {"below floor", 1790367223, std::nullopt, 0, 1790367223, true},
      {"above ceiling", 7258118401, std::nullopt, 0, 7258118401, true},
      {"beyond 40 bits", std::uint64_t{1} << 40, std::nullopt, 0, (std::uint64_t{1} << 40) - 1,
       true},
      {"no clock, no anchor", std::nullopt, std::nullopt, 0, 1790367224, false},
      {"no clock, uptime", std::nullopt, std::nullopt, 61999, 1790367224 + 61, false},
      {"no clock, anchor", std::nullopt, TimeAnchor{2000000000, 5000}, 15999, 2000000010, false},
      {"no clock, anchor ahead", std::nullopt, TimeAnchor{2000000000, 5000}, 100, 2000000000,
       false},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings());
    e.clock.wall_secs = [w = c.wall] { return w; };
    e.time_anchor = c.anchor;
    TraceLog log;
    EXPECT_EQ(announce_timestamp_secs(e, c.now_ms), c.expected) << c.name;
    EXPECT_EQ(announce_timestamp_secs(e, c.now_ms), c.expected) << c.name;
    EXPECT_EQ(log.count({"wall clock is implausible"}), c.warns ? 1u : 0u) << c.name;
    EXPECT_EQ(e.wall_clock_warned, c.warns) << c.name;
  }
}

TEST(TransportAnnounceClock, LearningFromAnnounces) {
  TransportEngine e(settings());
  e.clock.wall_secs = [] { return std::optional<std::uint64_t>(); };
  learn_time_from_announce(e, 1790367223, 0);  // implausible: ignored
  EXPECT_FALSE(e.time_learned);
  learn_time_from_announce(e, 2000000000, 1000);  // first: adopted outright
  ASSERT_TRUE(e.time_anchor.has_value());
  EXPECT_EQ(e.time_anchor->wall_secs, 2000000000u);
  EXPECT_EQ(e.time_anchor->taken_at_ms, 1000u);
  learn_time_from_announce(e, 2000000000 + 5 * 86400, 2000);  // at most a day ahead
  EXPECT_EQ(e.time_anchor->wall_secs, 2000000001u + 86400u);
  learn_time_from_announce(e, 2000000000, 3000);  // at or below the estimate: nothing
  EXPECT_EQ(e.time_anchor->taken_at_ms, 2000u);
  // A readable wall clock: announces never move the anchor.
  TransportEngine f(settings());
  f.clock.wall_secs = [] { return std::optional<std::uint64_t>(100); };
  learn_time_from_announce(f, 2000000000, 0);
  EXPECT_FALSE(f.time_anchor.has_value());
  // Reception feeds the clock, echo of an own destination included.
  Announcer a;
  TransportEngine g(settings());
  g.clock.wall_secs = [] { return std::optional<std::uint64_t>(); };
  g.local_destinations.insert(a.hash().bytes);
  ASSERT_TRUE(feed(g, 1, a.frame(kT)).ok());
  EXPECT_TRUE(g.time_learned);
  EXPECT_EQ(g.time_anchor->wall_secs, kT);
}

// A announces; the transport engine T learns the path and relays the announce at once to B, a
// program attached to T as a local client. B then sends data to A by the path it learned:
// through T, which forwards by its own path table.
TEST(TransportMesh, AnnouncesGivePathFoundAndDataFollowsTheLearnedPaths) {
  const std::string t_id = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  TransportEngine a = engine_named("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false);
  TransportEngine t = engine_named(t_id, true);
  TransportEngine b = engine_named("cccccccccccccccccccccccccccccccc", false);
  t.local_client_interfaces = {2};  // B's connection
  b.shared_instance_interface = 1;  // B is a client of T's instance
  Announcer announcer;
  a.local_destinations.insert(announcer.hash().bytes);

  Air air;
  Wire a1(1, &t, 1, &air), t1(1, &a, 1, &air), t2(2, &b, 1, &air), b1(1, &t, 2, &air);
  std::map<TransportEngine*, std::vector<DispatchInterface*>> wires{
      {&a, {&a1}}, {&t, {&t1, &t2}}, {&b, {&b1}}};
  const auto run = [&] {
    for (auto* e : {&a, &t, &b}) {
      dispatch_actions(wires[e], std::exchange(e->action_queue, {}), e->interface_ifac);
    }
    while (!air.empty()) {
      auto [to, iface, bytes] = std::move(air.front());
      air.pop_front();
      ASSERT_TRUE(feed(*to, iface, bytes).ok());
      dispatch_actions(wires[to], std::exchange(to->action_queue, {}), to->interface_ifac);
    }
  };

  broadcast_packet(a, announcer.frame(announce_timestamp_secs(a, a.now_ms())));
  run();
  ASSERT_EQ(count_events<PathFound>(t), 1u);
  ASSERT_EQ(count_events<PathFound>(b), 1u);
  EXPECT_EQ(t.path_table.get(announcer.hash())->hops, 1);
  const PathEntry& at_b = *b.path_table.get(announcer.hash());
  EXPECT_EQ(at_b.hops, 1);
  EXPECT_EQ(at_b.next_hop, h16(t_id));
  EXPECT_EQ(a.announces_accepted, 0u);  // A does not learn its own destination

  const auto data = frame("00", "00", "", to_string(announcer.hash()), "00", kBody);
  ASSERT_TRUE(send_to_destination(b, announcer.hash(), data).ok());
  run();
  EXPECT_EQ(t.packets_forwarded, 1u);
  std::size_t delivered = 0;
  for (const auto& ev : a.event_queue) {
    if (const auto* d = std::get_if<DeliverLocal>(&ev)) {
      ++delivered;
      EXPECT_EQ(hex(d->packet->payload.bytes()), kBody);
      EXPECT_EQ(*d->packet_hash, full_packet_hash(data));
    }
  }
  EXPECT_EQ(delivered, 1u);
}

}  // namespace
}  // namespace bravindle
