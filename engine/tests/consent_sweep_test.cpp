/*
 * Checks how live consent grants move stored rows outward: grants are filtered and put in order,
 * their prefixes pick out rows, a picked row enters the mesh at its own scope, and it may then be
 * widened to the grant's audience. The helpers are tried first on grants and rows built by hand.
 * Whole runs follow over a directory double with scripted listings, at first with scripted
 * crossing steps and then with the engine's own steps and only the store's writes recorded. Tests
 * fill the shared directory and crossing scripts before they start a run.
 */
#include "fenra/engine/consent_sweep.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/engine_services.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/cohort_target.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine {
namespace {

constexpr std::string_view kTarget = "fenra_persist::engine";

// The defaults describe a row not yet shared, at self scope and in the local tier. Tests for
// grants and widening candidates override the tier with "federation".
records::Attestation row(std::string id, std::string envelope_json, std::string scope = "self",
                         std::string tier = "local") {
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = "author";
  a.attestation_envelope = base::json::parse(envelope_json);
  a.cohort_scope = std::move(scope);
  a.tier = std::move(tier);
  return a;
}

// Builds a grant in its parsed form, so covering_plan can be tested without the loading filter.
// The recipient capability is added to every grant next to the strip fields, which shows that a
// plan's strip list takes only the strip paths out of mixed restrictions.
ActiveEgressGrant grant(std::string id, std::vector<std::string> prefixes, std::string audience,
                        std::vector<std::string> strip = {}) {
  ActiveEgressGrant g;
  g.attestation_id = std::move(id);
  g.policy.grants = "transfer";
  g.policy.attestation_prefixes = std::move(prefixes);
  g.policy.audience = std::move(audience);
  for (auto& path : strip) g.policy.restrictions.push_back(records::StripField{std::move(path)});
  g.policy.restrictions.push_back(records::RecipientCapability{"sealed"});
  return g;
}

// The namespace grammar stands in as "refuses any upper-case letter", enough to tell the two
// paths apart; the real matcher is tested with the namespace registry.
ConsentSweepSteps grammar_only() {
  ConsentSweepSteps steps;
  // "care:vitals:v1" has no capital, so the search returns npos and the dimension conforms;
  // "care:Vitals:v1" stops at the V and is refused.
  steps.dimension_conforms = [](std::string_view d) {
    return d.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos;
  };
  return steps;
}

// Sets the debug level for the life of the object, because the unmatched-dimension events are
// logged at debug. The initializer of previous runs before the constructor body, so it saves the
// level as it was before the change, and the destructor puts that back even when an assert leaves
// the test early.
struct LogLevel {
  LogLevel() { base::log::set_level(base::log::Level::kDebug); }
  ~LogLevel() { base::log::set_level(previous); }
  base::log::Level previous = base::log::level();
};

// g2 is listed before g1 on purpose: the choice must follow the attestation id and not the order
// in which the grants arrive.
TEST(CoveringPlan, FirstGrantByIdDecidesAndStripIsTheUnionOfCoveringGrants) {
  LogLevel level;
  base::log::Capture capture;
  const std::vector<ActiveEgressGrant> grants = {
      grant("g2", {"care:"}, "federation", {"payload.b", "payload.a"}),
      grant("g1", {"care:vitals:"}, "species", {"payload.a"}),
      grant("g3", {"other:"}, "biosphere", {"payload.z"}),
  };
  // The prefixes of all grants are gathered once and passed along with the grants to each call, so
  // both arguments must come from the same list of grants.
  const auto prefixes = prefix_set_of(grants);
  EXPECT_EQ(prefixes, (std::vector<std::string>{"care:", "care:vitals:", "other:"}));

  auto plan = covering_plan(grants, prefixes, row("r1", R"({"dimension":"care:vitals:v1"})"),
                            grammar_only());
  ASSERT_TRUE(plan.has_value());
  // "care:vitals:v1" starts with both "care:" and "care:vitals:", so g1 and g2 cover it and g1
  // gives the audience. The strip list joins {b, a} from g2 with {a} from g1 into {a, b}, each
  // path once. payload.z is absent because g3 covers only "other:".
  EXPECT_EQ(*plan, (CoveringPlan{"species", "g1", {"payload.a", "payload.b"}, std::nullopt}));
  ASSERT_EQ(capture.events().size(), 1u);
  const auto event = capture.events().front();
  EXPECT_EQ(event.level, base::log::Level::kWarn);
  EXPECT_EQ(event.target, kTarget);
  EXPECT_EQ(event.message,
            "consent sweep: covering grants disagree on audience; picking the first by "
            "attestation_id (P1 determinism rule — FENRAPersist#510 issue refines this)");
  // The covering grants are listed in id order, g1 before g2, although they were passed the other
  // way round, so the text does not depend on the listing order.
  EXPECT_EQ(event.fields,
            (std::vector<base::log::EventField>{
                {"attestation_id", "r1"},
                {"covering_grants", R"([("g1", "species"), ("g2", "federation")])"}}));

  // Drops the disagreement warning, so the emptiness check below speaks only for the second row.
  capture.clear();
  // "care:diet:v1" starts with "care:" but not with "care:vitals:", so g2 alone covers it and
  // decides, although g1 has the lower id.
  plan =
      covering_plan(grants, prefixes, row("r2", R"({"dimension":"care:diet:v1"})"), grammar_only());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->grant_attestation_id, "g2");
  EXPECT_TRUE(capture.events().empty());  // one covering grant: nothing to disagree on
}

