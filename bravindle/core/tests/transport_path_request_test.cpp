// Path requests: their wire form, the send and arrival rings with egress limiting, origination
// with its 20 s limit, the handler's decisions, re-origination, discovery answers and path
// solicitation.

#include <gtest/gtest.h>

#include "bravindle/core/transport.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

// The plain destination "rnstransport.path.request".
const std::string kPrDest = "6b9f66014d9853faab220fba47d02761";
const std::string kTag = "11111111111111111111111111111111";
const std::string kTag2 = "22222222222222222222222222222222";
const std::string kPeerId = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

std::vector<std::uint8_t> request_frame(const std::string& body) {
  return frame("08", "00", "", kPrDest, "00", body);
}

std::vector<std::vector<std::uint8_t>> sent_on(const TransportEngine& e, InterfaceId iface) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& a : e.action_queue) {
    if (const auto* s = std::get_if<SendOnInterface>(&a); s && s->interface == iface) {
      out.push_back(s->frame);
    }
  }
  return out;
}
std::vector<const Broadcast*> broadcasts(const TransportEngine& e) {
  std::vector<const Broadcast*> out;
  for (const auto& a : e.action_queue) {
    if (const auto* b = std::get_if<Broadcast>(&a)) out.push_back(b);
  }
  return out;
}

