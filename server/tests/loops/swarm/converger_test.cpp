// The swarm converger: how it weighs holders, which content it evicts, deletes or reports for
// repair in one tick, what a failing store or an unreadable audience leaves, and how its loop
// takes a new configuration.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/revocation.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "loops/swarm/swarm_runtime.hpp"

namespace fenra::server::loops::swarm {
namespace {

using std::chrono::seconds;

class Holdings final : public FountainHoldingsSource {
 public:
  std::vector<HeldContent> held;
  std::map<std::string, HoldingScope> scopes;
  bool fail = false;
  std::atomic<int> lists{0};
  std::vector<HeldContent> list() override {
    ++lists;
    if (fail) throw std::runtime_error("directory closed");
    return held;
  }
  std::optional<HoldingScope> content_scope(std::string_view id) const override {
    const auto found = scopes.find(std::string(id));
    if (found == scopes.end()) return std::nullopt;
    return found->second;
  }
};

class NoTransport final : public ClaimTransport {
 public:
  void send(const std::string&, const std::vector<std::uint8_t>&) override {}
};

// Records the fountain evictions; every other read fails as a store that cannot answer.
class EvictingDirectory final : public federation::NotCarriedDirectory {
 public:
  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;  // "tier:{content}:{corpus}" or "delete:{content}:{corpus}"
  std::set<std::string> failing;
  std::uint64_t evict_fountain_content_to_tier(std::string_view content, std::string_view corpus,
                                               records::FountainTier tier) const override {
    if (failing.contains(std::string(content))) throw std::runtime_error("disk full");
    std::lock_guard lock(mutex);
    calls.push_back("tier" + std::string(tier == records::FountainTier::T2 ? "2" : "?") + ":" +
                    std::string(content) + ":" + std::string(corpus));
    return 1;
  }
  std::uint64_t evict_fountain_content_hard_delete(std::string_view content,
                                                   std::string_view corpus) const override {
    if (failing.contains(std::string(content))) throw std::runtime_error("disk full");
    std::lock_guard lock(mutex);
    calls.push_back("delete:" + std::string(content) + ":" + std::string(corpus));
    return 1;
  }
  // A family "fam" of `family_nodes` members, each a node key with no devices of its own; any
  // other family is unreadable.
  std::size_t family_nodes = 0;
  std::vector<records::FamilyMember> active_family_members(std::string_view family) const override {
    if (family != "fam") throw std::runtime_error("family unreadable");
    std::vector<records::FamilyMember> members(family_nodes);
    for (std::size_t i = 0; i < members.size(); ++i) members[i].key_id = "fam-node-" + std::to_string(i);
    return members;
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    if (!key.starts_with("fam-node-")) return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(key);
    record.identity_type = "node";
    return record;
  }
  std::optional<records::Community> lookup_community(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    return {};
  }
  const FederationDirectory& as_directory() const override { return *this; }
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override {
    return nullptr;
  }
  std::optional<std::string> node_key_id() const override { return std::nullopt; }
  std::uint32_t withdraws_walk_depth() const override { return 5; }
  records::StandingCache* standing_cache() const override { return nullptr; }
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override {
    return std::nullopt;
  }
};

// Each holder's weight, in whole seconds, as the table names it.
class TableWeigher final : public HolderWeigher {
 public:
  std::map<std::string, std::int64_t> secs;
  std::optional<std::chrono::nanoseconds> holder_weight(std::string_view h) const override {
    const auto found = secs.find(std::string(h));
    if (found == secs.end()) return std::nullopt;
    return seconds(found->second);
  }
};

SwarmRuntimeConfig idle() {
  // Long cadences: the tests run the ticks themselves (the first tick, at start, sees nothing).
  SwarmRuntimeConfig c;
  c.publish_cadence = std::chrono::hours(1);
  c.converge_cadence = std::chrono::hours(1);
  return c;
}

std::string content_hex(std::uint8_t b) { return edge::hex32(records::Digest32{b}); }

struct Rig {
  std::shared_ptr<Holdings> holdings = std::make_shared<Holdings>();
  std::shared_ptr<EvictingDirectory> directory = std::make_shared<EvictingDirectory>();
  std::mutex mutex;
  std::vector<SwarmEvent> events;
  std::shared_ptr<SwarmRuntime> runtime;

