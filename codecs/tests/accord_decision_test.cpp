/*
 * Checks that accord decisions and roster signers read from JSON, write back in a fixed member
 * order, and that malformed decisions are refused. Accepted values are written and read again, and
 * the result compared with the original, so reader and writer are tested against each other as
 * well as against literal text.
 */
#include "fenra/codecs/accord_decision.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/roster_signers.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

constexpr const char* kProposal =
    R"({"family_key_id":"fam","action":"fire","nonce":"n","window_until":"2030-01-01T00:00:00Z",)"
    R"("prior_family_digest":"d","payload_sha256":"p"})";

TEST(AccordDecisionCodec, ObjectInAnyOrderAndArrayFormReadTheSameDecision) {
  // Members come in exactly the reverse of the written order here, so the comparison below shows
  // that output order follows the codec and not the input.
  const std::string object = std::string(R"({"authorized":true,"abstain":0,"no":1,"yes":3,)") +
                             R"("live_set":["m1","m2","m3","m4"],"proposal":)" + kProposal + "}";
  const records::AccordDecision decision = read_accord_decision_text(object);
  EXPECT_EQ(decision.yes, 3u);
  EXPECT_EQ(decision.live_set.size(), 4u);
  EXPECT_TRUE(decision.authorized);
  std::string out;
  write_accord_decision(decision, out);
  EXPECT_EQ(out, std::string(R"({"proposal":)") + kProposal +
                     R"(,"live_set":["m1","m2","m3","m4"],"yes":3,"no":1,"abstain":0,)"
                     R"("authorized":true})");
  EXPECT_EQ(read_accord_decision_text(out), decision);
  EXPECT_EQ(read_accord_decision_text(std::string("[") + kProposal +
                                      R"(,["m1","m2","m3","m4"],3,1,0,true])"),
            decision);
}

TEST(AccordDecisionCodec, RefusesBadCountsMissingAndRepeatedMembersAndShortArrays) {
  const std::string head = std::string(R"({"proposal":)") + kProposal + R"(,"live_set":[],)";
  // In order: a negative count, 2^64 (one past the largest unsigned 64-bit value), a missing
  // `abstain`, a repeated `yes`, and an array of five elements where six are needed.
  for (const std::string& text : {
           head + R"("yes":-1,"no":0,"abstain":0,"authorized":false})",
           head + R"("yes":18446744073709551616,"no":0,"abstain":0,"authorized":false})",
           head + R"("yes":0,"no":0,"authorized":false})",
           head + R"("yes":0,"yes":0,"no":0,"abstain":0,"authorized":false})",
           std::string("[") + kProposal + R"(,[],0,0,0])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_accord_decision_text(text), base::json::ParseError);
  }
}

TEST(RosterSignersCodec, OptionalAuthoritiesAreLeftOutAndListsKeepOrder) {
  records::RosterSigners signers;
  signers.widening_signers.push_back(
      {"m1", base::parse_rfc3339("2024-05-01T10:00:00Z"), "a1", {"c2", "c1"}});
  // No authority means the member is left out, while an empty cosigner list is still written as
  // `[]`.
  signers.revocation_signers.push_back({"m2", base::parse_rfc3339("2024-06-01T10:00:00Z"), {}, {}});
  std::string out;
  write_roster_signers(signers, out);
  EXPECT_EQ(out, R"({"widening_signers":[{"member_key_id":"m1",)"
                 R"("effective_at":"2024-05-01T10:00:00Z","authority_key_id":"a1",)"
                 R"("cosigner_key_ids":["c2","c1"]}],"revocation_signers":[{"member_key_id":"m2",)"
                 R"("effective_at":"2024-06-01T10:00:00Z","cosigner_key_ids":[]}]})");
  EXPECT_EQ(read_roster_signers_text(out), signers);
  signers.record_authority_key_id = "own";
  out.clear();
  write_roster_signers(signers, out);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(out.rfind(R"({"record_authority_key_id":"own",)", 0), 0u);
  EXPECT_EQ(read_roster_signers_text(out), signers);
}

}  // namespace
}  // namespace fenra::codecs