// A transport node with four named interfaces.
struct Relay {
  TransportEngine e{settings(true)};
  std::shared_ptr<std::uint64_t> now = drive_clock(e, 100'000);
  Relay() {
    for (InterfaceId i = 1; i <= 4; ++i) e.interface_names[i] = "if" + std::to_string(i);
  }
  void path(const std::string& d, InterfaceId iface, std::uint8_t hops,
            std::optional<std::string> next_hop = std::nullopt) {
    PathEntry p;
    p.interface = iface;
    p.hops = hops;
    p.expires = *now + 1'000'000;
    if (next_hop) p.next_hop = h16(*next_hop);
    e.path_table.insert(dest(d), p);
  }
  void cache(const std::string& d, std::uint8_t hops) {
    // An announce frame as cached: header 1, hops, destination, context, body.
    e.announce_cache.insert(
        dest(d), frame("01", hops == 255 ? "ff" : "0" + std::to_string(hops), "", d, "00", kBody));
  }
};

TEST(PathRequestPacket, WireFormByteForByte) {
  struct Case {
    const char* name;
    bool transport;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"endpoint: destination and tag", false, "0800" + kPrDest + "00" + kDest + kTag},
      {"transport node: destination, own id and tag", true,
       "0800" + kPrDest + "00" + kDest + kOwnId + kTag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportEngine e(settings(c.transport));
    const auto built = build_path_request_packet(e, dest(kDest), h16(kTag));
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(hex(built.value()), c.expected);
    EXPECT_TRUE(e.action_queue.empty());
    EXPECT_TRUE(e.outgoing_pr_times.empty());
  }
  // The engine's own tag: the node time big-endian, then the destination's first 8 bytes.
  const Hash16 tag = own_path_request_tag(1000, dest("0102030405060708090a0b0c0d0e0f10"));
  EXPECT_EQ(hex(std::vector<std::uint8_t>(tag.begin(), tag.end())),
            "00000000000003e80102030405060708");
}

TEST(PathLifetime, OnlyAccessPointAndRoamingHaveFixedLifetimes) {
  TransportEngine e(settings());
  e.settings.path_expiry_secs = 1000;
  const std::vector<std::pair<std::optional<InterfaceMode>, std::uint64_t>> cases = {
      {std::nullopt, 1'000'000},
      {InterfaceMode::AccessPoint, 86'400'000},
      {InterfaceMode::Roaming, 21'600'000},
      {InterfaceMode::Gateway, 1'000'000},
      {InterfaceMode::Boundary, 1'000'000},
  };
  for (const auto& [mode, lifetime] : cases) {
    if (mode) e.interface_modes[9] = *mode;
    EXPECT_EQ(path_lifetime_ms(e, 9), lifetime);
  }
}

TEST(PathRequestEgress, RingsAndTheEgressLimit) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ages;  // ms before now, oldest first
    bool limited;
    std::size_t left;  // entries kept after the call
  };
  const std::vector<Case> cases = {
      {"6 over 1000 ms", {1000, 800, 600, 400, 200, 0}, true, 6},
      {"5 over 1000 ms", {1000, 750, 500, 250, 0}, false, 5},
      {"6 over 1200 ms is 5.0/s", {1200, 1000, 800, 400, 200, 0}, false, 6},
      {"stale oldest is dropped", {10'001, 1000, 800, 600, 400, 200, 0}, false, 6},
      {"oldest at now", {0, 0, 0, 0, 0, 0, 0}, false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay r;
    r.e.egress_control[2] = 1;
    for (const auto a : c.ages) r.e.outgoing_pr_times[2].push_back(*r.now - a);
    EXPECT_EQ(egress_limited_interfaces(r.e, 1),
              c.limited ? std::vector<InterfaceId>{2} : std::vector<InterfaceId>{});
    EXPECT_EQ(r.e.outgoing_pr_times[2].size(), c.left);
  }
  {  // 48 sends over 9 s: limited, nothing forgotten; the excluded interface never listed;
     // without egress control never limited.
    Relay r;
    for (const InterfaceId i : {InterfaceId{2}, InterfaceId{3}, InterfaceId{4}}) {
      for (int k = 0; k < 48; ++k) r.e.outgoing_pr_times[i].push_back(*r.now - 9'000 + k * 180);
    }
    r.e.egress_control[2] = 1;
    r.e.egress_control[3] = 1;
    EXPECT_EQ(egress_limited_interfaces(r.e, 3), std::vector<InterfaceId>{2});
    EXPECT_EQ(r.e.outgoing_pr_times[2].size(), 48u);
  }
  {  // Egress control everywhere but nothing sent yet.
    Relay r;
    for (InterfaceId i = 1; i <= 4; ++i) r.e.egress_control[i] = 1;
    EXPECT_TRUE(egress_limited_interfaces(r.e, 0).empty());
  }
  {  // Recording on every interface keeps 48 per ring.
    Relay r;
    for (int k = 0; k < 48; ++k) r.e.outgoing_pr_times[1].push_back(k);
    const std::vector<InterfaceId> excluded{3};
    note_pr_egress_all(r.e, true, 2, excluded);
    EXPECT_EQ(r.e.outgoing_pr_times[1].size(), 48u);
    EXPECT_EQ(r.e.outgoing_pr_times[1].front(), 1u);
    EXPECT_EQ(r.e.outgoing_pr_times[1].back(), *r.now);
    EXPECT_FALSE(r.e.outgoing_pr_times.contains(2));
    EXPECT_FALSE(r.e.outgoing_pr_times.contains(3));
    EXPECT_EQ(r.e.outgoing_pr_times[4].size(), 1u);
  }
}

TEST(RequestPath, OncePerTwentySecondsOnOneInterfaceOrAll) {
  Relay r;
  const Hash16 tag = h16(kTag);
  ASSERT_TRUE(request_path(r.e, dest(kDest), InterfaceId{2}, tag).ok());
  ASSERT_EQ(sent_on(r.e, 2).size(), 1u);
  EXPECT_EQ(hex(sent_on(r.e, 2)[0]), "0800" + kPrDest + "00" + kDest + kOwnId + kTag);
  EXPECT_EQ(r.e.packet_tx_count, 1u);
  EXPECT_EQ(r.e.outgoing_pr_times[2].size(), 1u);
  EXPECT_EQ(r.e.outgoing_pr_times.size(), 1u);

  r.e.action_queue.clear();
  *r.now += 19'999;
  ASSERT_TRUE(request_path(r.e, dest(kDest), std::nullopt, tag).ok());
  EXPECT_TRUE(r.e.action_queue.empty());
  *r.now += 1;
  ASSERT_TRUE(request_path(r.e, dest(kDest), std::nullopt, tag).ok());
  ASSERT_EQ(broadcasts(r.e).size(), 1u);
  for (InterfaceId i = 1; i <= 4; ++i) EXPECT_FALSE(r.e.outgoing_pr_times[i].empty());
  EXPECT_TRUE(is_known_packet(r.e, full_packet_hash(broadcasts(r.e)[0]->frame)));

  // A time recorded ahead of the clock holds requests back until it has passed by 20 s.
  Relay ahead;
  ahead.e.path_requests.insert(dest(kDest), *ahead.now + 5'000);
  *ahead.now += 24'999;
  ASSERT_TRUE(request_path(ahead.e, dest(kDest), std::nullopt, tag).ok());
  EXPECT_TRUE(ahead.e.action_queue.empty());

  // A path over an offline interface turns unresponsive, also when no request goes out.
  Relay off;
  off.path(kDest, 3, 2);
  off.e.offline_interfaces.insert(3);
  off.e.path_requests.insert(dest(kDest), *off.now);
  ASSERT_TRUE(request_path(off.e, dest(kDest), std::nullopt, tag).ok());
  EXPECT_TRUE(off.e.action_queue.empty());
  EXPECT_EQ(*off.e.path_states.get(dest(kDest)), 1);
}

TEST(PathRequestHandling, ParsingDuplicatesAndLocalDestinations) {
  {  // A 31-byte payload is dropped before anything is recorded.
    Relay r;
    TraceLog log;
    ASSERT_TRUE(feed(r.e, 1, request_frame(kDest + kTag.substr(0, 30))).ok());
    EXPECT_EQ(log.count({"Dropped truncated path request", "len=31"}), 1u);
    EXPECT_TRUE(r.e.incoming_pr_times.empty());
    EXPECT_TRUE(r.e.path_request_tags.empty());
  }
  {  // The same destination and tag on a second interface: a duplicate, its arrival counted.
    Relay r;
    TraceLog log;
    ASSERT_TRUE(feed(r.e, 1, request_frame(kDest + kTag)).ok());
    ASSERT_TRUE(feed(r.e, 2, request_frame(kDest + kPeerId + kTag)).ok());
    EXPECT_EQ(log.count({"Ignoring duplicate path request for <" + kDest + ">"}), 1u);
    EXPECT_EQ(r.e.incoming_pr_times[2].size(), 1u);
    EXPECT_EQ(r.e.path_request_tags.size(), 1u);
    EXPECT_EQ(r.e.path_request_tag_set.size(), 1u);
  }
  {  // A 40-byte payload: requester from bytes 16-31, tag from the last 16 bytes.
    Relay r;
    const std::string body = kDest + kPeerId.substr(0, 16) + kTag;  // 16 + 8 + 16 bytes
    r.path(kDest, 3, 2, kPeerId.substr(0, 16) + kTag.substr(0, 16));
    r.cache(kDest, 1);
    ASSERT_TRUE(feed(r.e, 1, request_frame(body)).ok());
    EXPECT_TRUE(r.e.announce_table.empty());  // next hop is the requester
    PathRequestKey key{};
    const auto want = unhex(kDest + kTag);
    std::copy(want.begin(), want.end(), key.begin());
    EXPECT_TRUE(r.e.path_request_tag_set.contains(key));
  }
  {  // Own destination: the node answers, also for a local client and without transport.
    TransportEngine e(settings(false));
    e.local_client_interfaces = {5};
    e.local_destinations.insert(h16(kDest));
    ASSERT_TRUE(feed(e, 5, request_frame(kDest + kTag)).ok());
    ASSERT_EQ(e.event_queue.size(), 1u);
    const auto* ask = std::get_if<LocalPathRequest>(&e.event_queue[0]);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->destination_hash, dest(kDest));
    EXPECT_EQ(ask->interface, 5u);
    EXPECT_TRUE(e.action_queue.empty());
  }
}

TEST(PathRequestHandling, AnswersFromKnownPaths) {
  {  // The requester is the path's next hop: nothing at all.
    Relay r;
    r.path(kDest, 3, 2, kPeerId);
    r.cache(kDest, 1);
    ASSERT_TRUE(feed(r.e, 1, request_frame(kDest + kPeerId + kTag)).ok());
    EXPECT_TRUE(r.e.announce_table.empty());
    EXPECT_TRUE(r.e.action_queue.empty());
    EXPECT_TRUE(r.e.discovery_path_requests.empty());
  }
  struct Grace {
    const char* name;
    std::optional<InterfaceMode> mode;
    InterfaceId path_iface;
    std::optional<std::uint64_t> grace;  // none: not answered
  };
  const std::vector<Grace> graces = {
      {"full", std::nullopt, 3, 400},
      {"roaming, path elsewhere", InterfaceMode::Roaming, 3, 1900},
      {"roaming, path on the same interface", InterfaceMode::Roaming, 1, std::nullopt},
      {"gateway", InterfaceMode::Gateway, 3, 400},
  };
  for (const auto& g : graces) {
    SCOPED_TRACE(g.name);
    Relay r;
    if (g.mode) r.e.interface_modes[1] = *g.mode;
    r.path(kDest, g.path_iface, 4);
    r.cache(kDest, 3);
    ASSERT_TRUE(feed(r.e, 1, request_frame(kDest + kTag)).ok());
    const AnnounceEntry* entry = r.e.announce_table.get(dest(kDest));
    if (!g.grace) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->retransmit_timeout, *r.now + *g.grace);
    EXPECT_EQ(entry->attached_interface, InterfaceId{1});
    EXPECT_EQ(entry->hops, 4);  // the path's hop count
    EXPECT_EQ(entry->retries, 1);
    EXPECT_TRUE(entry->block_rebroadcasts);
    EXPECT_EQ(r.e.known_dest_use.get(dest(kDest))->time, *r.now);
    EXPECT_TRUE(r.e.action_queue.empty());  // nothing goes out before the grace
  }
  {  // A local client is answered at once, from this node, with the announce's hops + 1.
    for (const auto& [cached_hops, answered] :
         std::vector<std::pair<std::uint8_t, std::string>>{{3, "04"}, {255, "ff"}}) {
      Relay r;
      r.e.local_client_interfaces = {4};
      r.path(kDest, 3, 4);
      r.cache(kDest, cached_hops);
      ASSERT_TRUE(feed(r.e, 4, request_frame(kDest + kTag)).ok());
      ASSERT_EQ(sent_on(r.e, 4).size(), 1u);
      EXPECT_EQ(hex(sent_on(r.e, 4)[0]), "51" + answered + kOwnId + kDest + "00" + kBody);
      EXPECT_TRUE(r.e.announce_table.empty());
      EXPECT_EQ(r.e.outgoing_announce_times[4].size(), 1u);
    }
  }
  {  // Without transport a request from the network is not answered from the cache.
    TransportEngine e(settings(false));
    drive_clock(e, 1000);
    e.interface_names = {{1, "a"}, {2, "b"}};
    PathEntry p;
    p.interface = 2;
    p.hops = 2;
    p.expires = 1'000'000;
    e.path_table.insert(dest(kDest), p);
    e.announce_cache.insert(dest(kDest), frame("01", "01", "", kDest, "00", kBody));
    ASSERT_TRUE(feed(e, 1, request_frame(kDest + kTag)).ok());
    EXPECT_TRUE(e.announce_table.empty());
    EXPECT_TRUE(e.action_queue.empty());
  }
}

TEST(PathRequestHandling, UnknownDestinations) {
  {  // A local client's request goes unchanged to every other non-client interface.
    TransportEngine e(settings(false));
    e.interface_names = {{1, "a"}, {2, "b"}, {4, "client"}, {5, "other client"}};
    e.local_client_interfaces = {4, 5};
    const auto f = request_frame(kDest + kTag);
    ASSERT_TRUE(feed(e, 4, f).ok());
    EXPECT_EQ(sent_on(e, 1), std::vector<std::vector<std::uint8_t>>{f});
    EXPECT_EQ(sent_on(e, 2), std::vector<std::vector<std::uint8_t>>{f});
    EXPECT_TRUE(sent_on(e, 4).empty());
    EXPECT_TRUE(sent_on(e, 5).empty());
    EXPECT_EQ(e.packet_tx_count, 2u);
  }
  {  // A discovery interface under a burst: only the message.
    Relay r;
    r.e.interface_modes[1] = InterfaceMode::AccessPoint;
    r.e.burst_states[1].path_request_active = true;
    r.e.burst_states[1].path_request_activated_at = *r.now;
    TraceLog log;
    ASSERT_TRUE(feed(r.e, 1, request_frame(kDest + kTag)).ok());
    EXPECT_EQ(log.count({"Not re-originating recursive path request, PR ingress burst limit active",
                         "dest=" + kDest, "iface=if1"}),
              1u);
    EXPECT_TRUE(r.e.discovery_path_requests.empty());
    EXPECT_TRUE(r.e.action_queue.empty());
  }
  {  // Discovery: remembered once, the recursive request sent under the requester's tag each
     // time, busy interfaces held back.
    Relay r;
    r.e.interface_modes[1] = InterfaceMode::Gateway;
    r.e.broadcast_context = h16(kOtherId);
    r.e.egress_control[3] = 1;
    for (int k = 0; k < 10; ++k) r.e.outgoing_pr_times[3].push_back(*r.now - 500 + k * 50);
    TraceLog log;
    ASSERT_TRUE(feed(r.e, 1, request_frame(kDest + kPeerId + kTag)).ok());
    const auto first = *r.e.discovery_path_requests.get(dest(kDest));
    EXPECT_EQ(first.interface, 1u);
    EXPECT_EQ(first.deadline, *r.now + 30'000);
    EXPECT_EQ(r.e.discovery_contexts.at(dest(kDest)), h16(kOtherId));
    auto sent = broadcasts(r.e);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0]->frame), "0800" + kPrDest + "00" + kDest + kOwnId + kTag);
    EXPECT_EQ(sent[0]->exclude, InterfaceId{1});
    EXPECT_EQ(sent[0]->skip, std::vector<InterfaceId>{3});
    EXPECT_EQ(sent[0]->via_peer, h16(kOtherId));
    EXPECT_EQ(
        log.count({"Not sending recursive path request, egress limiting active", "iface=if3"}), 1u);
    EXPECT_EQ(r.e.outgoing_pr_times[2].size(), 1u);
    EXPECT_FALSE(r.e.outgoing_pr_times.contains(1));

    r.e.action_queue.clear();
    *r.now += 1000;
    ASSERT_TRUE(feed(r.e, 1, request_frame(kDest + kPeerId + kTag2)).ok());
    EXPECT_EQ(log.count({"Already have a pending discovery path request for <" + kDest + ">"}), 1u);
    EXPECT_EQ(r.e.discovery_path_requests.get(dest(kDest))->deadline, first.deadline);
    ASSERT_EQ(broadcasts(r.e).size(), 1u);
    EXPECT_TRUE(hex(broadcasts(r.e)[0]->frame).ends_with(kTag2));
  }
  {  // A cached announce without a path makes a full interface discover too.
    Relay r;
    r.cache(kDest, 2);
    ASSERT_TRUE(feed(r.e, 1, request_frame(kDest + kTag)).ok());
    EXPECT_TRUE(r.e.discovery_path_requests.contains(dest(kDest)));
  }
}

