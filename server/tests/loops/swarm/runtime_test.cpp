// The swarm runtime's holding claims and its publisher: the claim's two forms, who receives a
// claim, what one failing peer leaves the others, and the claims register's staleness; and the
// node's holdings, which name the symbols each claim carries.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "loops/swarm/node_swarm.hpp"
#include "loops/swarm/swarm_runtime.hpp"

namespace fenra::server::loops::swarm {
namespace {

namespace json = base::json;

// Gives every pass the same units, so a test knows beforehand what the publisher has to claim.
class FixedHoldings final : public FountainHoldingsSource {
 public:
  explicit FixedHoldings(std::vector<HeldContent> held) : held_(std::move(held)) {}
  std::vector<HeldContent> list() override { return held_; }

 private:
  std::vector<HeldContent> held_;
};

// Fails at the point where a pass asks what the node holds, before there is any unit to claim, so
// the tick itself fails and not just one send.
class FailingHoldings final : public FountainHoldingsSource {
 public:
  std::vector<HeldContent> list() override { throw std::runtime_error("directory closed"); }
};

// Records every send; refuses the peers it is told to.
class RecordingTransport final : public ClaimTransport {
 public:
  // Filled before the runtime starts; after that `send` reads it under the mutex.
  std::set<std::string> refuse;
  // A refused peer throws before its payload is recorded, so `sent` lists just the sends that went
  // through, in call order.
  void send(const std::string& peer, const std::vector<std::uint8_t>& payload) override {
    std::lock_guard lock(mutex);
    if (refuse.count(peer) != 0) throw std::runtime_error("no route");
    sent.emplace_back(peer, payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;
};

// Waits (bounded) for the first tick's pass to show.
template <typename Done>
void await(Done done) {
  test_support::eventually(done);
}

SwarmRuntimeConfig slow() {
  // Long cadences: the tests drive the passes themselves (the first tick also runs one).
  SwarmRuntimeConfig c;
  // At one pass an hour the first tick is the one a test sees, so exact counts of sends and events
  // hold.
  c.publish_cadence = std::chrono::hours(1);
  c.converge_cadence = std::chrono::hours(1);
  return c;
}

// The canonical bytes list the symbols in ascending order whatever order the claim has them in,
// while the JSON body repeats the claim's own order and reads back to an equal claim.
TEST(SwarmClaim, CanonicalBytesSortTheSymbolsAndTheBodyKeepsTheirOrder) {
  FountainHoldingClaim claim;
  claim.peer_id = "ab";
  claim.content_id = "c";
  claim.symbol_ids = {5, 1, 3};
  // Eight different bytes, so a swapped byte order would show; in the JSON the same number reads
  // 72623859790382856.
  claim.observed_at_unix_ms = 0x0102030405060708ULL;
  const std::vector<std::uint8_t> bytes = claim.canonical_bytes();
  // The parts add up to 78 bytes: 27 of tag, 8 + 2 for "ab", 8 + 1 for "c", 8 of count, 12 of
  // symbols, 8 of time and 4 of version. An ASSERT, because the slices below would run past the
  // end of a shorter buffer.
  ASSERT_EQ(bytes.size(), 27u + 8 + 2 + 8 + 1 + 8 + 4 * 3 + 8 + 4);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 27), "fenra-edge/holding-claim/v1");
  const std::vector<std::uint8_t> tail(bytes.begin() + 27 + 8 + 2 + 8 + 1, bytes.end());
  // Integers stand with the high byte first, symbols in 4 bytes and the count in 8. The claim's
  // version is not set above, so the final 1 is its default.
  const std::vector<std::uint8_t> want = {0, 0, 0, 0, 0, 0, 0, 3,  // count
                                          0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 5,
                                          1, 2, 3, 4, 5, 6, 7, 8,  // observed
                                          0, 0, 0, 1};             // version
  EXPECT_EQ(tail, want);