TEST(CoveringPlan, NoPlanWithoutATextDimensionAPrefixOrTheGrammar) {
  const std::vector<ActiveEgressGrant> grants = {grant("g1", {"care:"}, "federation")};
  const auto prefixes = prefix_set_of(grants);
  // Each envelope fails for a different reason: no dimension, a dimension that is a number, no
  // covering prefix, a capital the grammar refuses, and "car", which is shorter than the prefix.
  // The last shows that the dimension must start with the prefix, not the other way round.
  for (const char* envelope :
       {R"({"kind":"x"})", R"({"dimension":7})", R"({"dimension":"trust:v1"})",
        R"({"dimension":"care:Vitals:v1"})", R"({"dimension":"car"})"}) {
    EXPECT_EQ(covering_plan(grants, prefixes, row("r", envelope), grammar_only()), std::nullopt)
        << envelope;
  }
}

// The engine's binding judges the dimension exactly as stored against the built-in registry.
TEST(CoveringPlan, TheRegistryBindingJudgesTheDimensionAsWritten) {
  for (const char* conforming : {"trust:charter:v1", "consent:replication:v1"})
    EXPECT_TRUE(dimension_conforms_to_registry(conforming)) << conforming;
  // Nothing is trimmed or folded before judging: a capital, a leading space and a trailing newline
  // each refuse an otherwise accepted dimension. A missing version and the empty string are
  // refused too, and "membership:invite:v1" shows that the right shape alone is not enough.
  for (const char* refused : {"Trust:charter:v1", " trust:charter:v1", "trust:charter:v1\n",
                              "trust:charter", "membership:invite:v1", ""})
    EXPECT_FALSE(dimension_conforms_to_registry(refused)) << refused;

  ConsentSweepSteps steps;
  steps.dimension_conforms = dimension_conforms_to_registry;
  const std::vector<ActiveEgressGrant> grants = {grant("g1", {"trust:"}, "federation")};
  const auto prefixes = prefix_set_of(grants);
  EXPECT_TRUE(covering_plan(grants, prefixes, row("r1", R"({"dimension":"trust:charter:v1"})"),
                            steps));
  // "trust:Charter:v1" still starts with the granted "trust:", so the refusal comes from the
  // registry check and not from the prefix.
  EXPECT_FALSE(covering_plan(grants, prefixes, row("r2", R"({"dimension":"trust:Charter:v1"})"),
                             steps));
}

