// The dial part of the mesh transport's send, between transports on 127.0.0.1: the candidate
// the path table can reach is dialled when the peer's own announced destination cannot be, and
// its live link carries the next send without a second dial; a blackholed destination among
// the candidates refuses the send before anything is dialled; at most four dials to one
// destination run at once and every permit comes back when they fail; scoped dials to different
// derived addresses never wait on each other.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "edge/tests/dial_test_support.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/scoped_links.hpp"
#include "transport/blackhole_consult.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace log = base::log;

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

using Keys = testing::MapKeySource;

PeerBinding binding_at(MeshDestination dest, std::array<std::uint8_t, 64> transport_key) {
  PeerBinding binding;
  binding.destination = dest;
  binding.tier = BindingTier::Rooted;
  binding.transport_public_key = transport_key;
  return binding;
}

class Rules final : public BlackholeStore {
 public:
  std::vector<BlackholeRecord> blackhole_list() override {
    std::lock_guard lock(mutex);
    return rules;
  }
  void blackhole_remove(const std::array<std::uint8_t, 16>&) override {}
  void blackhole_record_hit(const std::array<std::uint8_t, 16>& hash) override {
    std::lock_guard lock(mutex);
    for (auto& r : rules)
      if (r.identity_hash == hash) ++r.hits;
  }
  std::uint64_t total_hits() {
    std::lock_guard lock(mutex);
    std::uint64_t n = 0;
    for (const auto& r : rules) n += r.hits;
    return n;
  }
  std::mutex mutex;
  std::vector<BlackholeRecord> rules;
};

struct NodeKey {
  std::string key_id;
};

// An attested transport (its announce binds it on the far side at Stage 1).
struct Node : NodeKey, testing::ListeningMesh {
  Node(std::uint8_t seed, std::optional<bravindle::interfaces::InterfaceConfig> section,
       std::shared_ptr<const PeerKeySource> keys = nullptr,
       std::shared_ptr<BlackholeStore> rules = nullptr, MeshTransportConfig::Waits waits = {})
      : ListeningMesh(config_for(seed, std::move(section), std::move(keys), std::move(rules), waits,
                                 key_id)) {}