  void start(SwarmRuntimeOptions options = {}, SwarmRuntimeConfig config = idle()) {
    if (!options.directory) options.directory = directory;
    runtime = SwarmRuntime::start(
        config, holdings, std::make_shared<NoTransport>(), [] { return std::vector<std::string>{}; },
        "self",
        [this](const SwarmEvent& e) {
          std::lock_guard lock(mutex);
          events.push_back(e);
        },
        std::move(options));
    // The first ticks run at start, the converger's over an empty register: they have passed
    // once both the publisher and the converger have listed the holdings and the runtime's
    // threads all sleep, waiting for their next cadence.
    test_support::eventually([&] {
      return holdings->lists.load() >= 2 && test_support::other_threads_sleep();
    });
  }
  // `n` claims of class 1 for `content`, each from its own peer and naming `symbols`.
  void claims(const std::string& content, int n, std::vector<std::uint32_t> symbols = {7},
              const std::string& prefix = "peer-") {
    for (int i = 0; i < n; ++i) {
      FountainHoldingClaim claim;
      claim.peer_id = prefix + std::to_string(i);
      claim.content_id = content;
      claim.symbol_ids = symbols;
      runtime->record_claim(claim);
    }
  }
  std::vector<SwarmEvent> tick() {
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    runtime->converge_tick();
    std::lock_guard lock(mutex);
    return events;
  }
};

// Debug lines are kept while one lives.
struct DebugLevel {
  base::log::Level was = base::log::level();
  DebugLevel() { base::log::set_level(base::log::Level::kDebug); }
  ~DebugLevel() { base::log::set_level(was); }
};

bool logged(const base::log::Capture& capture, std::string_view message) {
  for (const auto& e : capture.events())
    if (e.message == message) return true;
  return false;
}

TEST(SwarmConvergerWeights, SumsCountUnknownHoldersAtTheMedianAndTheMedianHalvesEvenCounts) {
  TableWeigher weigher;
  weigher.secs = {{"a", 10}, {"b", 20}, {"c", 40}};
  struct Case {
    std::vector<std::string> holders;
    std::optional<double> sum;
  };
  const std::vector<Case> cases = {
      {{}, 0.0},                          // no holders weigh nothing
      {{"x", "y"}, std::nullopt},         // no holder has a weight
      {{"a", "b", "c"}, 70.0},            // all known
      {{"a", "c", "x"}, 10.0 + 40 + 25},  // even count of known: the two middle ones halved
      {{"a", "b", "c", "x"}, 90.0},       // odd count: the middle one
  };
  for (const Case& c : cases) EXPECT_EQ(holder_weight_sum(weigher, c.holders), c.sum);
  EXPECT_EQ(holder_weight_sum(NoHolderWeights{}, {"a"}), std::nullopt);

  EXPECT_EQ(median_weight({}), std::nullopt);
  EXPECT_EQ(median_weight({3.0, 1.0, 2.0}), 2.0);
  EXPECT_EQ(median_weight({4.0, 1.0, 2.0, 3.0}), 2.5);
}

TEST(SwarmConvergerWeights, AReliefLowersTheKnobsItNamesAndNeverRaisesThem) {
  SwarmRuntimeConfig base;
  EXPECT_EQ(effective_config(base, nullptr), base);
  RedundancyRelief relief;
  relief.target_holders = 12;
  relief.min_viable_holders = 9;  // above the base of 5: no effect
  relief.k_repair_symbols = 2;
  const SwarmRuntimeConfig out = effective_config(base, [&] { return relief; });
  EXPECT_EQ(out.target_holders, 12u);
  EXPECT_EQ(out.aux_holders, 12u);  // capped by the same relief value
  EXPECT_EQ(out.min_viable_holders, 5u);
  EXPECT_EQ(out.k_repair_symbols, 2u);
  EXPECT_EQ(out.min_viable_symbols, base.min_viable_symbols);
  EXPECT_EQ(out.converge_cadence, base.converge_cadence);
  // A relief source that fails leaves the baseline.
  EXPECT_EQ(effective_config(base, []() -> RedundancyRelief { throw std::runtime_error("x"); }),
            base);
}

TEST(SwarmConvergerTick, TheGeneralRuleEvictsReportsOrHoldsByWeighedHolders) {
  DebugLevel debug;
  base::log::Capture capture;
  Rig rig;
  rig.start();
  // Received claims count half a holder each: 70 claims weigh 35 > the ceiling of 34.
  rig.holdings->held = {{"over", "corpus-a", {7}}, {"few", "corpus-a", {7}},
                        {"unheld-over", "x", {}}, {"held-only", "corpus-a", {7}}};
  rig.claims("over", 70);
  rig.claims("few", 6);
  rig.claims("one", 1);
  rig.claims("unheld-over", 70);  // held, but naming no symbol: multiplicity 0, never evicted
  rig.claims("rare-symbol", 70, {9});
  rig.holdings->held.push_back({"rare-symbol", "corpus-b", {7}});  // nobody claims symbol 7

  std::map<std::string, SwarmEvent> by_content;
  for (const SwarmEvent& e : rig.tick()) {
    EXPECT_TRUE(by_content.emplace(e.content_id, e).second) << "two events for " << e.content_id;
  }
  // Content held here that no claim names is never examined.
  EXPECT_FALSE(by_content.contains("held-only"));
  ASSERT_EQ(by_content.size(), 5u);
  EXPECT_EQ(by_content["over"].kind, SwarmEvent::Kind::Evicted);
  EXPECT_EQ(by_content["over"].tier, "t2");
  EXPECT_EQ(by_content["over"].observed, 35u);
  EXPECT_EQ(by_content["few"].kind, SwarmEvent::Kind::RepairNeeded);
  EXPECT_EQ(by_content["few"].observed, 3u);
  EXPECT_EQ(by_content["few"].wanted, 5u);
  EXPECT_EQ(by_content["one"].kind, SwarmEvent::Kind::Holding);
  EXPECT_EQ(by_content["one"].observed, 0u);
  EXPECT_EQ(by_content["unheld-over"].kind, SwarmEvent::Kind::Holding);
  EXPECT_EQ(by_content["unheld-over"].observed, 35u);
  EXPECT_EQ(by_content["rare-symbol"].kind, SwarmEvent::Kind::Holding);
  {
    std::lock_guard lock(rig.directory->mutex);
    EXPECT_EQ(rig.directory->calls, std::vector<std::string>{"tier2:over:corpus-a"});
  }
  EXPECT_TRUE(logged(capture, "swarm_runtime.converger: repair needed"));
  EXPECT_TRUE(logged(capture, "converger: eviction is weighing claims by what backs them (FenraEdge#582)"));

  // A failing eviction is logged and sends no event; the next content is still judged.
  rig.directory->failing = {"over"};
  const std::vector<SwarmEvent> second = rig.tick();
  EXPECT_TRUE(logged(capture, "swarm_runtime.converger: tier evict failed"));
  for (const SwarmEvent& e : second) EXPECT_NE(e.content_id, "over");
  EXPECT_EQ(second.size(), 4u);
  rig.runtime->shutdown();
}

TEST(SwarmConvergerTick, ContentWeighingAtLeastTheMedianIsKeptAndRevokedContentIsDeleted) {
  base::log::Capture capture;
  auto weigher = std::make_shared<TableWeigher>();
  auto revocations = std::make_shared<edge::blob_swarm::RevocationRegister>();
  const std::string revoked = content_hex(0xab);
  const std::string live = content_hex(0xcd);
  const records::Digest32 revoked_digest = *edge::decode_hex32(revoked);
  ASSERT_TRUE(revocations->index_reference(revoked_digest, "row-1"));
  ASSERT_EQ(revocations->record_withdrawal("row-1", {revoked_digest}).size(), 1u);
  ASSERT_TRUE(revocations->index_reference(*edge::decode_hex32(live), "row-2"));
  Rig rig;
  SwarmRuntimeOptions options;
  options.weigher = weigher;
  options.revocations = revocations;
  rig.start(options);
  rig.holdings->held = {{"light", "k", {7}}, {"heavy", "k", {7}}, {live, "k", {7}}};
  // Every holder of "light" weighs 1 s, of "heavy" 10 s: the median of the two sums (70, 700)
  // is 385, so only the lighter is evicted.
  rig.claims("light", 70, {7}, "l-");
  rig.claims("heavy", 70, {7}, "h-");
  for (int i = 0; i < 70; ++i) {
    weigher->secs["l-" + std::to_string(i)] = 1;
    weigher->secs["h-" + std::to_string(i)] = 10;
  }
  // Revoked content is deleted whatever its holders, even when nothing is held here; a live
  // blob and a content id that is no digest are never deleted.
  rig.claims(revoked, 1);
  rig.claims(live, 1);
  rig.claims("ab", 1);
  std::map<std::string, SwarmEvent::Kind> kinds;
  for (const SwarmEvent& e : rig.tick()) kinds[e.content_id] = e.kind;
  EXPECT_EQ(kinds["light"], SwarmEvent::Kind::Evicted);
  EXPECT_EQ(kinds["heavy"], SwarmEvent::Kind::Holding);
  EXPECT_EQ(kinds[revoked], SwarmEvent::Kind::HardDeleted);
  EXPECT_EQ(kinds[live], SwarmEvent::Kind::Holding);
  EXPECT_EQ(kinds["ab"], SwarmEvent::Kind::Holding);
  {
    std::lock_guard lock(rig.directory->mutex);
    EXPECT_EQ(rig.directory->calls,
              (std::vector<std::string>{"tier2:light:k", "delete:" + revoked + ":fountain-corpus"}));
  }
  // A failed hard delete is tried again on the next tick.
  rig.directory->failing = {revoked};
  (void)rig.tick();
  EXPECT_TRUE(logged(capture, "swarm_runtime.converger: hard delete failed"));
  rig.directory->failing.clear();
  kinds.clear();
  for (const SwarmEvent& e : rig.tick()) kinds[e.content_id] = e.kind;
  EXPECT_EQ(kinds[revoked], SwarmEvent::Kind::HardDeleted);
  rig.runtime->shutdown();
}

TEST(SwarmConvergerTick, AnUnreadableAudienceOrHoldingsListTouchesNothing) {
  DebugLevel debug;
  base::log::Capture capture;
  Rig rig;
  rig.start();
  // Family content: the directory cannot read the family, so it is kept, however many hold it.
  rig.holdings->held = {{"fam", "k", {7}}};
  rig.holdings->scopes["fam"] = HoldingScope{true, "family-key", ContentScope::Family};
  rig.claims("fam", 70);
  const std::vector<SwarmEvent> events = rig.tick();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, SwarmEvent::Kind::Holding);
  EXPECT_EQ(events[0].observed, 35u);
  EXPECT_TRUE(logged(capture,
                     "swarm_runtime.converger: the cohort audience is unreadable \u2014 keeping "
                     "the content this tick (FenraEdge#802 review: never evict on an unread "
                     "audience)"));
  // A holdings list that fails ends the tick after the prune.
  rig.holdings->fail = true;
  EXPECT_TRUE(rig.tick().empty());
  EXPECT_TRUE(logged(capture, "swarm_runtime.converger: holdings list failed; skipping tick"));
  {
    std::lock_guard lock(rig.directory->mutex);
    EXPECT_TRUE(rig.directory->calls.empty());
  }
  rig.runtime->shutdown();
}

TEST(SwarmConvergerTick, AFamilyOfAtMost25NodesIsJudgedByItsNodesALargerOneByTheGeneralRule) {
  struct Case {
    std::size_t family_nodes;
    int claims;
    SwarmEvent::Kind kind;
    std::uint32_t observed, wanted;
  };
  const std::vector<Case> cases = {
      // Enumerated: the claims plus this node's own holding, against the family's size.
      {25, 10, SwarmEvent::Kind::RepairNeeded, 11, 25},
      {25, 70, SwarmEvent::Kind::Holding, 71, 0},  // never evicted, however many hold it
      {26, 70, SwarmEvent::Kind::Evicted, 35, 0},  // general rule: 35 holders over 34
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family_nodes);
    Rig rig;
    rig.directory->family_nodes = c.family_nodes;
    rig.start();
    rig.holdings->held = {{"fam-c", "k", {7}}};
    rig.holdings->scopes["fam-c"] = HoldingScope{true, "fam", ContentScope::Family};
    rig.claims("fam-c", c.claims);
    const std::vector<SwarmEvent> events = rig.tick();
    rig.runtime->shutdown();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.kind);
    EXPECT_EQ(events[0].observed, c.observed);
    EXPECT_EQ(events[0].wanted, c.wanted);
  }
}