TEST(UnmatchedDimension, CountsOnlyCoveredRowsTheGrammarRefusesAndKeepsEightExamples) {
  LogLevel level;
  base::log::Capture capture;
  const std::vector<std::string> prefixes = {"care:"};
  ConsentSweepReport report;
  const ConsentSweepSteps steps = grammar_only();
  // Neither row counts. The first is covered and conforms, while the second would be refused by
  // the grammar but no prefix covers it, so it is none of this sweep's concern.
  record_unmatched_dimension(prefixes, row("ok", R"({"dimension":"care:x:v1"})"), steps, report);
  record_unmatched_dimension(prefixes, row("other", R"({"dimension":"Trust:v1"})"), steps, report);
  EXPECT_EQ(report, ConsentSweepReport{});
  EXPECT_TRUE(capture.events().empty());

  // Ten different refused dimensions, X0 to X9, go two past the limit of eight examples. The first
  // eight are kept and later ones do not push them out.
  for (int i = 0; i < 10; ++i) {
    std::string dimension = "care:X" + std::to_string(i) + ":v1";
    record_unmatched_dimension(
        prefixes, row("r" + std::to_string(i), R"({"dimension":")" + dimension + "\"}"), steps,
        report);
  }
  // A dimension seen before still adds to the count, since rows are counted and not distinct
  // dimensions: 10 + 1 = 11.
  record_unmatched_dimension(prefixes, row("again", R"({"dimension":"care:X0:v1"})"), steps,
                             report);
  EXPECT_EQ(report.skipped_unmatched_dimension, 11u);
  ASSERT_EQ(report.unmatched_dimension_examples.size(), 8u);
  EXPECT_EQ(report.unmatched_dimension_examples.front(), "care:X0:v1");
  EXPECT_EQ(report.unmatched_dimension_examples.back(), "care:X7:v1");
  const auto events = capture.events();
  // The limit applies to the examples in the report and not to the log, which gets one event for
  // each refused row.
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[0].level, base::log::Level::kDebug);
  EXPECT_EQ(events[0].message,
            "consent sweep: a grant's prefix covers this row but the VR 3.1.7 R3 grammar refuses "
            "its dimension; not promoted (FENRAPersist#924)");
  EXPECT_EQ(events[0].fields, (std::vector<base::log::EventField>{{"attestation_id", "r0"},
                                                                  {"dimension", "care:X0:v1"}}));
}

// A fixed seed yields the same Ed25519 key in every run, so key ids derived from it are stable.
// Ed25519 takes a seed of exactly 32 bytes.
constexpr std::array<std::uint8_t, 32> kSeed = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                                3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

std::shared_ptr<const keyring::HardwareSigner> node_signer() {
  return std::make_shared<keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(kSeed, "fenra-node"));
}

using test::WrongLengthSigner;

// The key id is derived before any store call, so no directory is needed to see its failure.
TEST(ConsentSweep, KeyIdFailureEndsTheRunWithTheBackendText) {
  EngineServices services;
  services.classical_signer = std::make_shared<WrongLengthSigner>(node_signer());
  try {
    promote_consented_backlog(services, grammar_only());
    // FAIL records the failure and returns from the test, so a run that throws nothing cannot pass
    // unnoticed.
    FAIL() << "the sweep ran without a key id";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind(), records::FederationError::Kind::Backend);
    // Only the start of the text is compared. It names the step that failed, and what follows
    // comes from the failure underneath.
    EXPECT_TRUE(
        std::string(error.what()).starts_with("backend: load_active_egress_grants derive key_id: "))
        << error.what();
  }
}

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

// Grants and pages as scripted; records every page request.
class SweepDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // Rows must be listed in ascending id order. The page double keeps ids greater than the cursor,
  // so a lower id placed after a higher one could be passed over at a page boundary.
  std::vector<records::Attestation> grants_by, grants_for, local_rows, widening_rows;
  // Holds the listing's name and the cursor of each request, with nullopt for a first page. It is
  // mutable because the listings are const.
  mutable std::vector<std::pair<std::string, std::optional<std::string>>> page_reads;

  // The key asked about is ignored, here and in the listing below, so a test decides by filling
  // the vectors which grants the sweep gets to judge.
  std::vector<records::Attestation> list_live_consent_grants_by(std::string_view) const override {
    return grants_by;
  }
  std::vector<records::Attestation> list_live_consent_grants_for(std::string_view) const override {
    return grants_for;
  }
  std::vector<records::Attestation> list_local_tier_attestations(
      std::optional<std::string_view> after, std::uint32_t limit) const override {
    return page("local", local_rows, after, limit);
  }
  std::vector<records::Attestation> list_widening_candidates(std::optional<std::string_view> after,
                                                             std::uint32_t limit) const override {
    return page("widening", widening_rows, after, limit);
  }

 private:
  std::vector<records::Attestation> page(std::string name,
                                         const std::vector<records::Attestation>& rows,
                                         std::optional<std::string_view> after,
                                         std::uint32_t limit) const {
    // The cursor is copied into a string because the view belongs to the caller and may not
    // outlive the call, while the record is read after the run.
    page_reads.emplace_back(name, after ? std::optional<std::string>(*after) : std::nullopt);
    std::vector<records::Attestation> out;
    for (const auto& r : rows) {
      // The comparison is strict, so the row named by the cursor is not served again: after
      // "r0511" comes "r0512". Ids compare as text, which is why numbered ids need leading zeros.
      if ((!after || r.attestation_id > *after) && out.size() < limit) out.push_back(r);
    }
    return out;
  }
};

