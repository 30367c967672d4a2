// The carriage and receive halves of the operator view: which zero a reading is, the band of a
// withholding by its worst class, and the receive ladder in which refusals outrank everything.

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/writer.hpp"
#include "node_state/readings.hpp"

namespace fenra::server::node_state {
namespace {

// Strings come back without quotes and other values as compact JSON, so a JSON null reads "null"
// while a missing member reads "<absent>".
std::string text(const base::json::Value& v, const char* member) {
  const base::json::Value* m = v.find(member);
  return m == nullptr     ? "<absent>"
         : m->is_string() ? m->as_string()
                          : base::json::write_compact(*m);
}

// One snapshot is carried through the steps and only gains counts, so each expectation also shows
// which standing outranks the earlier ones.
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

  // A completed round with nothing served is idle; the served envelopes added next turn the same
  // snapshot into moving.
  s.replication_round_outcomes_total["completed"] = 3;
  r = build_carriage_reading(s);
  EXPECT_EQ(text(r, "standing") + "/" + text(r, "band"), "idle/green");
  s.replication_envelopes_served_total["attestation"] = 2;
  r = build_carriage_reading(s);
  EXPECT_EQ(text(r, "standing") + "/" + text(r, "band"), "moving/green");

  // A reason counted zero decides nothing.
  s.withholds_by_reason["envelope_unfetchable"] = 0;
  // The 2 served envelopes are still counted, yet 4 policy withholds change the standing from
  // moving to withholding and the band from green to yellow.
  s.withholds_by_reason["serve_capability_missing"] = 4;
  s.recent_withholds.push_back({"serve_capability_missing", "peer-1", "no serve grant"});
  r = build_carriage_reading(s);
  EXPECT_EQ(text(r, "standing") + "/" + text(r, "band"), "withholding/yellow");
  EXPECT_EQ(text(r, "worst_withhold_class"), "policy");
  EXPECT_EQ(text(r, "withholds_total"), "4");
  EXPECT_EQ(
      text(r, "recent_withholds"),
      R"([{"reason":"serve_capability_missing","class":"policy","peer_key_id":"peer-1","detail":"no serve grant"}])");

  // These two reasons add one fault and one integrity withhold to the 4 policy ones. Integrity is
  // named the worst class although policy has the higher count, so severity decides and not the
  // number.
  s.withholds_by_reason["envelope_unfetchable"] = 1;
  s.withholds_by_reason["quarantine_read_error"] = 1;
  r = build_carriage_reading(s);
  EXPECT_EQ(text(r, "band"), "red");
  EXPECT_EQ(text(r, "worst_withhold_class"), "integrity");
  EXPECT_EQ(text(r, "withholds_by_class"), R"({"fault":1,"integrity":1,"policy":4})");
}

// Counts are added and never cleared, so each step checks that the highest rung reached wins: 0
// for no snapshot, 1 for an empty one, then up to 5.
TEST(AdminReadings, ReceiveLadder) {
  EXPECT_EQ(receive_standing(std::nullopt), 0);
  CarriageSnapshot s;
  EXPECT_EQ(receive_standing(s), 1);
  s.replication_round_outcomes_total["completed"] = 1;
  EXPECT_EQ(receive_standing(s), 2);
  // Duplicates alone give 3; the applied rows added next give 4 with the 5 duplicates still
  // present.
  s.replication_duplicate_total["key"] = 5;
  EXPECT_EQ(receive_standing(s), 3);
  s.replication_applied_total["attestation"] = 2;
  EXPECT_EQ(receive_standing(s), 4);
  // A single refusal is enough to outrank the 2 applied rows.
  s.key_apply_refusals_by_reason["accord_holder_unverified"] = 1;
  EXPECT_EQ(receive_standing(s), 5);
  auto r = build_receive_reading(s);
  EXPECT_EQ(text(r, "standing") + "/" + text(r, "band"), "refusing/red");
  s.apply_refusals_by_kind["family"] = 3;
  r = build_receive_reading(s);
  // The 10 matches 5 duplicates, 2 applied and 3 refusals by kind. Adding the completed round and
  // the key refusal as well would give 12.
  EXPECT_EQ(text(r, "decided_total"), "10");
  EXPECT_EQ(text(build_receive_reading(std::nullopt), "standing"), "unreadable");
}

}  // namespace
}  // namespace fenra::server::node_state
