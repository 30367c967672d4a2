/*
 * Fixes the JSON values built for the parts of a standing digest: lineage cosigns, family
 * membership widenings and revocations, the canonical role and threshold signatures. Each test
 * builds records in C++, turns them into a value and compares its compact text in full, so member
 * names, their order and the time format are all held. The rules differ between the parts: list
 * elements drop what is absent, while the role keeps a null for its missing successor.
 */
#include "fenra/codecs/group_values.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

using base::json::write_compact;

// Seconds count from the Unix epoch, so at(60) is written as 1970-01-01T00:01:00Z.
base::Instant at(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }

// For the three optional lists, nullopt and an empty vector must stay distinguishable in the
// output. The role is a single record and has only the null case, while an empty set of threshold
// signatures gives the empty array.
TEST(StandingDigestValues, AbsentIsNullAndEmptyIsAnEmptyArray) {
  EXPECT_EQ(write_compact(lineage_cosigns_value(std::nullopt)), "null");
  EXPECT_EQ(write_compact(lineage_cosigns_value(std::vector<records::LineageHeadCosign>{})), "[]");
  EXPECT_EQ(write_compact(family_membership_widenings_value(std::nullopt)), "null");
  EXPECT_EQ(write_compact(family_membership_widenings_value(
                std::vector<records::FamilyMembershipWidening>{})),
            "[]");
  EXPECT_EQ(write_compact(family_membership_revocations_value(std::nullopt)), "null");
  EXPECT_EQ(write_compact(family_membership_revocations_value(
                std::vector<records::FamilyMembershipRevocation>{})),
            "[]");
  EXPECT_EQ(write_compact(canonical_role_value(std::nullopt)), "null");
  EXPECT_EQ(write_compact(threshold_signatures_value({})), "[]");
}

// Each element is its record's value: members sorted by name, absent optionals and empty lists
// left out, the list in stored order.
TEST(StandingDigestValues, ElementsInRecordForm) {
  // The second cosign separates absent from empty: its nullopt members vanish, but the empty
  // classical signature is still written as "".
  const std::vector<records::LineageHeadCosign> cosigns{
      {"L", "h2", "2026-01-02T00:00:00Z", "h1", "s", "w", "c", "p"},
      {"L", "h1", "t", std::nullopt, "s", "w", "", std::nullopt}};
  EXPECT_EQ(write_compact(lineage_cosigns_value(cosigns)),
            R"([{"head_asserted_at":"2026-01-02T00:00:00Z","head_digest_sha256_hex":"h2",)"
            R"("lineage_key_id":"L","prior_head_digest_sha256_hex":"h1","signature_classical":"c",)"
            R"("signature_pqc":"p","signed_at":"s","witness_key_id":"w"},)"
            R"({"head_asserted_at":"t","head_digest_sha256_hex":"h1","lineage_key_id":"L",)"
            R"("signature_classical":"","signed_at":"s","witness_key_id":"w"}])");

  // The half second in at(1, 500000000) is written with three digits, as 01.500Z, while whole
  // seconds carry no fraction at all.
  const std::vector<records::FamilyMembershipWidening> widenings{
      {"F", "m", at(0), at(1, 500000000), "guardian", "r1"}, {"F", "n", at(0), at(0), {}, "r2"}};
  EXPECT_EQ(write_compact(family_membership_widenings_value(widenings)),
            R"([{"effective_at":"1970-01-01T00:00:01.500Z","family_key_id":"F",)"
            R"("joined_at":"1970-01-01T00:00:00Z","member_key_id":"m","persist_row_hash":"r1",)"
            R"("role":"guardian"},)"
            R"({"effective_at":"1970-01-01T00:00:00Z","family_key_id":"F",)"
            R"("joined_at":"1970-01-01T00:00:00Z","member_key_id":"n","persist_row_hash":"r2"}])");

  // With no reason and no witnesses, the first element loses both members; an empty witness_set is
  // left out, not written as [].
  const std::vector<records::FamilyMembershipRevocation> revocations{
      {"F", "gone", at(0), at(0), std::nullopt, {}, "r3"},
      {"F", "out", at(0), at(0), "left", {"w1", "w2"}, "r4"}};
  EXPECT_EQ(write_compact(family_membership_revocations_value(revocations)),
            R"([{"effective_at":"1970-01-01T00:00:00Z","family_key_id":"F",)"
            R"("persist_row_hash":"r3","removed_at":"1970-01-01T00:00:00Z",)"
            R"("removed_identity_key_id":"gone"},)"
            R"({"effective_at":"1970-01-01T00:00:00Z","family_key_id":"F",)"
            R"("persist_row_hash":"r4","reason":"left","removed_at":"1970-01-01T00:00:00Z",)"
            R"("removed_identity_key_id":"out","witness_set":["w1","w2"]}])");

  // Member b stays ahead of a, because the signatures are not sorted by member_id. Only the names
  // inside each object are.
  EXPECT_EQ(
      write_compact(threshold_signatures_value({{"b", "e1", std::nullopt}, {"a", "e2", "m"}})),
      R"([{"ed25519_signature_base64":"e1","member_id":"b"},)"
      R"({"ed25519_signature_base64":"e2","member_id":"a","mldsa65_signature_base64":"m"}])");
}

// The null must be written out here, unlike the absent optionals of the list elements: a role
// without superseded_by would be a different text.
TEST(StandingDigestValues, CanonicalRoleWritesSupersededByAlways) {
  records::RoleWithdrawal role{"canonical", "k", at(60), "d", std::nullopt, "h"};
  EXPECT_EQ(write_compact(canonical_role_value(role)),
            R"({"authority_decision_digest":"d","key_id":"k","persist_row_hash":"h",)"
            R"("role":"canonical","superseded_by":null,"withdrawn_at":"1970-01-01T00:01:00Z"})");
  // Setting the successor changes that one value and moves nothing else.
  role.superseded_by = "next";
  EXPECT_EQ(write_compact(canonical_role_value(role)),
            R"({"authority_decision_digest":"d","key_id":"k","persist_row_hash":"h",)"
            R"("role":"canonical","superseded_by":"next","withdrawn_at":"1970-01-01T00:01:00Z"})");
}

}  // namespace
}  // namespace fenra::codecs
