// The accord relay gate over a directory of real keys and rows: which rows it judges, the facts
// it resolves and keeps for 10 s, every refusal and how it is counted, and the throttle on its
// warning.

#include "fenra/edge/replication/accord_relay_gate.hpp"

#include <gtest/gtest.h>

#include "federation/tests/trust_root/trust_root_test_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"

namespace fenra::edge::replication {
namespace {

namespace tr = federation::trust_root::testing;
using Clock = std::chrono::steady_clock;
// The log target by which warnings() picks the gate's own lines out of everything captured.
constexpr std::string_view kTarget = "fenra_edge::replication::accord_relay_gate";

records::Family family(std::string key, std::vector<std::string> members) {
  records::Family f;
  f.family_key_id = std::move(key);
  f.family_name = "the " + f.family_key_id;
  for (auto& m : members)
    f.members.push_back({std::move(m), tr::at("2026-02-01T00:00:00Z"), std::string("member")});
  return f;
}

// The baseline is a row the gate lets through: node-key has a trust edge to accord-root, and
// signer-key sits in the family of that name. Tests then take away or alter one fact at a time.
// The directory, the metrics and the clock are shared with the gate, so a test can change stored
// facts, read the counters or move time after the gate is built.
class AccordRelay : public ::testing::Test {
 protected:
  AccordRelay() : node_("node-key", 1), signer_("signer-key", 2), root_("accord-root", 3) {
    // directory_ is declared after the signers but is already built here, since the constructor
    // body runs after all member initializers.
    for (const tr::Signer* s : {&node_, &signer_, &root_}) directory_->add_key(s->record());
    directory_->add_row(tr::row(node_, "edge", "delegates_to", "accord-root", tr::accepts()));
    directory_->add_family(family("accord-root", {"signer-key"}));
  }
  // An accord row by the signer about the accord's root, its typed columns bound in.
  records::Attestation accord_row(std::string type = "accord:vote",
                                  std::string envelope = R"({"dimension":"accord:vote:v1"})") {
    records::Attestation r =
        tr::row(signer_, "vote-1", std::move(type), "accord-root", std::move(envelope));
    // The stamp has to come last. A typed column changed after it no longer agrees with the
    // envelope, and the gate refuses such a row as mirror_unbound.
    federation::rules::stamp_row_mirror(r);
    return r;
  }
  AccordRelayGate gate(std::optional<std::string> local = "node-key") {
    // The clock callback captures the fixture and reads now_ at each call, so adding seconds to
    // now_ ages the gate's facts without sleeping. The gate must not outlive the fixture.
    return AccordRelayGate(std::move(local), directory_, metrics_, [this] { return now_; });
  }
  std::vector<base::log::Event> warnings(const base::log::Capture& capture) const {
    std::vector<base::log::Event> out;
    // Lines are chosen by target alone, not by level, so whatever the gate logs under its target
    // is counted in these tests.
    for (auto& e : capture.events())
      if (e.target == kTarget) out.push_back(e);
    return out;
  }
  static std::string field(const base::log::Event& e, std::string_view name) {
    for (const auto& f : e.fields)
      if (f.name == name) return f.value.value_or("<none>");
    return "<missing>";
  }