// The crossing steps, scripted per row id; records what was asked of them.
struct ScriptedCrossings {
  // Only exceptions need scripting: an id with no entry in these maps is answered as Crossed.
  std::map<std::string, CrossingResult> entry, widening;
  std::map<std::string, records::FederationError> widening_errors;
  std::vector<std::string> principals;
  // One list for all steps, so a test can check the order between describing, entering and
  // widening and not just how often each happened.
  std::vector<std::string> calls;

  // The lambdas keep a pointer to this object, so it must outlive the steps it returns. The maps
  // are consulted at call time, so outcomes set after this call still take effect.
  ConsentSweepSteps steps() {
    ConsentSweepSteps s = grammar_only();
    s.steward_bindings_of = [this](std::string_view) { return principals; };
    s.describe = [this](const records::Attestation& r, const records::PlacedCohortScope& scope,
                        std::string_view grant_id) {
      // One line holds the row, the scope it is placed at and the grant relied on, as in "describe
      // a-placed family g1".
      calls.push_back("describe " + r.attestation_id + " " + scope.scope + " " +
                      std::string(grant_id));
      return CrossingDescription();
    };
    s.enter_mesh = [this](std::string_view id, const CrossingDescription&) {
      // Recorded before the outcome is looked up, so an attempt that ends in waiting still appears
      // in the list.
      calls.push_back("enter " + std::string(id));
      auto it = entry.find(std::string(id));
      return it == entry.end() ? CrossingResult::Crossed : it->second;
    };
    s.widen_audience = [this](std::string_view id, const CrossingDescription&,
                              const std::vector<std::string>&) {
      calls.push_back("widen " + std::string(id));
      // A scripted error wins over a scripted result for the same id, and the call is on record
      // before the throw.
      if (auto e = widening_errors.find(std::string(id)); e != widening_errors.end())
        throw e->second;
      auto it = widening.find(std::string(id));
      return it == widening.end() ? CrossingResult::Crossed : it->second;
    };
    return s;
  }
};

class ConsentSweepTest : public ::testing::Test {
 protected:
  // The member initializers have already made directory_ when this body runs. The signer must be
  // set before the last line, because node_ is derived from these services.
  ConsentSweepTest() {
    services_.directory = directory_;
    services_.classical_signer = node_signer();
    // A fixed clock puts the grants' end times at exact distances from now, including one that
    // ends at this very instant.
    services_.clock = [] { return base::parse_rfc3339("2026-06-01T00:00:00Z"); };
    node_ = federation_key_id_of(services_);
  }

  // The payload is spliced in as raw JSON, so callers pass a complete object. An empty author
  // stands for this node, which works because the fixture has already set node_.
  records::Attestation grant_row(std::string id, std::string payload, std::string author = "",
                                 std::string asserted = "2026-01-01T00:00:00Z") {
    records::Attestation g =
        row(std::move(id), R"({"dimension":"consent:replication:v1","payload":)" + payload + "}",
            "self", "federation");
    g.attesting_key_id = author.empty() ? node_ : author;
    g.asserted_at = base::parse_rfc3339(asserted);
    return g;
  }

  LogLevel level_;
  std::shared_ptr<SweepDirectory> directory_ = std::make_shared<SweepDirectory>();
  EngineServices services_;
  std::string node_;
  ScriptedCrossings crossings_;
};

// Names neither a direction nor a principle. The filter test keeps grants with this payload, so
// leaving both out still counts as an egress grant that authorizes propagation.
constexpr const char* kShare =
    R"({"grants":"transfer","attestation_prefixes":["care:"],"audience":"community"})";

