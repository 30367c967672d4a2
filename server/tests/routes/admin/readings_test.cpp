// The readings of the operator view: which zero a reading is, the band of a withholding by its
// worst class, the receive ladder in which refusals outrank everything, the trace plane's age
// bands, the ingest gate's stuck-producer rule and what the store footprint cannot measure.

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/writer.hpp"
#include "node/node_state/intake_readings.hpp"
#include "node/node_state/readings.hpp"

namespace fenra::server::node::node_state {
namespace {

std::string text(const base::json::Value& v, const char* member) {
  const base::json::Value* m = v.find(member);
  return m == nullptr     ? "<absent>"
         : m->is_string() ? m->as_string()
                          : base::json::write_compact(*m);
}

TEST(AdminReadings, CarriageStandingsAndBands) {
  const auto unreadable = build_carriage_reading(std::nullopt);
  EXPECT_EQ(text(unreadable, "standing"), "unreadable");
  EXPECT_EQ(text(unreadable, "band"), "unknown");
  EXPECT_EQ(unreadable.as_object().size(), 5u);  // band, standing, explains, source, unavailable

  CarriageSnapshot s;
  auto r = build_carriage_reading(s);
  EXPECT_EQ(text(r, "standing") + "/" + text(r, "band"), "not_exercised/unknown");
  EXPECT_EQ(text(r, "withholds_by_class"), R"({"fault":0,"integrity":0,"policy":0})");
  EXPECT_EQ(text(r, "worst_withhold_class"), "null");

  s.replication_round_outcomes_total["completed"] = 3;
  r = build_carriage_reading(s);
  EXPECT_EQ(text(r, "standing") + "/" + text(r, "band"), "idle/green");
  s.replication_envelopes_served_total["attestation"] = 2;
  r = build_carriage_reading(s);
  EXPECT_EQ(text(r, "standing") + "/" + text(r, "band"), "moving/green");

  // A reason counted zero decides nothing.
  s.withholds_by_reason["envelope_unfetchable"] = 0;
  s.withholds_by_reason["serve_capability_missing"] = 4;
  s.recent_withholds.push_back({"serve_capability_missing", "peer-1", "no serve grant"});
  r = build_carriage_reading(s);
  EXPECT_EQ(text(r, "standing") + "/" + text(r, "band"), "withholding/yellow");
  EXPECT_EQ(text(r, "worst_withhold_class"), "policy");
  EXPECT_EQ(text(r, "withholds_total"), "4");
  EXPECT_EQ(
      text(r, "recent_withholds"),
      R"([{"reason":"serve_capability_missing","class":"policy","peer_key_id":"peer-1","detail":"no serve grant"}])");

  s.withholds_by_reason["envelope_unfetchable"] = 1;
  s.withholds_by_reason["quarantine_read_error"] = 1;
  r = build_carriage_reading(s);
  EXPECT_EQ(text(r, "band"), "red");
  EXPECT_EQ(text(r, "worst_withhold_class"), "integrity");
  EXPECT_EQ(text(r, "withholds_by_class"), R"({"fault":1,"integrity":1,"policy":4})");
}

TEST(AdminReadings, ReceiveLadder) {
  EXPECT_EQ(receive_standing(std::nullopt), 0);
  CarriageSnapshot s;
  EXPECT_EQ(receive_standing(s), 1);
  s.replication_round_outcomes_total["completed"] = 1;
  EXPECT_EQ(receive_standing(s), 2);
  s.replication_duplicate_total["key"] = 5;
  EXPECT_EQ(receive_standing(s), 3);
  s.replication_applied_total["attestation"] = 2;
  EXPECT_EQ(receive_standing(s), 4);
  s.key_apply_refusals_by_reason["accord_holder_unverified"] = 1;
  EXPECT_EQ(receive_standing(s), 5);
  auto r = build_receive_reading(s);
  EXPECT_EQ(text(r, "standing") + "/" + text(r, "band"), "refusing/red");
  s.apply_refusals_by_kind["family"] = 3;
  r = build_receive_reading(s);
  EXPECT_EQ(text(r, "decided_total"), "10");
  EXPECT_EQ(text(build_receive_reading(std::nullopt), "standing"), "unreadable");
}

}  // namespace
}  // namespace fenra::server::node::node_state

