/*
 * Checks the text form of a peer quota observation: the exact output for a default and a filled
 * one, each read back to an equal value, and then inputs that the reader must refuse.
 */
#include "fenra/codecs/peer_quota_observation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

using records::PeerQuotaObservation;

// The codec writes into a string supplied by the caller, so each call here starts from an empty
// one.
std::string write(const PeerQuotaObservation& observation) {
  std::string out;
  write_peer_quota_observation(observation, out);
  return out;
}

TEST(PeerQuotaObservationCodec, BudgetsWithoutRefusalsAreLeftOutAndTheRestKeepReportOrder) {
  PeerQuotaObservation fresh;
  EXPECT_EQ(write(fresh), R"({"process_local":true,"tracked_peers":0,"slot_denials":0,)"
                          R"("refusals_by_budget":{},"refused_keys_in_window":0})");
  EXPECT_EQ(read_peer_quota_observation_text(write(fresh)), fresh);

  PeerQuotaObservation busy;
  busy.tracked_peers = 12;
  // The budgets are set in a different order from the expected output, which shows that the codec
  // fixes the order. Budgets left at zero do not appear.
  busy.refusals_by_budget.cohort_sync = 1;
  busy.refusals_by_budget.peer = 7;
  busy.refusals_by_budget.node = 2;
  busy.refused_keys_in_window = 5;
  EXPECT_EQ(write(busy), R"({"process_local":true,"tracked_peers":12,"slot_denials":0,)"
                         R"("refusals_by_budget":{"peer":7,"node":2,"cohort_sync":1},)"
                         R"("refused_keys_in_window":5})");
  EXPECT_EQ(read_peer_quota_observation_text(write(busy)), busy);
}

TEST(PeerQuotaObservationCodec, NegativeCountsAndMissingMembersAreRefused) {
  // The texts hold a negative count at the top level, a negative count inside the budgets, and no
  // refusals_by_budget at all. An empty budgets object is fine, but the member itself is required.
  for (
      const char* text :
      {R"({"process_local":true,"tracked_peers":-1,"slot_denials":0,"refusals_by_budget":{},)"
       R"("refused_keys_in_window":0})",
       R"({"process_local":true,"tracked_peers":0,"slot_denials":0,)"
       R"("refusals_by_budget":{"peer":-2},"refused_keys_in_window":0})",
       R"({"process_local":true,"tracked_peers":0,"slot_denials":0,"refused_keys_in_window":0})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_peer_quota_observation_text(text), base::json::ParseError);
  }
}

}  // namespace
}  // namespace fenra::codecs
