// Blackhole rules kept in a node's own directory, between two mesh transports on 127.0.0.1: a
// rule written straight into the directory starts refusing sends to the destination it names
// once the cache's freshness has run out on its clock (which the test moves), each refusal is
// counted on the directory's row, the edge's pruner reaches the same table through the
// transport, and removing the rule lets sends through again, likewise after the freshness.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "edge/tests/mesh_listener_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/blackhole_store.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/blackhole_record.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "transport/blackhole_consult.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::shared_ptr<const federation::FederationDirectory> fresh_directory() {
  base::log::Capture quiet;  // the migration runner logs every script it applies
  return store::sqlite::SqliteDirectory::create(store::sqlite::open("sqlite::memory:", true));
}

struct NodeKey {
  std::string key_id;
};

// The key id is a base of its own so that it exists before the transport's configuration,
// which sets it, is built.
struct Node : NodeKey, testing::ListeningMesh {
  Node(std::uint8_t seed, bravindle::interfaces::InterfaceConfig section,
       std::shared_ptr<BlackholeStore> rules, std::function<Clock::time_point()> cache_clock = {})
      : ListeningMesh(config_for(seed, std::move(section), std::move(rules), std::move(cache_clock),
                                 key_id)) {}
  static MeshTransportConfig config_for(std::uint8_t seed,
                                        bravindle::interfaces::InterfaceConfig section,
                                        std::shared_ptr<BlackholeStore> rules,
                                        std::function<Clock::time_point()> cache_clock,
                                        std::string& key_id) {
    MeshTransportConfig config;
    config.blackhole_cache_clock = std::move(cache_clock);
    config.interfaces.push_back(std::move(section));
    config.federation_signer = testing::announce_signer_for(seed, key_id);
    config.federation_key_id = key_id;
    config.local_epoch = seed;
    config.link_timeout = 5s;
    config.blackhole_store = std::move(rules);
    return config;
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

// A clock that stands still until the test moves it.
struct StillClock {
  std::shared_ptr<std::atomic<Clock::rep>> moved = std::make_shared<std::atomic<Clock::rep>>(0);
  Clock::time_point start = Clock::now();
  std::function<Clock::time_point()> reader() const {
    return [moved = moved, start = start] { return start + Clock::duration(moved->load()); };
  }
  void advance(Clock::duration by) const { moved->fetch_add(by.count()); }
};

// One send: none when it was delivered, the refusal's text when a rule refused it.
std::optional<std::string> refusal_of(Node& from, const std::string& to) {
  try {
    EXPECT_EQ(from.transport->send(to, text_bytes("x")).kind, SendOutcome::Kind::Delivered);
    return std::nullopt;
  } catch (const TransportError& e) {
    if (e.kind() != TransportError::Kind::PeerBlackholed) throw;
    return std::string(e.what());
  }
}

std::int64_t hits_of(const federation::FederationDirectory& dir,
                     const std::vector<std::uint8_t>& h) {
  for (const auto& rule : dir.blackhole_list())
    if (rule.identity_hash == h) return rule.hits;
  return -1;
}

TEST(MeshBlackholeDirectory, RuleWrittenInTheDirectoryRefusesSendsUntilRemoved) {
  ASSERT_EQ(kBlackholeCacheFreshness, 2s);
  const auto dir = fresh_directory();
  const StillClock cache_clock;
  Node a(7, testing::tcp_server(), blackhole_store_over(dir), cache_clock.reader());
  Node b(8, testing::tcp_client(a.transport->tcp_server_port(0).value_or(0)), nullptr);
  const auto bound_by = Clock::now() + 15s;
  while (!a.transport->peer_binding(b.key_id) && Clock::now() < bound_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(a.transport->peer_binding(b.key_id));

  // A first send reads the empty table into the cache and is delivered.
  ASSERT_EQ(refusal_of(a, b.key_id), std::nullopt);
  ASSERT_TRUE(b.await_frame(0));

  const MeshDestination b_dest = b.transport->destination();
  const std::vector<std::uint8_t> b_hash(b_dest.begin(), b_dest.end());
  dir->blackhole_upsert(b_hash, std::nullopt, "abuse");
  // The cached table holds for 2 s of the cache's clock, then the rule is read and refuses.
  cache_clock.advance(1999ms);
  ASSERT_EQ(refusal_of(a, b.key_id), std::nullopt) << "the cache is fresh for 2 s";
  ASSERT_TRUE(b.await_frame(1));
  cache_clock.advance(1ms);
  const std::optional<std::string> refusal = refusal_of(a, b.key_id);
  ASSERT_TRUE(refusal) << "the rule never took effect";
  std::string hash_debug = "[";
  for (std::size_t i = 0; i < b_dest.size(); ++i)
    hash_debug += (i ? ", " : "") + std::to_string(b_dest[i]);
  EXPECT_EQ(*refusal,
            "peer blackholed: identity_hash=" + hash_debug + "] reason=Some(\"abuse\") until=None");
  const auto counted_by = Clock::now() + 5s;
  while (hits_of(*dir, b_hash) < 1 && Clock::now() < counted_by) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(hits_of(*dir, b_hash), 1) << "the refusal is counted on the directory's row";
  const std::size_t delivered = b.frame_count();

  // The pruner finds the rule store through the transport: an expired rule goes, the
  // permanent one stays. A transport built without a store offers none.
  const std::vector<std::uint8_t> lapsed(16, 0xee);
  base::Instant second_ago = base::Instant::now();
  second_ago.seconds -= 1;
  dir->blackhole_upsert(lapsed, second_ago, std::nullopt);
  const auto* capable = dynamic_cast<const BlackholeCapable*>(a.transport.get());
  ASSERT_NE(capable, nullptr);
  const auto rules = capable->blackhole_rules();
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->drop_expired(base::Instant::now()), 1u);
  EXPECT_EQ(hits_of(*dir, lapsed), -1);
  EXPECT_EQ(hits_of(*dir, b_hash), 1);
  EXPECT_FALSE(dynamic_cast<const BlackholeCapable&>(*b.transport).blackhole_rules());

  // The table read with the rule in force holds for 2 s as well, then the send goes through.
  dir->blackhole_remove(b_hash);
  cache_clock.advance(1999ms);
  EXPECT_TRUE(refusal_of(a, b.key_id)) << "the cache is fresh for 2 s";
  cache_clock.advance(1ms);
  ASSERT_EQ(refusal_of(a, b.key_id), std::nullopt)
      << "removing the rule never let the send through";
  ASSERT_TRUE(b.await_frame(delivered));
}

}  // namespace
}  // namespace fenra::edge::transport