  tr::Signer node_, signer_, root_;
  std::shared_ptr<tr::TrustDirectory> directory_ = std::make_shared<tr::TrustDirectory>();
  std::shared_ptr<EdgeMetrics> metrics_ = std::make_shared<EdgeMetrics>();
  Clock::time_point now_ = Clock::now();
};

TEST_F(AccordRelay, ASeatedSignerWithATrustEdgeIsCarriedAndItsFactsAreKeptTenSeconds) {
  // Confirms the baseline's trust edge directly. Reads made here come before resolved_once is
  // taken, so they do not disturb the comparison.
  ASSERT_TRUE(federation::trust_root::trust_root_valid(*directory_, "node-key", "accord-root")
                  .edge_exists);
  AccordRelayGate g = gate();
  base::log::Capture capture;
  EXPECT_FALSE(g.accord_row_withheld(codecs::attestation_value(accord_row()), "peer-1",
                                     "advertise"));
  const int resolved_once = directory_->reads;
  now_ += std::chrono::seconds(9);
  // The second call passes the typed record instead of a JSON value and names another site, yet is
  // answered from the same kept facts: the read count stands still at 9 s.
  EXPECT_FALSE(g.accord_row_withheld(accord_row(), "peer-1", "fetch"));
  EXPECT_EQ(directory_->reads, resolved_once);
  now_ += std::chrono::seconds(2);  // 11 s after the store: resolved again
  EXPECT_FALSE(g.accord_row_withheld(accord_row(), "peer-1", "advertise"));
  EXPECT_GT(directory_->reads, resolved_once);
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(AccordRelay, OnlyRowsWhoseTypeOrDimensionBeginsWithAccordAreJudged) {
  // Without a local key id the gate refuses before it reads the directory. A true answer therefore
  // means the row was judged, a false one that it was passed over, and the read count stays at
  // zero.
  AccordRelayGate g = gate(std::nullopt);  // refuses whatever it judges
  const auto judged = [&](const base::json::Value& row) {
    return g.accord_row_withheld(row, "peer-1", "advertise");
  };
  const auto value = [](std::string text) { return base::json::parse(text); };
  EXPECT_TRUE(judged(codecs::attestation_value(accord_row())));
  EXPECT_TRUE(judged(codecs::attestation_value(
      accord_row("scores", R"({"dimension":"accord:lifecycle:v1","accord_root":"accord-root"})"))));
  // The prefix includes the colon: a bare "accord" does not match, and neither does "accordion:v1"
  // below.
  EXPECT_FALSE(judged(codecs::attestation_value(accord_row("accord", R"({"dimension":"x"})"))));
  // A type that is not a string does not settle the matter; the dimension is still looked at, so
  // "y" passes and "accord:z" is judged.
  EXPECT_FALSE(judged(value(R"({"attestation_type":7,"attestation_envelope":{"dimension":"y"}})")));
  EXPECT_TRUE(judged(value(R"({"attestation_type":7,"attestation_envelope":{"dimension":"accord:z"}})")));
  EXPECT_FALSE(judged(value(R"({"attestation_envelope":{"dimension":"accordion:v1"}})")));
  EXPECT_EQ(directory_->reads, 0);
}

// Each refusal, what it is counted under, and that the row is withheld.
TEST_F(AccordRelay, EveryRefusalWithholdsAndIsCountedUnderItsReason) {
  // One refusal: arrange alters the freshly built baseline, row is called after that to make the
  // row offered, refusal is the text expected in the log and in the recent list, and reason is the
  // number of the counter that must go up.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<base::json::Value()> row;
    std::string refusal;
    std::uint8_t reason;
  };
  const auto plain = [&] { return codecs::attestation_value(accord_row()); };
  bool no_local = false;
  const std::vector<Case> cases = {
      {"family not found, though the signer is seated elsewhere",
       [&] {
         // Starts from an empty directory because the baseline already holds the accord-root
         // family. The trust edge is put back, so the missing family is what decides.
         directory_ = std::make_shared<tr::TrustDirectory>();
         directory_->add_row(tr::row(node_, "edge", "delegates_to", "accord-root", tr::accepts()));
         directory_->add_family(family("other-family", {"signer-key"}));
       },
       plain, "roster_unresolvable", 15},
      {"found without the signer",
       [&] { directory_->add_family(family("accord-root", {"someone-else"})); }, plain,
       "signer_not_seated", 16},
      {"no trust edge",
       [&] {
         // Here the family is put back and the edge is left out, so the signer is seated but the
         // node does not trust the root.
         directory_ = std::make_shared<tr::TrustDirectory>();
         directory_->add_family(family("accord-root", {"signer-key"}));
       },
       plain, "no_trust_edge", 17},
      {"the family read fails",
       [&] { directory_->failing_read = "lookup_family"; }, plain, "unresolved", 18},
      {"no local key id", [&] { no_local = true; }, plain, "no_local_identity", 1},
      {"not an attestation", [] {},
       [] { return base::json::parse(R"({"attestation_type":"accord:vote"})"); },
       "object_unreadable", 19},
      {"a column that differs from the signed mirror", [] {},
       [&] {
         records::Attestation r = accord_row();
         // Changed after the stamp: the column says "forger" while the signed envelope still
         // carries signer-key.
         r.attesting_key_id = "forger";
         return codecs::attestation_value(r);
       },
       "mirror_unbound", 20},
      {"an envelope naming another accord", [] {},
       [&] {
         // The envelope names "elsewhere" while the row itself is about accord-root.
         return codecs::attestation_value(
             accord_row("accord:vote", R"({"dimension":"accord:vote:v1","accord_root":"elsewhere"})"));
       },
       "object_root_disagrees", 23},
      {"a lifecycle row naming no accord", [] {},
       [&] {
         // The default vote row names no accord_root either and is carried; a lifecycle row has to
         // name it.
         return codecs::attestation_value(
             accord_row("scores", R"({"dimension":"accord:lifecycle:v1"})"));
       },
       "object_root_unnamed", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is rebuilt for each case, since arrange may swap the directory, reseat the family
    // or leave a read failing. Fresh metrics make the counts below exactly one.
    directory_ = std::make_shared<tr::TrustDirectory>();
    for (const tr::Signer* s : {&node_, &signer_, &root_}) directory_->add_key(s->record());
    directory_->add_row(tr::row(node_, "edge", "delegates_to", "accord-root", tr::accepts()));
    directory_->add_family(family("accord-root", {"signer-key"}));
    metrics_ = std::make_shared<EdgeMetrics>();
    no_local = false;
    // Must run before gate() is called, because it may replace directory_ or set no_local, and
    // both are handed over there.
    c.arrange();
    AccordRelayGate g = gate(no_local ? std::nullopt : std::optional<std::string>("node-key"));
    base::log::Capture capture;
    EXPECT_TRUE(g.accord_row_withheld(c.row(), "peer-1", "advertise"));
    EXPECT_EQ(withhold_count(*metrics_, WithholdReason{c.reason}), 1u);
    ASSERT_EQ(metrics_->recent_withholds.snapshot().size(), 1u);
    EXPECT_EQ(metrics_->recent_withholds.snapshot()[0].detail, c.refusal);
    const auto w = warnings(capture);
    ASSERT_FALSE(w.empty());
    // The last line is the refusal itself. When a read fails, the gate first logs the failed
    // resolve, so the first line would be the wrong one to check.
    EXPECT_EQ(field(w.back(), "refusal"), c.refusal);
    if (no_local) {
      EXPECT_EQ(directory_->reads, 0);
    }
  }
}

TEST_F(AccordRelay, AFailedResolveIsTriedAgainAndAStaleStoreKeepsNothing) {
  directory_->failing_read = "active_family_members";
  AccordRelayGate g = gate();
  base::log::Capture capture;
  EXPECT_TRUE(g.accord_row_withheld(accord_row(), "peer-1", "advertise"));
  const auto w = warnings(capture);
  // The failed resolve is logged first and the refusal it leads to second.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].message,
            "accord relay verdict resolve FAILED \u2014 carriage refused as `unresolved` until "
            "the next resolve (fail-closed, workstream F)");
  EXPECT_EQ(field(w[0], "error"), "backend: the store is gone");
  directory_->failing_read.reset();
  const int after_failure = directory_->reads;
  // now_ has not moved, so this passes only because the failure was not kept as a fact: the
  // directory is read again at once.
  EXPECT_FALSE(g.accord_row_withheld(accord_row(), "peer-1", "advertise"));
  EXPECT_GT(directory_->reads, after_failure);

  // A resolution that began before an invalidation of the signer stores nothing.
  const std::uint64_t began = g.generation();
  // This also drops the facts kept by the successful call above. The empty lookup that follows
  // thus shows both that the old entry is gone and that the late store was turned away.
  g.relay_invalidate_key("signer-key");
  g.relay_cache_store("accord-root", "signer-key", {true, true, true}, began, now_);
  EXPECT_EQ(g.relay_cache_get("accord-root", "signer-key", now_), std::nullopt);
  // With nothing kept the verdict is a refusal, not a pass.
  EXPECT_EQ(g.relay_verdict("accord-root", "signer-key", now_), RelayRefusal::unresolved);
  // Stored under the current generation, so it is kept. The second flag is the one that is false,
  // and the verdict becomes signer_not_seated.
  g.relay_cache_store("accord-root", "signer-key", {true, false, true}, g.generation(), now_);
  EXPECT_EQ(g.relay_verdict("accord-root", "signer-key", now_), RelayRefusal::signer_not_seated);
  g.relay_invalidate_all();
  EXPECT_EQ(g.relay_verdict("accord-root", "signer-key", now_), RelayRefusal::unresolved);
}

TEST_F(AccordRelay, ThreeWarningsPerPeerRefusalAndSiteInFiveMinutes) {
  AccordRelayGate g = gate(std::nullopt);
  base::log::Capture capture;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(g.accord_row_withheld(accord_row(), "peer-1", "advertise"));
  EXPECT_EQ(warnings(capture).size(), 3u);
  EXPECT_EQ(withhold_count(*metrics_, WithholdReason::local_identity_missing), 4u);  // every refusal is counted
  EXPECT_TRUE(g.accord_row_withheld(accord_row(), "peer-1", "fetch"));  // another site
  EXPECT_EQ(warnings(capture).size(), 4u);
  // Exactly 300 s later a new window opens, so the next refusal is logged again.
  now_ += std::chrono::seconds(300);
  capture.clear();
  EXPECT_TRUE(g.accord_row_withheld(accord_row(), "peer-1", "advertise"));
  const auto w = warnings(capture);
  ASSERT_EQ(w.size(), 1u);
  // Of the four refusals at "advertise" three were logged, and the fourth is the one reported
  // here. The "fetch" refusal has its own count and does not add to it.
  EXPECT_EQ(field(w[0], "suppressed_prev"), "1");
  EXPECT_EQ(field(w[0], "peer"), "peer-1");
  EXPECT_EQ(field(w[0], "signer"), "signer-key");
  EXPECT_EQ(field(w[0], "root"), "accord-root");
  EXPECT_EQ(field(w[0], "site"), "advertise");
}

}  // namespace
}  // namespace fenra::edge::replication