TEST_F(ConsentSweepTest, GrantFilterKeepsOnlyLiveEgressShareGrantsForAttestations) {
  base::log::Capture capture;
  // Of these rows only "ok" survives. "bad" has no attestation_prefixes; "retain" has no audience
  // either, yet it gets as far as the principle check. "lapsed" is valid until exactly the
  // fixture's clock, so the end instant itself no longer counts as valid.
  directory_->grants_by = {
      grant_row("ok", kShare, "", "2026-01-01T00:00:00Z"),
      grant_row("bad", R"({"grants":"transfer"})"),
      grant_row("ingress",
                R"({"grants":"transfer","attestation_prefixes":["a:"],"direction":"ingress"})"),
      grant_row("retain",
                R"({"grants":"transfer","attestation_prefixes":["a:"],"principle":"retain"})"),
      grant_row("kinds", R"({"grants":"transfer","attestation_prefixes":["a:"],"kinds":[]})"),
      grant_row(
          "lapsed",
          R"({"grants":"transfer","attestation_prefixes":["a:"],"valid_until":"2026-06-01T00:00:00Z"})"),
  };
  records::Attestation expired = grant_row("expired", kShare);
  // This lapse sits on the row and not in the payload, one day before the clock. A grant must pass
  // both kinds of expiry to be live.
  expired.expires_at = base::parse_rfc3339("2026-05-31T00:00:00Z");
  directory_->grants_by.push_back(expired);
  // Grants found by target are accepted from this node itself or from a key among the steward
  // bindings. "human" and "stranger" both name this node in for_key_id and differ in their author,
  // and only user-1 is bound. "ok" comes up in both listings and is taken once.
  directory_->grants_for = {
      grant_row("newer-for", kShare, "", "2026-03-01T00:00:00Z"),  // authored by this node
      grant_row("ok", kShare),                                     // already taken
      [&] {
        records::Attestation g = grant_row("human", kShare, "user-1", "2026-02-01T00:00:00Z");
        g.attestation_envelope.as_object().set("for_key_id", node_);
        return g;
      }(),
      [&] {
        records::Attestation g = grant_row("stranger", kShare, "user-2");
        g.attestation_envelope.as_object().set("for_key_id", node_);
        return g;
      }(),
  };
  crossings_.principals = {"user-1"};
  ConsentSweepReport report;
  const auto grants = load_active_egress_grants(services_, crossings_.steps(), report);
  std::vector<std::string> ids;
  for (const auto& g : grants) ids.push_back(g.attestation_id);
  // The newest assertion comes first: 1 March, 1 February, 1 January. The order of the two
  // listings does not show in the result.
  EXPECT_EQ(ids, (std::vector<std::string>{"newer-for", "human", "ok"}));
  EXPECT_EQ(report.declined_grants, 1u);
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) lines.push_back(e.message);
  // Only the grant that breaks the grammar and the one with the wrong principle leave a line. The
  // ingress, kinds and expired ones are dropped silently.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "consent sweep: live grant failed the closed #510 grammar; treating it as "
                       "covering nothing (fail-closed)",
                       "consent sweep: live egress grant declined — its principle does not "
                       "authorize propagation (only `share` / `publish` do)"}));
  EXPECT_EQ(
      capture.events()[1].fields,
      (std::vector<base::log::EventField>{{"attestation_id", "retain"}, {"principle", "retain"}}));
}

TEST_F(ConsentSweepTest, NoActiveGrantReadsNoPage) {
  directory_->grants_by = {grant_row(
      "ingress", R"({"grants":"transfer","attestation_prefixes":["a:"],"direction":"ingress"})")};
  // The only grant is ingress, so none is left after filtering. The run ends with a default report
  // and never asks for a page.
  EXPECT_EQ(promote_consented_backlog(services_, crossings_.steps()), ConsentSweepReport{});
  EXPECT_TRUE(directory_->page_reads.empty());
}