TEST(Reorigination, ChoosesPeeredInterfacesOtherThanTheArrivalOne) {
  Relay r;  // interfaces 1 to 4, plus 5 and 6 below
  r.e.interface_names[5] = "if5";
  r.e.interface_names[6] = "if6";
  r.e.interface_peers = {{1, 9}, {2, 3}, {3, 0}, {4, 2}, {5, 1}, {6, 4}};
  r.e.local_client_interfaces = {4};
  r.e.offline_interfaces = {5};
  const std::vector<InterfaceId> none;
  // 3 has a zero count, 4 is a local client, 5 is offline; 1 is where the request came from.
  EXPECT_EQ(reorigination_interfaces(r.e, 1, none), (std::vector<InterfaceId>{2, 6}));
  const std::vector<InterfaceId> six = {6};
  EXPECT_EQ(reorigination_interfaces(r.e, 1, six), (std::vector<InterfaceId>{2}));
  r.e.interface_peers.erase(2);  // no entry: never chosen
  EXPECT_EQ(reorigination_interfaces(r.e, 1, six), (std::vector<InterfaceId>{}));
  // The arrival interface is never chosen, even as the only one with peers.
  r.e.interface_peers = {{1, 9}};
  EXPECT_EQ(reorigination_interfaces(r.e, 1, none), (std::vector<InterfaceId>{}));
  // Every interface offline or excluded: nothing.
  r.e.interface_peers = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}};
  r.e.local_client_interfaces.clear();
  r.e.offline_interfaces = {1, 2, 3};
  const std::vector<InterfaceId> rest = {4, 5, 6};
  EXPECT_EQ(reorigination_interfaces(r.e, 9, rest), (std::vector<InterfaceId>{}));
}