  static MeshTransportConfig config_for(
      std::uint8_t seed, std::optional<bravindle::interfaces::InterfaceConfig> section,
      std::shared_ptr<const PeerKeySource> keys, std::shared_ptr<BlackholeStore> rules,
      MeshTransportConfig::Waits waits, std::string& key_id) {
    MeshTransportConfig config;
    config.waits = waits;
    if (section) config.interfaces.push_back(std::move(*section));
    config.federation_signer = testing::announce_signer_for(seed, key_id);
    config.federation_key_id = key_id;
    config.local_epoch = seed;
    config.link_timeout = 5s;
    config.peer_key_source = std::move(keys);
    config.blackhole_store = std::move(rules);
    return config;
  }
  bool await_binding(const std::string& key) {
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      if (transport->peer_binding(key)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

const log::Event* find_event(const std::vector<log::Event>& events, std::string_view message) {
  for (const auto& e : events)
    if (e.message == message) return &e;
  return nullptr;
}

std::optional<std::string> field(const log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

TEST(MeshDial, UnroutableFirstCandidateReachedAtTheNextAndItsLinkReused) {
  auto keys = std::make_shared<Keys>();
  Node a(7, testing::tcp_server(), keys);
  Node b(8, testing::tcp_client(a.transport->tcp_server_port(0).value_or(0)));
  ASSERT_TRUE(a.await_binding(b.key_id)) << "A heard B's announce: it has a path to B";

  // The peer's bound destination went stale (no path, nobody answers there); its transport key
  // still names its live destination.
  const MeshDestination stale{0x5a, 0x5a, 0x01};
  a.transport->bind_peer("key-b-moved", binding_at(stale, testing::transport_key(40)));
  keys->transport["key-b-moved"] = b.transport->transport_public_keys();
  const std::string b_dest = base::hex_encode(b.transport->destination());

  log::set_level(log::Level::kTrace);
  log::Capture capture;
  const auto sent_at = Clock::now();
  ASSERT_EQ(a.transport->send("key-b-moved", text_bytes("first")).kind,
            SendOutcome::Kind::Delivered);
  EXPECT_LT(Clock::now() - sent_at, 5s) << "the stale destination was never waited on";
  const auto first = b.await_frame(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->envelope_bytes, text_bytes("first"));
  {
    const auto events = capture.events();
    const auto* chosen = find_event(
        events, "dial target chosen by ROUTABILITY over legacy preference (FenraEdge#336 v13.8.0)");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->level, log::Level::kInfo);
    EXPECT_EQ(field(*chosen, "destination_key_id"), "key-b-moved");
    EXPECT_EQ(field(*chosen, "chosen"), "computed_named:" + b_dest + " (path)");
    EXPECT_EQ(field(*chosen, "candidates"),
              "cached:" + base::hex_encode(stale) + ", computed_named:" + b_dest + " (path)");
  }
  EXPECT_EQ(a.transport->live_link_count(), 1u);

  capture.clear();
  ASSERT_EQ(a.transport->send("key-b-moved", text_bytes("second")).kind,
            SendOutcome::Kind::Delivered);
  const auto second = b.await_frame(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->source_address, first->source_address) << "the same link";
  EXPECT_EQ(a.transport->live_link_count(), 1u) << "no second dial";
  const auto events = capture.events();
  const auto* reused =
      find_event(events, "reusing the live identified link to this peer (FenraEdge#532)");
  ASSERT_TRUE(reused);
  EXPECT_EQ(field(*reused, "key_id"), "key-b-moved");
  EXPECT_EQ(field(*reused, "link"), base::hex_encode(first->source_address->second));
  log::set_level(log::Level::kInfo);
}

// A peer whose every destination is out of reach here is still reached over the link it opened
// to this node: the reverse path goes before any dial.
TEST(MeshDial, APeerThatCannotBeDialledIsReachedOverItsOwnLink) {
  Node a(7, testing::tcp_server());
  Node b(8, testing::tcp_client(a.transport->tcp_server_port(0).value_or(0)));
  ASSERT_TRUE(a.await_binding(b.key_id));
  ASSERT_TRUE(b.await_binding(a.key_id));
  ASSERT_EQ(b.transport->send(a.key_id, text_bytes("hello")).kind, SendOutcome::Kind::Delivered);
  ASSERT_TRUE(a.await_frame(0));
  ASSERT_EQ(a.transport->live_link_count(), 1u) << "B's link";

  // A now knows B only at a destination nothing answers and no path leads to.
  a.transport->bind_peer(b.key_id, binding_at({0x5a, 0x5a, 0x03}, testing::transport_key(43)));
  ASSERT_EQ(a.transport->peer_binding(b.key_id)->destination, (MeshDestination{0x5a, 0x5a, 0x03}));
  const auto sent_at = Clock::now();
  ASSERT_EQ(a.transport->send(b.key_id, text_bytes("back")).kind, SendOutcome::Kind::Delivered);
  EXPECT_LT(Clock::now() - sent_at, 4s) << "no dial was waited on";
  const auto got = b.await_frame(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->envelope_bytes, text_bytes("back"));
  EXPECT_EQ(a.transport->live_link_count(), 1u) << "nothing was dialled";
}

TEST(MeshDial, BlackholedCandidateRefusesTheSendBeforeAnyDial) {
  auto keys = std::make_shared<Keys>();
  auto rules = std::make_shared<Rules>();
  Node a(7, testing::tcp_server(), keys, rules);
  Node b(8, testing::tcp_client(a.transport->tcp_server_port(0).value_or(0)));
  ASSERT_TRUE(a.await_binding(b.key_id));
  const MeshDestination b_dest = b.transport->destination();
  {
    std::lock_guard lock(rules->mutex);
    rules->rules.push_back({b_dest, std::nullopt, "abuse", 0, base::Instant::now()});
  }
  // The rule names the second candidate; the first (a clean, stale destination) does not save
  // the send.
  a.transport->bind_peer("key-b-moved", binding_at({0x5a, 0x5a, 0x02}, testing::transport_key(41)));
  keys->transport["key-b-moved"] = b.transport->transport_public_keys();

  std::string hash_debug = "[";
  for (std::size_t i = 0; i < b_dest.size(); ++i)
    hash_debug += (i ? ", " : "") + std::to_string(b_dest[i]);
  hash_debug += "]";
  for (const std::string& key : {b.key_id, std::string("key-b-moved")}) {
    SCOPED_TRACE(key);
    try {
      a.transport->send(key, text_bytes("x"));
      ADD_FAILURE() << "a blackholed destination was sent to";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), TransportError::Kind::PeerBlackholed);
      EXPECT_EQ(std::string(e.what()), "peer blackholed: identity_hash=" + hash_debug +
                                           " reason=Some(\"abuse\") until=None");
    }
  }
  // An answer on a request's link is refused the same way, before the link is looked at.
  try {
    a.transport->send_on_reply_route(b.key_id, {std::string(kMeshTransportId), {}},
                                     text_bytes("x"));
    ADD_FAILURE() << "a reply to a blackholed peer was sent";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::PeerBlackholed);
  }
  const auto deadline = Clock::now() + 5s;
  while (rules->total_hits() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rules->total_hits(), 3u) << "each refusal is counted on the rule";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.transport->live_link_count(), 0u) << "nothing was dialled";
  EXPECT_EQ(b.frame_count(), 0u);
}