TEST(SwarmConvergerLoop, AConfigChangeIsLoggedAtTheNextTickEvenForAFieldTheConvergerDoesNotUse) {
  base::log::Capture capture;
  Rig rig;
  SwarmRuntimeConfig fast = idle();
  fast.converge_cadence = std::chrono::milliseconds(20);
  rig.start({}, fast);
  const std::string message =
      "swarm_runtime.converger: effective config changed \u2014 a mesh-config relief took "
      "effect, expired, or the operator moved the ceiling (FenraEdge#546)";
  EXPECT_FALSE(logged(capture, message));
  SwarmRuntimeConfig changed = fast;
  changed.publish_cadence = std::chrono::hours(2);
  rig.runtime->set_config(changed);
  test_support::eventually([&] { return logged(capture, message); });
  rig.runtime->shutdown();
  const std::vector<base::log::Event> events = capture.events();
  const auto line = std::find_if(events.begin(), events.end(),
                                 [&](const base::log::Event& e) { return e.message == message; });
  ASSERT_NE(line, events.end());
  // Equal from and to values: only the publish cadence moved.
  std::map<std::string, std::string> fields;
  for (const auto& f : line->fields) fields[f.name] = f.value.value_or("");
  EXPECT_EQ(fields["target_holders_from"], "30");
  EXPECT_EQ(fields["target_holders_to"], "30");
  EXPECT_EQ(fields["suppressed_prev"], "0");
  EXPECT_TRUE(logged(capture, "swarm_runtime.converger: shutdown"));
}

}  // namespace
}  // namespace fenra::server::loops::swarm