TEST_F(ConsentSweepTest, PerRowOutcomesAreCountedAndTheRunGoesOn) {
  directory_->grants_by = {grant_row("g1", kShare)};
  // This row carries its own family_key_id, so it enters at family scope and is not widened
  // afterwards, whatever audience the grant names.
  auto placed = row("a-placed", R"({"dimension":"care:x:v1","family_key_id":"f1"})", "family");
  auto unplaced = row("b-unplaced", R"({"dimension":"care:x:v1"})");
  auto waiting = row("c-waiting", R"({"dimension":"care:x:v1"})");
  auto failing = row("d-failing", R"({"dimension":"care:x:v1"})");
  auto bad = row("e-bad", R"({"dimension":"care:X:v1"})");
  directory_->local_rows = {placed, unplaced, waiting, failing, bad};
  // A row that waits for its actor has not entered, so no widening is tried for it.
  crossings_.entry["c-waiting"] = CrossingResult::AwaitingActor;
  auto roster = row("f-roster", R"({"dimension":"care:x:v1"})", "self", "federation");
  auto widened = row("g-widened", R"({"dimension":"care:x:v1"})", "family", "federation");
  auto held = row("h-held", R"({"dimension":"care:x:v1"})", "self", "federation");
  directory_->widening_rows = {roster, widened, held};
  // AlreadyWidened adds to no counter: h-held is asked for, yet the widened count stays at two.
  crossings_.widening["h-held"] = CrossingResult::AlreadyWidened;
  // An unresolved membership counts as waiting for the roster, apart from skipped, which takes the
  // backend error scripted next. Neither exception ends the run.
  crossings_.widening_errors.emplace(
      "f-roster", records::FederationError(records::federation_error::WriteScopeRefused{
                      {records::WriteScopeRefusal::Kind::MembershipUnresolved, "community"}}));
  crossings_.widening_errors.emplace("d-failing",
                                     records::FederationError::backend("disk on fire"));

  // The grant names no cohort target, so a community audience cannot place these rows; give
  // it one through its envelope.
  directory_->grants_by[0].attestation_envelope.as_object().set("community_id", "c1");
  const ConsentSweepReport report = promote_consented_backlog(services_, crossings_.steps());
  EXPECT_EQ(report.promoted, 3u);         // placed, unplaced, failing entered
  EXPECT_EQ(report.widened, 2u);          // unplaced, widened
  EXPECT_EQ(report.awaiting_actor, 1u);   // waiting
  EXPECT_EQ(report.awaiting_roster, 1u);  // roster
  EXPECT_EQ(report.skipped, 1u);          // failing's widening
  EXPECT_EQ(report.skipped_unmatched_dimension, 1u);
  EXPECT_EQ(report.unmatched_dimension_examples, std::vector<std::string>{"care:X:v1"});
  // The local rows are finished before the widening candidates start, and those are already in the
  // federation tier, so they show no enter. e-bad is missing altogether because its dimension is
  // refused before any step is asked.
  EXPECT_EQ(
      crossings_.calls,
      (std::vector<std::string>{
          "describe a-placed family g1", "enter a-placed", "describe b-unplaced self g1",
          "enter b-unplaced", "describe b-unplaced community g1", "widen b-unplaced",
          "describe c-waiting self g1", "enter c-waiting", "describe d-failing self g1",
          "enter d-failing", "describe d-failing community g1", "widen d-failing",
          "describe f-roster community g1", "widen f-roster", "describe g-widened community g1",
          "widen g-widened", "describe h-held community g1", "widen h-held"}));
}

TEST_F(ConsentSweepTest, AnAudienceWithoutItsTargetSkipsTheWideningButKeepsTheEntry) {
  directory_->grants_by = {grant_row("g1", kShare)};
  directory_->local_rows = {row("r1", R"({"dimension":"care:x:v1"})")};
  // kShare asks for a community but the grant's envelope names none. The row enters, counts as
  // promoted, and then counts as skipped too, because the counters follow steps and not rows.
  const ConsentSweepReport report = promote_consented_backlog(services_, crossings_.steps());
  EXPECT_EQ(report.promoted, 1u);
  EXPECT_EQ(report.skipped, 1u);
  // No second describe appears, so the missing target is noticed before a widening is described.
  EXPECT_EQ(crossings_.calls, (std::vector<std::string>{"describe r1 self g1", "enter r1"}));
}

TEST_F(ConsentSweepTest, PagesAtFiveHundredTwelveWithTheLastIdAsCursor) {
  // The family audience has no target here either, so no row is widened, and the test looks only
  // at entries and page requests.
  directory_->grants_by = {grant_row(
      "g1", R"({"grants":"transfer","attestation_prefixes":["care:"],"audience":"family"})")};
  // One row more than a page of 512 holds, which forces a second page.
  for (int i = 0; i < 513; ++i) {
    char id[8];
    // "r0512" takes five characters and a terminator, which fits in eight. The leading zeros make
    // text order match number order, as the cursor needs.
    std::snprintf(id, sizeof id, "r%04d", i);
    directory_->local_rows.push_back(row(id, R"({"dimension":"care:x:v1"})"));
  }
  const ConsentSweepReport report = promote_consented_backlog(services_, crossings_.steps());
  EXPECT_EQ(report.promoted, 513u);
  using Read = std::pair<std::string, std::optional<std::string>>;
  // The first page ends at r0511 and the second holds only r0512. A short page does not end the
  // listing: the sweep asks once more after r0512 and stops on an empty page. The widening listing
  // is empty at once, so it is read a single time.
  EXPECT_EQ(directory_->page_reads, (std::vector<Read>{{"local", std::nullopt},
                                                       {"local", "r0511"},
                                                       {"local", "r0512"},
                                                       {"widening", std::nullopt}}));
}

