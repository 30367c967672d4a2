// The round diagnostics of the delivery status: the decision list over the counters and the peer
// facts, the standings, and the folding of per-key counters (send failures by class across
// transports).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loops/delivery/round_diagnostics.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::loops::delivery {
namespace {

namespace json = base::json;
using node::node_state::CarriageSnapshot;

// The result of find is used unchecked, so the helper relies on build_round_diagnostics putting a
// string hint in its answer whatever the input.
std::string hint_of(const json::Value& diagnostics) {
  return diagnostics.find("hint")->as_string();
}

// The rules behind the hint form an ordered list, and the first that matches supplies the text.
// Several cases therefore feed input that satisfies two rules at once, and the expected start
// shows which one wins.
TEST(RoundDiagnostics, TheFirstMatchingRuleNamesTheGate) {
  // With all three facts true the peer state decides nothing by itself and the counters choose the
  // hint. A false first fact gives "delivery not started", a false second "no peer rooted", a
  // false third "no kex gap".
  const PeerFacts gap{true, true, true};
  struct Case {
    std::string name;
    CarriageSnapshot replication;
    EdgeCounts edge;
    PeerFacts facts;
    std::string hint_start;
  };
  // Both a drop and a withhold are set, so this case would name the withholds if the two rules
  // changed places.
  CarriageSnapshot drops_and_withholds;
  drops_and_withholds.replication_inbound_backpressure_drops = 1;
  drops_and_withholds.withholds_by_reason = {{"serve_capability_missing", 2}};
  CarriageSnapshot withholds;
  withholds.withholds_by_reason = {{"serve_capability_missing", 2}};
  // Three timeouts against three completions still blame the timeouts, so the rule needs timed_out
  // to be at least equal to completed, not greater.
  CarriageSnapshot tie;
  tie.replication_round_outcomes_total = {{"timed_out", 3}, {"completed", 3}};
  // Copied from the tie with one timeout less: 2 against 3 no longer matches, and the later rules
  // on send failures get their turn.
  CarriageSnapshot fewer = tie;
  fewer.replication_round_outcomes_total["timed_out"] = 2;
  // The timeout key is present with a count of 0. A rule that looked for the key alone would
  // choose the timeout hint here; the expected one comes from the single unreachable failure.
  EdgeCounts zero_timeouts;
  zero_timeouts.send_failures_total = {{"mesh:timeout", 0}, {"http:unreachable", 1}};
  EdgeCounts timeouts;
  timeouts.send_failures_total = {{"mesh:timeout", 1}, {"http:timeout", 1}};
  CarriageSnapshot served;
  served.replication_round_outcomes_total = {{"completed", 1}};
  served.replication_envelopes_served_total = {{"attestation", 4}};
  // One refused row is enough to count as movement towards this node. With the 4 envelopes served
  // the other way, the hint changes from this node's own plane to "BOTH directions".
  CarriageSnapshot served_and_refused = served;
  served_and_refused.apply_refusals_by_kind = {{"attestation", 1}};

  // The first two cases carry withholds as well, which proves that the peer facts are consulted
  // before the counters.
  const std::vector<Case> cases = {
      {"not started", withholds, {}, {false, true, true}, "delivery not started"},
      {"no peer known", withholds, {}, {true, false, false}, "no peer rooted"},
      {"drops beat withholds", drops_and_withholds, {}, gap, "inbound frames DROPPED"},
      {"withholds", withholds, {}, gap, "this node WITHHELD rows"},
      {"no kex gap", {}, {}, {true, true, false}, "peers deliverable (or no kex gap)"},
      {"timeouts tie completions", tie, {}, gap, "kex missing + round_timed_out"},
      {"fewer timeouts fall through", fewer, timeouts, gap, "kex missing + transport send"},
      {"a zero timeout class is no timeout", fewer, zero_timeouts, gap,
       "kex missing + unreachable"},
      {"nothing served yet", fewer, {}, gap, "kex missing, peer rooted"},
      {"served, nothing decided", served, {}, gap, "kex missing: this node's replication plane"},
      {"a refused row is decided", served_and_refused, {}, gap,
       "kex missing, but rows have moved in BOTH directions"},
  };
  for (const Case& c : cases) {
    const std::string hint = hint_of(build_round_diagnostics(c.replication, c.edge, c.facts));
    // rfind with position 0 can match at the start alone, so this is a prefix test and the rest of
    // the hint may be reworded freely.
    EXPECT_EQ(hint.rfind(c.hint_start, 0), 0u) << c.name << ": " << hint;
  }
}

TEST(RoundDiagnostics, AnUnexercisedSnapshotReadsAsSuch) {
  // Default inputs must still yield the whole structure: zero totals and empty maps are written
  // out, not omitted, so a reader of the status can rely on the members being there.
  const json::Value out = build_round_diagnostics({}, {}, PeerFacts{true, true, false});
  EXPECT_EQ(
      json::write_compact_sorted(*out.find("replication_plane")),
      R"({"carriage":{"by_kind":{},"envelopes_served_total":0,"rounds_total":0,)"
      R"("standing":"not_exercised"},"inbound_backpressure_drops":0,)"
      R"("receive":{"applied_by_kind":{},"applied_total":0,"apply_refusals_total":0,"by_kind":{},)"
      R"("decided_total":0,"duplicate_by_kind":{},"duplicate_total":0,)"
      R"("key_refusals_by_reason":{},"rounds_total":0,"standing":"not_exercised"},)"
      R"("round_outcomes":{},"round_routing":{"reply_dropped":0,"routed_to_initiator":0,)"
      R"("routed_to_responder":0},"withholds":{"by_reason":{},"total":0}})");
  EXPECT_EQ(hint_of(out).rfind("peers deliverable (or no kex gap)", 0), 0u);
}

TEST(RoundDiagnostics, CountersFoldByKeyAndStandingsFollowThem) {
  CarriageSnapshot s;
  // Totals are sums over the keys of a map: 2 completed and 1 error make rounds_total 3, and 3
  // attestations and 1 key make envelopes_served_total 4.
  s.replication_round_outcomes_total = {{"completed", 2}, {"error", 1}};
  s.replication_envelopes_served_total = {{"attestation", 3}, {"key", 1}};
  // Duplicates count as decided rows, hence decided_total 5. With duplicates and nothing applied
  // or refused, the receive side stands as "converged".
  s.replication_duplicate_total = {{"key", 5}};
  EdgeCounts edge;
  edge.envelopes_sent_total = {{"announce", 2}, {"chat", 1}};
  // The key is transport, colon, class, and the fold drops the transport: mesh 2 and http 1 give
  // timeout 3, while io keeps its 4.
  edge.send_failures_total = {{"mesh:timeout", 2}, {"http:timeout", 1}, {"http:io", 4}};
  edge.routed_to_responder = 7;
  const json::Value out = build_round_diagnostics(s, edge, PeerFacts{true, true, false});
  const json::Value& plane = *out.find("replication_plane");
  EXPECT_EQ(json::write_compact_sorted(*plane.find("carriage")),
            R"({"by_kind":{"attestation":3,"key":1},"envelopes_served_total":4,"rounds_total":3,)"
            R"("standing":"moving"})");
  EXPECT_EQ(plane.find("receive")->find("standing")->as_string(), "converged");
  EXPECT_EQ(plane.find("receive")->find("decided_total")->as_number().text, "5");
  EXPECT_EQ(plane.find("round_routing")->find("routed_to_responder")->as_number().text, "7");
  const json::Value& app = *out.find("application_plane");
  EXPECT_EQ(json::write_compact_sorted(*app.find("send_failures_by_class")),
            R"({"io":4,"timeout":3})");
  EXPECT_EQ(app.find("envelopes_sent_total")->as_number().text, "3");
  EXPECT_TRUE(app.find("note")->as_string().starts_with("APPLICATION plane only"));

  // The copy keeps the served envelopes and the duplicates, so the standings expected below show
  // that one withhold outranks "moving" and one key refusal outranks "converged".
  CarriageSnapshot withheld = s;
  withheld.withholds_by_reason = {{"config_paused", 1}};
  withheld.key_apply_refusals_by_reason = {{"bad", 1}};
  const json::Value refusing = build_round_diagnostics(withheld, {}, PeerFacts{});
  const json::Value& r = *refusing.find("replication_plane");
  EXPECT_EQ(r.find("carriage")->find("standing")->as_string(), "withholding");
  EXPECT_EQ(r.find("receive")->find("standing")->as_string(), "refusing");
}

}  // namespace
}  // namespace fenra::server::loops::delivery