namespace fenra::server::node::node_state {
namespace {

TEST(AdminReadings, TracePlaneBandsOnTheFlooredAge) {
  const base::Instant now{1'800'000'000, 0};
  struct Case {
    std::int64_t seconds_ago;
    std::uint32_t nanos;
    const char* standing;
  };
  const Case cases[] = {{21'599, 0, "live"},
                        {21'600, 0, "quiet"},
                        {86'399, 0, "quiet"},
                        {86'400, 0, "dark"},
                        {-300, 0, "live"},
                        {-301, 0, "future_dated"},
                        {-301, 500'000'000, "future_dated"}};
  for (const Case& c : cases) {
    const base::Instant at{now.seconds - c.seconds_ago, c.nanos};
    const auto r = build_trace_plane_reading(TraceCorpusAggregate{7, at}, now);
    EXPECT_EQ(text(r, "standing"), c.standing) << c.seconds_ago;
  }
  // 300.5 s ahead: banded as -301 (floor), written as -300 (toward zero).
  const auto ahead = build_trace_plane_reading(
      TraceCorpusAggregate{1, base::Instant{now.seconds + 300, 500'000'000}}, now);
  EXPECT_EQ(text(ahead, "standing"), "future_dated");
  EXPECT_EQ(text(ahead, "age_seconds"), "-300");
  const auto never = build_trace_plane_reading(TraceCorpusAggregate{12, std::nullopt}, now);
  EXPECT_EQ(text(never, "standing") + text(never, "last_admitted_at") + text(never, "rows"),
            "never_admittednull12");
  const auto unread = build_trace_plane_reading(std::string("disk gone"), now);
  EXPECT_EQ(text(unread, "standing") + "/" + text(unread, "detail"), "unreadable/disk gone");
  EXPECT_NE(unread.find("bands"), nullptr);
}

TEST(AdminReadings, IngestStandings) {
  const auto standing = [](std::uint64_t refusals, std::uint64_t unattributed,
                           std::uint64_t signers, std::uint64_t accepted = 1) {
    IngestRefusalSnapshot s;
    s.accepted_total = accepted;
    s.refused_total = refusals + 3;
    s.refusals_in_window = refusals;
    s.unattributed_in_window = unattributed;
    s.distinct_signers = signers;
    return text(build_ingest_reading(s), "standing");
  };
  EXPECT_EQ(standing(60, 0, 8), "stuck_producer");
  EXPECT_EQ(standing(59, 0, 8), "background");
  EXPECT_EQ(standing(60, 0, 9), "background");
  EXPECT_EQ(standing(100, 40, 3), "stuck_producer");
  EXPECT_EQ(standing(500, 500, 0), "unattributed");
  EXPECT_EQ(standing(0, 0, 0), "clean");  // refusals earlier in the process
  IngestRefusalSnapshot quiet;
  EXPECT_EQ(text(build_ingest_reading(quiet), "standing"), "not_exercised");
  quiet.window_seconds = 0;
  EXPECT_EQ(text(build_ingest_reading(quiet), "refusals_per_hour"), "0.0");
  EXPECT_EQ(text(build_ingest_reading(std::nullopt), "standing"), "unreadable");
  quiet.readable = false;
  EXPECT_EQ(text(build_ingest_reading(quiet), "band"), "unknown");
}

TEST(AdminReadings, StoreFootprintSaysWhatItCannotMeasure) {
  StoreFootprint f;
  f.tables = {{"trace_events", 10, 0}};
  f.total_disk_bytes = 4096;
  auto r = build_store_reading(f);
  EXPECT_EQ(base::json::write_compact_sorted(*r.find("tables")), R"({"trace_events":{"rows":10}})");
  EXPECT_EQ(r.find("dark_bytes"), nullptr);
  EXPECT_NE(r.find("not_measured")->find("per_table_bytes"), nullptr);
  f.bytes_measurable = true;
  f.tables[0].bytes = 8192;
  r = build_store_reading(f);
  EXPECT_EQ(base::json::write_compact_sorted(*r.find("tables")),
            R"({"trace_events":{"bytes":8192,"rows":10}})");
  EXPECT_EQ(r.find("not_measured")->find("per_table_bytes"), nullptr);
  EXPECT_NE(r.find("not_measured")->find("wal_bytes"), nullptr);
  EXPECT_EQ(base::json::write_compact(build_store_reading(std::string("locked"))),
            R"({"unreadable":"locked"})");
}

}  // namespace
}  // namespace fenra::server::node::node_state