  const json::Value body = claim.to_json();
  EXPECT_EQ(json::write_compact(body),
            R"({"peer_id":"ab","content_id":"c","symbol_ids":[5,1,3],)"
            R"("observed_at_unix_ms":72623859790382856,"claim_version":1})");
  EXPECT_EQ(FountainHoldingClaim::from_json(body), claim);
  // A body missing a member or carrying a negative symbol is no claim.
  json::Object bad = body.as_object();
  // `set` replaces the member, so the -1 alone spoils this body. The answer is an empty optional,
  // not an exception.
  bad.set("symbol_ids", json::Array{json::Value(-1)});
  EXPECT_EQ(FountainHoldingClaim::from_json(json::Value(bad)), std::nullopt);
  bad.erase("symbol_ids");
  EXPECT_EQ(FountainHoldingClaim::from_json(json::Value(bad)), std::nullopt);
}

TEST(SwarmPublisher, EachCohortPeerButSelfGetsTheClaimAndOneFailureSparesTheRest) {
  auto transport = std::make_shared<RecordingTransport>();
  // Ahead of peer-b in the cohort: if this failure ended the pass, peer-b would get nothing and
  // `sent` would stay empty.
  transport->refuse = {"peer-a"};
  std::vector<SwarmEvent> events;
  std::mutex events_mutex;
  // In place before the start, so the first tick's warning is caught.
  base::log::Capture capture;
  auto runtime = SwarmRuntime::start(
      slow(), std::make_shared<FixedHoldings>(std::vector<HeldContent>{{"content-1", "k", {2}}}),
      transport, [] { return std::vector<std::string>{"self", "peer-a", "peer-b"}; }, "self",
      [&](const SwarmEvent& e) {
        std::lock_guard lock(events_mutex);
        events.push_back(e);
      },
      {});
  await([&] {
    std::lock_guard lock(events_mutex);
    return !events.empty();
  });
  // Stopped before the counts are checked, so no later pass can add to them.
  runtime->shutdown();
  {
    std::lock_guard lock(transport->mutex);
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(transport->sent[0].first, "peer-b");
    // No signer: the raw canonical bytes go out.
    EXPECT_EQ(std::string(transport->sent[0].second.begin(), transport->sent[0].second.begin() + 27),
              std::string(kClaimDomainTag));
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].peers, 3u);  // self and the failing peer are counted
  bool warned = false;
  for (const auto& e : capture.events()) {
    // The message is compared first, so `fields.at(0)` is read on a matching event alone.
    warned = warned || (e.message == "swarm_runtime.publisher: transport send failed" &&
                        e.fields.at(0).value == "peer-a");
  }
  EXPECT_TRUE(warned);
}

TEST(SwarmPublisher, AFailingSignerFallsBackToCanonicalBytesAndASignedClaimCarriesTheEnvelope) {
  auto transport = std::make_shared<RecordingTransport>();
  SwarmRuntimeOptions options;
  // Signs per peer: peer-x throws, the other gets "env:" plus the JSON body, a start that cannot
  // be taken for the domain tag of the raw form.
  options.signer = ClaimSigner{"self", [](const std::string& peer, const json::Value& body) {
                                 if (peer == "peer-x") throw std::runtime_error("sign_envelope: hsm gone");
                                 const std::string text = "env:" + json::write_compact(body);
                                 return std::vector<std::uint8_t>(text.begin(), text.end());
                               }};
  // The unit holds no symbols, yet a claim for it goes to both peers.
  auto runtime = SwarmRuntime::start(
      slow(), std::make_shared<FixedHoldings>(std::vector<HeldContent>{{"c", "k", {}}}), transport,
      [] { return std::vector<std::string>{"peer-x", "peer-y"}; }, "self", nullptr,
      std::move(options));
  await([&] {
    std::lock_guard lock(transport->mutex);
    return transport->sent.size() == 2;
  });
  runtime->shutdown();
  std::lock_guard lock(transport->mutex);
  ASSERT_EQ(transport->sent.size(), 2u);
  // Sends follow the cohort's order, so index 0 is peer-x with the raw bytes and index 1 is peer-y
  // with the envelope.
  EXPECT_EQ(std::string(transport->sent[0].second.begin(), transport->sent[0].second.begin() + 27),
            std::string(kClaimDomainTag));
  EXPECT_EQ(std::string(transport->sent[1].second.begin(), transport->sent[1].second.begin() + 4),
            "env:");
}

TEST(SwarmRuntimeState, StaleClaimsArePrunedAndAZeroCadenceIsRefused) {
  base::log::Capture capture;
  // The holdings fail and the cohort is empty, so the register holds just the claims the test
  // records itself.
  auto runtime = SwarmRuntime::start(slow(), std::make_shared<FailingHoldings>(),
                                     std::make_shared<RecordingTransport>(),
                                     [] { return std::vector<std::string>{}; }, "self", nullptr, {});
  FountainHoldingClaim a;
  a.peer_id = "p1";
  a.content_id = "c1";
  runtime->record_claim(a);
  a.peer_id = "p2";
  runtime->record_claim(a);
  runtime->record_claim(a);  // the same holder again replaces its entry
  EXPECT_EQ(runtime->claim_holders(),
            (std::map<std::string, std::vector<std::string>>{{"c1", {"p1", "p2"}}}));
  EXPECT_EQ(runtime->prune_stale_claims(std::chrono::hours(1)), 0u);
  // Older than a microsecond once the clock has moved one on from the last of them.
  const auto recorded = std::chrono::steady_clock::now();
  test_support::eventually([&] {
    return std::chrono::steady_clock::now() - recorded > std::chrono::microseconds(1);
  });
  // Both entries are older than a microsecond; with its last holder gone, the content's own key
  // leaves the map too.
  EXPECT_EQ(runtime->prune_stale_claims(std::chrono::microseconds(1)), 2u);
  EXPECT_TRUE(runtime->claim_holders().empty());

  SwarmRuntimeConfig zero = slow();
  zero.publish_cadence = std::chrono::nanoseconds(0);
  EXPECT_THROW(runtime->set_config(zero), std::invalid_argument);
  EXPECT_EQ(runtime->timings().publisher_cadence, std::chrono::nanoseconds(std::chrono::hours(1)));
  // The holdings' exception surfaces as this log event instead of leaving the runtime.
  const auto tick_failed = [&] {
    for (const auto& e : capture.events())
      if (e.message == "swarm_runtime.publisher: tick failed") return true;
    return false;
  };
  // Waits before the shutdown, which might otherwise come ahead of the first tick.
  await(tick_failed);
  runtime->shutdown();
  EXPECT_TRUE(tick_failed());
}

TEST(NodeHoldings, EachPublishedUnitNamesTheSymbolsHeldOfIt) {
  auto backend = std::make_shared<store::memory::MemoryBackend>();
  backend->with_state([](store::memory::MemoryState& state) {
    const auto manifest = [&](std::string content_id, std::string corpus_kind,
                              std::string publisher) {
      store::memory::FountainManifest m;
      m.content_id = content_id;
      m.corpus_kind = corpus_kind;
      m.n_source = 4;
      m.pqc_key_id = std::move(publisher);
      // Keyed by content and corpus kind together, so unit-b can have two manifests.
      state.content_manifest.insert_or_assign({content_id, corpus_kind}, std::move(m));
    };
    manifest("unit-a", "trace", "me");
    manifest("unit-b", "trace", "me");
    manifest("unit-b", "blob", "me");  // one symbol set under two corpus kinds
    manifest("unit-c", "trace", "someone-else");
    // Symbols hang on the content id alone, so both unit-b entries share them; inserted as 9, 2,
    // 5, they are expected back as 2, 5, 9.
    for (std::uint32_t id : {9u, 2u, 5u}) state.content_symbols["unit-b"][id] = {1, {0}};
    // A symbol is held here too, but the manifest names another publisher, so the listing for "me"
    // leaves unit-c out.
    state.content_symbols["unit-c"][1] = {1, {0}};
  });
  const auto directory = store::memory::MemoryDirectory::create(backend);
  std::vector<std::tuple<std::string, std::string, std::vector<std::uint32_t>>> listed;
  for (const HeldContent& unit : held_content(*directory, "me")) {
    listed.emplace_back(unit.content_id, unit.corpus_kind, unit.symbol_ids);
  }
  using Unit = std::tuple<std::string, std::string, std::vector<std::uint32_t>>;
  // Order counts in this comparison, and unit-a is listed with no symbols rather than dropped.
  EXPECT_EQ(listed, (std::vector<Unit>{{"unit-b", "blob", {2, 5, 9}},
                                       {"unit-b", "trace", {2, 5, 9}},
                                       {"unit-a", "trace", {}}}));
  EXPECT_TRUE(held_content(*directory, "nobody").empty());
}

}  // namespace
}  // namespace fenra::server::loops::swarm
