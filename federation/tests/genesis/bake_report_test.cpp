// The bake report's JSON form: member order, the pairs, each outcome's form, empty lists.

#include <gtest/gtest.h>

#include "fenra/federation/genesis/bake.hpp"

namespace fenra::federation::genesis {
namespace {

using Kind = BakeOutcome::Kind;

TEST(BakeReportJson, WritesEveryOutcomeForm) {
  const BakeReport report{3,
                          {{"s1", {Kind::Anchored, {}}}, {"s2", {Kind::ReAnchored, {}}}},
                          {{"a1", {Kind::AlreadyPresent, {}}},
                           {"a2", {Kind::Skipped, "why \"not\""}}}};
  EXPECT_EQ(bake_report_json(report),
            R"({"quorum_verified":3,"serve_nodes":[["s1","Anchored"],["s2","ReAnchored"]],)"
            R"("attestations":[["a1","AlreadyPresent"],["a2",{"Skipped":"why \"not\""}]]})");
  EXPECT_EQ(bake_report_json(BakeReport{}),
            R"({"quorum_verified":0,"serve_nodes":[],"attestations":[]})");
}

}  // namespace
}  // namespace fenra::federation::genesis
