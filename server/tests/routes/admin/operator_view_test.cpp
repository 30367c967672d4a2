// The operator view's roll-up: the headline band with red above unknown, the unknown list and
// the provenance of every reading, and the node explanations read from the node state.

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "node/node_state/operator_view.hpp"

namespace fenra::server::node::node_state {
namespace {

namespace json = base::json;

// This is 2027-01-15T08:00:00Z, the same moment as as_of in the node state below, so ages are
// worked out from a fixed clock.
const base::Instant kNow{1'800'000'000, 0};

// The absent marker is not valid JSON, so a missing member cannot be mistaken for a null one, and
// a failed lookup shows up as a mismatch instead of a null dereference.
std::string compact(const json::Value* v) {
  return v == nullptr ? "<absent>" : json::write_compact(*v);
}

// Two things vary: the drill freshness, and whether a last drill time is present at all. The drill
// band stays red under a green top band, and trust_root is always listed as unknown.
json::Value healthy_node(std::string drill_freshness, bool drilled) {
  std::string text = R"({"as_of":"2027-01-15T08:00:00Z","band":"green","unknown":["trust_root"],
      "clock_dependent":["trust_root.drill_band","quarantine.state"],
      "trust_root":{"band":"green","standing":"valid","drill_band":"red","drill_freshness":")" +
                     drill_freshness + "\"" +
                     (drilled ? R"(,"last_drill_at":"2026-01-01T00:00:00Z")" : "") +
                     R"(},
      "key_statements":{"band":"green","standing":"stands"},
      "quarantine":{"band":"green","state":"released"},
      "consent_sla":{"band":"green","overdue":0},
      "peer_quota":{"band":"green","observation":{"slot_denials":0,"tracked_peers":3}}})";
  return json::parse(text);
}

// The baseline with every source readable; the newest trace is 60 seconds old. Tests spoil single
// inputs from here, so a changed headline can be traced to what they changed.
OperatorViewInputs all_green() {
  OperatorViewInputs in;
  in.node = healthy_node("Green", true);
  CarriageSnapshot s;
  s.replication_round_outcomes_total["completed"] = 4;
  s.replication_envelopes_served_total["attestation"] = 2;
  s.replication_applied_total["key"] = 1;
  in.carriage = s;
  in.trace_corpus = TraceCorpusAggregate{3, base::Instant{kNow.seconds - 60, 0}};
  in.store = StoreFootprint{};
  IngestRefusalSnapshot ingest;
  ingest.accepted_total = 9;
  in.ingest = ingest;
  in.now = kNow;
  return in;
}

TEST(AdminOperatorView, EveryAbsentSourceIsAReadingAndTheHeadlineIsUnknown) {
  OperatorViewInputs in;
  // A string in place of a value means the source could not be read, and it carries the reason.
  // The ingest input is left unset instead, as it takes no reason here.
  in.node = std::string("directory closed");
  in.carriage = std::string("no live Edge in this process");
  in.trace_corpus = std::string("trace read failed");
  in.store = std::string("footprint failed");
  in.now = kNow;
  const json::Value view = build_operator_view(in);
  EXPECT_EQ(compact(view.find("band")), R"("unknown")");
  // Five inputs are missing but six names appear, because receive is listed as a reading of its
  // own beside carriage.
  EXPECT_EQ(compact(view.find("unknown")),
            R"(["node","carriage","receive","trace_plane","ingest","store"])");
  EXPECT_EQ(compact(view.find("composed_from")), "[]");
  for (const auto& [name, entry] : view.find("sources")->as_object()) {
    EXPECT_EQ(compact(entry.find("present")), "false") << name;
  }
  EXPECT_EQ(compact(view.find("sources")->find("edge_metrics")->find("detail")),
            R"("no live Edge in this process")");
  // With no reason to report, the detail member is left out entirely, so the lookup gives a null
  // pointer rather than a JSON null.
  EXPECT_EQ(view.find("sources")->find("ingest_refusals")->find("detail"), nullptr);
  EXPECT_EQ(compact(view.find("node")), "null");
  EXPECT_EQ(compact(view.find("node_explains")), "null");
  EXPECT_EQ(compact(view.find("volatility")->find("clock_dependent")), "[]");
}

TEST(AdminOperatorView, RedRanksAboveUnknownAndTheStoreTakesNoPart) {
  OperatorViewInputs in = all_green();
  in.store = std::string("locked");
  json::Value view = build_operator_view(in);
  EXPECT_EQ(compact(view.find("band")), R"("green")");
  // The node's own unknown entry appears with a node. prefix, yet the band stays green: neither it
  // nor the unreadable store moves the headline.
  EXPECT_EQ(compact(view.find("unknown")), R"(["node.trust_root","store"])");
  EXPECT_EQ(compact(view.find("composed_from")),
            R"(["node_state","edge_metrics","trace_corpus","ingest_refusals"])");

  // A dark trace plane beside an unreadable ingest ledger: red, and the unknown still named.
  in.trace_corpus = TraceCorpusAggregate{3, base::Instant{kNow.seconds - 90'000, 0}};
  // The snapshot still exists with its accepted count, but the flag alone makes the source count
  // as not present. The trace plane is dark because its newest entry is now 90,000 seconds, or 25
  // hours, old.
  in.ingest->readable = false;
  view = build_operator_view(in);
  EXPECT_EQ(compact(view.find("band")), R"("red")");
  EXPECT_EQ(compact(view.find("headline")->find("id")), R"("operator.headline.red")");
  EXPECT_EQ(compact(view.find("unknown")), R"(["node.trust_root","ingest","store"])");
  EXPECT_EQ(compact(view.find("sources")->find("ingest_refusals")->find("present")), "false");
}

TEST(AdminOperatorView, NodeExplanationsReadTheNodeState) {
  const auto tokens = [](const json::Value& node) {
    OperatorViewInputs in = all_green();
    in.node = node;
    std::string out;
    // The view needs a named local: the loop walks an array inside it, and a temporary could be
    // gone before the first step.
    const json::Value view = build_operator_view(in);
    for (const auto& e : view.find("node_explains")->as_array()) {
      out += e.find("signal")->as_string() + "=" + e.find("token")->as_string() + " ";
    }
    return out;
  };
  // The freshness is Red in both calls. Without a last drill time the token is never_drilled; with
  // one it becomes stale. The joined string also pins the order and number of the signals.
  EXPECT_EQ(tokens(healthy_node("Red", false)),
            "trust_root=valid trust_root.drill=never_drilled key_statements=stands "
            "quarantine=released consent_sla=none_overdue peer_quota=clean ");
  EXPECT_NE(tokens(healthy_node("Red", true)).find(" trust_root.drill=stale "), std::string::npos);
  json::Value sparse = json::parse(R"({"band":"yellow","trust_root":{"standing":"no_self_key"}})");
  // Missing sections do not all read alike: key statements, quarantine and consent give
  // unreadable, a missing quota gives no_quota, and a trust root without drill members gives
  // no_root_walked.
  EXPECT_EQ(tokens(sparse),
            "trust_root=no_self_key trust_root.drill=no_root_walked key_statements=unreadable "
            "quarantine=unreadable consent_sla=unreadable peer_quota=no_quota ");
  OperatorViewInputs in = all_green();
  const json::Value view = build_operator_view(in);
  const json::Value& first = view.find("node_explains")->as_array().front();
  EXPECT_EQ(compact(first.find("message")->find("id")), R"("operator.trust_root.valid")");
  // Building twice from equal inputs must give the same view, which holds only if time comes from
  // in.now and not from the system clock. Sorted output keeps member order out of the comparison.
  EXPECT_EQ(json::write_compact_sorted(view), json::write_compact_sorted(build_operator_view(in)));
}

}  // namespace
}  // namespace fenra::server::node::node_state