// The sweep's listings as scripted, with the crossing writes the store would make: each is
// recorded with its description and answered as crossed.
class CrossingDirectory final : public SweepDirectory {
 public:
  struct Write {
    std::string attestation_id;
    records::ContextualIntegrity description;
    std::string signed_by;  // the custody's or the widening row's signer
  };
  // Kept apart because a row may appear in both: it first enters at its own scope and is then
  // widened.
  mutable std::vector<Write> entries, widenings;
  mutable std::set<std::string> crossed_ids;  // read back at the federation tier

  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    for (const auto* rows : {&local_rows, &widening_rows}) {
      // Each row is taken by value, so raising the tier changes only the returned copy and the
      // scripted listings stay as the test wrote them.
      for (records::Attestation r : *rows) {
        if (r.attestation_id != id) continue;
        if (crossed_ids.contains(r.attestation_id)) r.tier = "federation";
        return r;
      }
    }
    return std::nullopt;
  }
  records::MeshCrossingOutcome enter_mesh(std::string_view id,
                                          const records::ContextualIntegrity& description,
                                          const records::TierPromotionCustody& custody) const override {
    // The custody is a variant. If it does not hold an actor's signature, the pointer is null and
    // signed_by stays empty, so a test that expects a key id fails.
    const auto* signed_row = std::get_if<records::ActorSigned>(&custody);
    entries.push_back({std::string(id), description, signed_row ? signed_row->scrub_key_id : ""});
    // From here on get_attestation answers this id at the federation tier, as it would after a
    // real crossing.
    crossed_ids.insert(std::string(id));
    return crossed(id, description);
  }
  records::MeshCrossingOutcome widen_audience(
      std::string_view prior_id, const records::ContextualIntegrity& description,
      const records::SignedAttestation& widening) const override {
    // Stores the id of the row being widened together with the signer of the new row, so a test
    // can tie a widening to its earlier entry.
    widenings.push_back(
        {std::string(prior_id), description, widening.attestation.scrub_key_id});
    return crossed(prior_id, description);
  }

 private:
  static records::MeshCrossingOutcome crossed(std::string_view id,
                                              const records::ContextualIntegrity& description) {
    records::MeshCrossing crossing;
    crossing.attestation_id = std::string(id);
    // The outcome repeats the audience that was asked for, so the sweep sees the crossing it
    // requested.
    crossing.audience = description.recipient_see;
    return crossing;
  }
};

// The engine's own steps over a node with its software identity: the real description, custody
// and widening signer, only the store's writes recorded.
class EngineSweepTest : public ::testing::Test {
 protected:
  EngineSweepTest() {
    services_.directory = directory_;
    services_.local_signer = node_identity_.local;
    // The key store is another key than the node's software identity, as a platform key is;
    // the sweep must find and sign this node's rows under the identity all the same.
    services_.classical_signer = std::make_shared<WrongLengthSigner>(node_signer());
    services_.clock = [] { return base::parse_rfc3339("2026-06-01T00:00:00Z"); };
    // Derived from the local signer. With only the other signer set, deriving a key id fails in an
    // earlier test, so a run that succeeds here shows that the sweep relies on the local identity.
    node_ = derive_key_id(*node_identity_.local);
  }

  // The author is attester, target and only subject at once, so this one argument decides whether
  // the row belongs to the node or to another key.
  records::Attestation local_row(std::string id, std::string author) {
    records::Attestation r = row(std::move(id), R"({"dimension":"care:vitals:v1","bpm":60})");
    r.attesting_key_id = author;
    r.attested_key_id = author;
    r.subject_key_ids = {author};
    r.attestation_type = "scores";
    r.asserted_at = base::parse_rfc3339("2026-05-01T00:00:00Z");
    return r;
  }

  test::Identity node_identity_ = test::make_identity("node", 21);
  std::shared_ptr<CrossingDirectory> directory_ = std::make_shared<CrossingDirectory>();
  EngineServices services_;
  std::string node_;
};