TEST(MeshDial, FourDialsPerDestinationAtOnceAndEveryPermitBack) {
  EXPECT_EQ(MeshTransportConfig{}.waits.dial_without_path, 5s) << "what hosts run";
  // A shorter establishment wait than the hosts' 5 s: the timings below are its fractions.
  MeshTransportConfig::Waits waits;
  waits.dial_without_path = 2s;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(waits.dial_without_path);
  Node solo(9, std::nullopt, nullptr, nullptr, waits);  // no interface: nobody answers
  const MeshDestination gone{0x66, 0x01};
  solo.transport->bind_peer("key-gone", binding_at(gone, testing::transport_key(42)));

  struct Outcome {
    Clock::time_point at;
    std::optional<TransportError::Kind> kind;
    std::string text;
  };
  auto dial_at_once = [&](std::size_t n) {
    std::vector<Outcome> outcomes(n);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < n; ++i)
      senders.emplace_back([&, i] {
        try {
          solo.transport->send("key-gone", text_bytes("x"));
        } catch (const TransportError& e) {
          outcomes[i].kind = e.kind();
          outcomes[i].text = e.what();
        }
        outcomes[i].at = Clock::now();
      });
    for (auto& t : senders) t.join();
    std::sort(outcomes.begin(), outcomes.end(),
              [](const Outcome& x, const Outcome& y) { return x.at < y.at; });
    return outcomes;
  };

  log::Capture capture;
  const auto start = Clock::now();
  const auto five = dial_at_once(5);
  for (const auto& o : five) {
    EXPECT_EQ(o.kind, TransportError::Kind::NoRouteToPeer);
    EXPECT_EQ(o.text, "no route to peer: key_id=key-gone target_dest=" + base::hex_encode(gone) +
                          " has_path=false known_paths=[] (FenraEdge#336)");
  }
  // Four dials ran together for their wait; the fifth waited for a permit, then dialled.
  EXPECT_LT(five[3].at - start, wait * 8 / 5);
  EXPECT_GE(five[3].at - start, wait * 9 / 10);
  EXPECT_GE(five[4].at - five[3].at, wait * 3 / 5);
  std::size_t no_route_logs = 0;
  for (const auto& e : capture.events())
    if (e.level == log::Level::kError && e.message.starts_with("link_request target has no route"))
      ++no_route_logs;
  EXPECT_EQ(no_route_logs, 5u) << "every send dialled: nothing came up to reuse";

  // Every permit came back: four later sends dial together again.
  const auto again_start = Clock::now();
  const auto four = dial_at_once(4);
  for (const auto& o : four) EXPECT_EQ(o.kind, TransportError::Kind::NoRouteToPeer);
  EXPECT_LT(four[3].at - again_start, wait * 8 / 5);
}

TEST(MeshDial, ScopedDialsToDifferentAddressesRunTogetherAndFourToOne) {
  MeshTransportConfig::Waits waits;
  waits.scoped_establish = 2s;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(waits.scoped_establish);
  Node solo(10, std::nullopt, nullptr, nullptr, waits);  // no interface: no address answers
  const auto peer_key = [] {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    return key;
  }();
  // Each dial's end, in the order the dials were started.
  auto dial_at_once = [&](const std::vector<MeshDestination>& members) {
    std::vector<Clock::time_point> ended(members.size());
    std::vector<std::optional<TransportError::Kind>> kinds(members.size());
    std::vector<std::thread> dials;
    for (std::size_t i = 0; i < members.size(); ++i)
      dials.emplace_back([&, i] {
        try {
          (void)scoped_dial_task(*solo.transport, "key-scoped", members[i], peer_key);
        } catch (const TransportError& e) {
          kinds[i] = e.kind();
        }
        ended[i] = Clock::now();
      });
    for (auto& t : dials) t.join();
    for (const auto& kind : kinds) EXPECT_EQ(kind, TransportError::Kind::NoRouteToPeer);
    std::sort(ended.begin(), ended.end());
    return ended;
  };

  // Three derived addresses nobody answers: the three establishment waits overlap, rather than
  // the last dial ending three waits after the first began.
  auto start = Clock::now();
  const auto apart = dial_at_once({MeshDestination{0x71, 0x01}, MeshDestination{0x72, 0x01},
                                   MeshDestination{0x73, 0x01}});
  EXPECT_GE(apart.front() - start, wait * 9 / 10);
  EXPECT_LT(apart.back() - start, wait * 8 / 5);

  // Five to one address: four share its gate's permits, the fifth waits for one.
  start = Clock::now();
  const MeshDestination one{0x74, 0x01};
  const auto together = dial_at_once({one, one, one, one, one});
  EXPECT_LT(together[3] - start, wait * 8 / 5);
  EXPECT_GE(together[4] - together[3], wait * 3 / 5);
}

}  // namespace
}  // namespace fenra::edge::transport