TEST(Reorigination, AsksPeeredInterfacesUnderItsOwnTag) {
  const auto setup = [](Relay& r) {
    r.e.interface_peers = {{2, 3}, {3, 1}, {4, 2}};
    r.e.local_client_interfaces = {4};
  };
  {  // A healthy known path: nothing.
    Relay r;
    setup(r);
    r.path(kDest, 2, 2);
    ASSERT_TRUE(reoriginate_path_request(r.e, dest(kDest), 1).ok());
    EXPECT_TRUE(r.e.action_queue.empty());
    EXPECT_TRUE(r.e.path_requests.empty());
  }
  {  // The path's interface is offline: asked on the others with peers, in order.
    Relay r;
    setup(r);
    r.path(kDest, 3, 2);
    r.e.offline_interfaces.insert(3);
    TraceLog log;
    ASSERT_TRUE(reoriginate_path_request(r.e, dest(kDest), 1).ok());
    EXPECT_EQ(*r.e.path_states.get(dest(kDest)), 1);
    const std::string tag = "00000000000186a0" + kDest.substr(0, 16);  // node time 100 000
    ASSERT_EQ(sent_on(r.e, 2).size(), 1u);
    EXPECT_EQ(hex(sent_on(r.e, 2)[0]), "0800" + kPrDest + "00" + kDest + kOwnId + tag);
    EXPECT_TRUE(sent_on(r.e, 3).empty());  // offline
    EXPECT_TRUE(sent_on(r.e, 4).empty());  // a local client
    EXPECT_TRUE(sent_on(r.e, 1).empty());  // where the request came from
    EXPECT_EQ(log.count({"event=PR_REORIG", "iface_in=if1", "iface_out=if2", "peers=3"}), 1u);
    EXPECT_TRUE(r.e.reoriginated_destinations.contains(dest(kDest)));
    EXPECT_EQ(r.e.discovery_path_requests.get(dest(kDest))->interface, 1u);
  }
  {  // A request sent 19 999 ms ago holds it back; at 20 000 ms it goes.
    Relay r;
    setup(r);
    r.e.path_requests.insert(dest(kDest), *r.now - 19'999);
    ASSERT_TRUE(reoriginate_path_request(r.e, dest(kDest), 1).ok());
    EXPECT_TRUE(r.e.action_queue.empty());
    *r.now += 1;
    ASSERT_TRUE(reoriginate_path_request(r.e, dest(kDest), 1).ok());
    EXPECT_EQ(sent_on(r.e, 2).size() + sent_on(r.e, 3).size(), 2u);
  }
  {  // No interface with peers: nothing, and the old request time stays.
    Relay r;
    r.e.path_requests.insert(dest(kDest), 5);
    ASSERT_TRUE(reoriginate_path_request(r.e, dest(kDest), 1).ok());
    EXPECT_TRUE(r.e.action_queue.empty());
    EXPECT_EQ(*r.e.path_requests.get(dest(kDest)), 5u);
  }
  {  // An egress-limited interface is left out, the others still asked.
    Relay r;
    setup(r);
    r.e.egress_control[2] = 1;
    for (int k = 0; k < 10; ++k) r.e.outgoing_pr_times[2].push_back(*r.now - 500 + k * 50);
    ASSERT_TRUE(reoriginate_path_request(r.e, dest(kDest), 1).ok());
    EXPECT_TRUE(sent_on(r.e, 2).empty());
    EXPECT_EQ(sent_on(r.e, 3).size(), 1u);
    EXPECT_EQ(r.e.outgoing_pr_times[3].size(), 1u);
  }
}

TEST(DiscoveryAnswer, PathResponseToTheAskerWhileOpen) {
  const auto announce = frame("01", "00", "", kDest, "00", kBody);
  {
    Relay r;
    r.e.discovery_path_requests.insert(dest(kDest), PendingPathRequest{2, *r.now + 1});
    r.e.reoriginated_destinations.insert(dest(kDest));
    r.e.discovery_contexts[dest(kDest)] = h16(kOtherId);
    answer_discovery_path_request(r.e, dest(kDest), 3, announce);
    ASSERT_EQ(r.e.action_queue.size(), 1u);
    ASSERT_EQ(sent_on(r.e, 2).size(), 1u);
    EXPECT_EQ(hex(sent_on(r.e, 2)[0]), "5103" + kOwnId + kDest + "0b" + kBody);
    EXPECT_TRUE(r.e.discovery_path_requests.empty());
    EXPECT_TRUE(r.e.reoriginated_destinations.empty());
    EXPECT_TRUE(r.e.discovery_contexts.empty());
  }
  {  // Expired: not answered, but forgotten.
    Relay r;
    r.e.discovery_path_requests.insert(dest(kDest), PendingPathRequest{2, *r.now});
    answer_discovery_path_request(r.e, dest(kDest), 3, announce);
    EXPECT_TRUE(r.e.action_queue.empty());
    EXPECT_TRUE(r.e.discovery_path_requests.empty());
  }
}

TEST(DiscoveryRetry, ResentEveryFiveSecondsUnderFreshTagsUntilExpiry) {
  Relay r;
  std::uint64_t last = 0;
  const std::uint64_t t = *r.now;
  // Nothing pending: pruned, and the gate stays open for the next tick.
  r.e.reoriginated_destinations.insert(dest(kOtherId));
  r.e.discovery_contexts[dest(kOtherId)] = h16(kOtherId);
  retry_discovery_path_requests(r.e, t, last);
  EXPECT_EQ(last, 0u);
  EXPECT_TRUE(r.e.reoriginated_destinations.empty() && r.e.discovery_contexts.empty());

  r.e.discovery_path_requests.insert(dest(kDest), PendingPathRequest{1, t + 6'000});
  r.e.discovery_contexts[dest(kDest)] = h16(kOtherId);
  r.e.discovery_path_requests.insert(dest(kPeerId), PendingPathRequest{2, t + 60'000});
  r.e.reoriginated_destinations.insert(dest(kPeerId));  // asked on its own account: not retried
  r.e.egress_control[3] = 1;
  for (int k = 0; k < 10; ++k) r.e.outgoing_pr_times[3].push_back(t - 500 + k * 50);
  TraceLog log;
  retry_discovery_path_requests(r.e, t, last);
  EXPECT_EQ(last, t);
  auto sent = broadcasts(r.e);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->exclude, InterfaceId{1});
  EXPECT_EQ(sent[0]->skip, std::vector<InterfaceId>{3});
  EXPECT_EQ(sent[0]->via_peer, h16(kOtherId));
  const std::string head = "0800" + kPrDest + "00" + kDest + kOwnId;
  ASSERT_EQ(sent[0]->frame.size(), 19u + 48u);
  EXPECT_TRUE(hex(sent[0]->frame).starts_with(head));
  EXPECT_EQ(log.count({"Retrying discovery path request for <" + kDest + ">"}), 1u);
  EXPECT_EQ(r.e.outgoing_pr_times[2].size(), 1u);
  EXPECT_FALSE(r.e.outgoing_pr_times.contains(1));
  const auto first = sent[0]->frame;

  r.e.action_queue.clear();
  retry_discovery_path_requests(r.e, t + 4'999, last);
  EXPECT_TRUE(r.e.action_queue.empty());
  retry_discovery_path_requests(r.e, t + 5'000, last);
  ASSERT_EQ(broadcasts(r.e).size(), 1u);
  EXPECT_NE(broadcasts(r.e)[0]->frame, first);  // a fresh tag each time

  r.e.action_queue.clear();
  retry_discovery_path_requests(r.e, t + 10'000, last);  // past the expiry: skipped, kept
  EXPECT_TRUE(r.e.action_queue.empty());
  EXPECT_TRUE(r.e.discovery_path_requests.contains(dest(kDest)));
  EXPECT_EQ(last, t + 10'000);
}

TEST(PathSolicitation, BestEffortAndRateLimited) {
  Relay r;
  TraceLog log;
  solicit_path(r.e, dest(kDest), 1);
  *r.now += 5'000;
  solicit_path(r.e, dest(kDest), 1);
  EXPECT_EQ(
      log.count({"event=PATH_SOLICIT", "dst=" + kDest, "iface_in=if1", "reason=relay-no-path"}),
      2u);
  EXPECT_EQ(broadcasts(r.e).size(), 1u);
  EXPECT_EQ(log.count({"relay path solicit failed"}), 0u);

  // From a local client, or on an endpoint: nothing.
  Relay c;
  c.e.local_client_interfaces = {4};
  solicit_path(c.e, dest(kDest), 4);
  TransportEngine endpoint(settings(false));
  solicit_path(endpoint, dest(kDest), 1);
  EXPECT_TRUE(c.e.action_queue.empty() && endpoint.action_queue.empty());
}

}  // namespace
}  // namespace bravindle