TEST_F(EngineSweepTest, OwnRowEntersAndWidensUnderTheGrantAndAnotherKeysRowWaits) {
  records::Attestation g = row(
      "g1",
      R"({"dimension":"consent:replication:v1","payload":{"grants":"transfer",)"
      R"("attestation_prefixes":["care:"],"audience":"federation"}})",
      "self", "federation");
  g.attesting_key_id = node_;
  directory_->grants_by = {g};
  // Both rows match the grant and differ only in id and author, so any difference in outcome comes
  // from who wrote them.
  directory_->local_rows = {local_row("a-own", node_), local_row("b-other", "alice")};

  const ConsentSweepReport report = run_consent_sweep(services_);
  // Comparing whole reports also demands that every counter not set here is zero and that there
  // are no unmatched examples.
  ConsentSweepReport expected;
  expected.promoted = 1;
  expected.widened = 1;
  expected.awaiting_actor = 1;
  EXPECT_EQ(report, expected);

  // The own row crossed at its own scope, vouched for by this node, and was then widened to
  // the grant's audience by a row this node signed; both under the grant as basis. The other
  // key's row, which no one signed, reached no write.
  const records::CrossingBasis basis = records::crossing_basis::ConsentGrant{"g1"};
  // The assert guards front(), which is undefined on an empty vector.
  ASSERT_EQ(directory_->entries.size(), 1u);
  const auto& entry = directory_->entries.front();
  EXPECT_EQ(entry.attestation_id, "a-own");
  EXPECT_EQ(entry.signed_by, node_);
  // Entry keeps the row's own self scope even though the grant allows the federation. The wider
  // audience appears only in the widening below.
  EXPECT_EQ(entry.description.recipient_see, records::Audience(records::audience::SelfOnly{}));
  EXPECT_EQ(entry.description.transmission_principle, basis);
  EXPECT_EQ(entry.description.sender, node_);
  ASSERT_EQ(directory_->widenings.size(), 1u);
  const auto& widening = directory_->widenings.front();
  EXPECT_EQ(widening.attestation_id, "a-own");
  EXPECT_EQ(widening.signed_by, node_);
  EXPECT_EQ(widening.description.recipient_see,
            records::Audience(records::audience::Federation{}));
  EXPECT_EQ(widening.description.transmission_principle, basis);
}

// A group audience takes its room from the grant's envelope; a row that names its own room
// stays where it was placed.
TEST_F(EngineSweepTest, AGroupAudienceIsPlacedAtTheGrantsCohortTarget) {
  // community_id stands beside the payload in the envelope and not inside it, which is where the
  // sweep looks for the cohort target.
  records::Attestation g = row(
      "g1",
      R"({"dimension":"consent:replication:v1","community_id":"c-7","payload":{)"
      R"("grants":"transfer","attestation_prefixes":["care:"],"audience":"community"}})",
      "self", "federation");
  g.attesting_key_id = node_;
  directory_->grants_by = {g};
  records::Attestation placed = local_row("b-placed", node_);
  placed.attestation_envelope.as_object().set("family_key_id", "f-1");
  placed.cohort_scope = "family";
  // A row that points at content under a community key names its room too.
  records::Attestation pointing = local_row("c-pointing", node_);
  // The digest is 64 hex digits, the length of a SHA-256. The row's scope is still self, so the
  // community_key_id in its attachment is all that keeps it from being widened to c-7.
  pointing.attestation_envelope.as_object().set(
      "attachments", base::json::parse(R"([{"content_sha256":")" + std::string(64, 'b') +
                                       R"(","community_key_id":"c-9"}])"));
  directory_->local_rows = {local_row("a-own", node_), placed, pointing};

  const ConsentSweepReport report = run_consent_sweep(services_);
  EXPECT_EQ(report.promoted, 3u);
  // All three rows enter, but only a-own names no room of its own, so it alone is widened.
  EXPECT_EQ(report.widened, 1u);
  ASSERT_EQ(directory_->entries.size(), 3u);
  // Entries follow the listing order, so index 1 is b-placed. It goes to its own family f-1 and
  // not to the community the grant names.
  EXPECT_EQ(directory_->entries[1].description.recipient_see,
            records::Audience(records::audience::Family{"f-1"}));
  ASSERT_EQ(directory_->widenings.size(), 1u);
  EXPECT_EQ(directory_->widenings[0].attestation_id, "a-own");
  EXPECT_EQ(directory_->widenings[0].description.recipient_see,
            records::Audience(records::audience::Community{"c-7"}));
}

TEST_F(EngineSweepTest, WithoutALocalSignerNothingIsRead) {
  // The other signer stays set, which shows that it is not accepted in place of the local one.
  services_.local_signer = nullptr;
  try {
    run_consent_sweep(services_);
    FAIL() << "the sweep ran without a local signer";
  } catch (const EngineError& error) {
    // The failure is an EngineError of the environment kind and not a FederationError: the node's
    // setup is incomplete, and no store call has failed.
    EXPECT_EQ(error.kind(), EngineError::Kind::kEnvironment);
    EXPECT_STREQ(error.what(),
                 "promote_consented_backlog requires a local software signing identity");
  }
  // The throw must come before the first page of either listing is requested.
  EXPECT_TRUE(directory_->page_reads.empty());
}

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

}  // namespace
}  // namespace fenra::engine
