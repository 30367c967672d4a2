// The pure trust-root rules: the refusal form, the declaration a trust-root community keeps, the
// lineage caps of a stored trust-root version, and the value forms that hashes and digests take.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/community/community_supersede.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/group_value_forms.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::founders {
namespace {

namespace json = base::json;
using records::FederationError;

template <typename Body>
std::string refusal_text(Body&& body) {
  try {
    body();
  } catch (const FederationError& error) {
    return error.what();
  }
  return "not refused";
}

records::SignedCommunity declared() {
  records::SignedCommunity v;
  v.community.community_key_id = "tr";
  v.community.consensus_protocol = "quorum:2/3";
  v.community.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  v.community.members = {{"f1", v.community.founded_at, "founder"}};
  v.community.policy_blob = json::parse(
      R"({"cohort_subkind":"infrastructure","cohort_subkind_payload":{"infrastructure_constraint":)"
      R"({"admission_quorum_basis":"founders"}},"consensus_protocol_entrenched":true})");
  return v;
}

TEST(TrustRootRules, RefusalsCarryTheCodeAndOneCitation) {
  EXPECT_EQ(std::string(trust_root_grade_refusal("", "no_founder", "m").what()),
            "hard_case:community_consensus_protocol_violation: (no_founder): m (VR 3.2 "
            "trust-root grade; FENRAPersist#926)");
  const base::Instant t = base::parse_rfc3339("2026-05-01T12:00:00.5Z");
  EXPECT_EQ(founders_envelope_amended_at(t, "tr"), t);
  EXPECT_THAT(refusal_text([] { founders_envelope_amended_at(std::nullopt, "tr"); }),
              ::testing::HasSubstr("(trust_root_chain): the founders' change envelope carries no "
                                   "amended_at (VR 3.2"));
  EXPECT_EQ(base::utc_text(t), "2026-05-01 12:00:00.500 UTC");
}

TEST(TrustRootRules, TheDeclarationRefusesItsFirstFailingRule) {
  struct Case {
    const char* name;
    void (*change)(records::SignedCommunity&);
    const char* text;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"complete", [](records::SignedCommunity&) {}, ""},
      {"no policy", [](records::SignedCommunity& v) { v.community.policy_blob.reset(); },
       "(subkind_not_infrastructure)"},
      {"other basis",
       [](records::SignedCommunity& v) {
         v.community.policy_blob->as_object()
             .find("cohort_subkind_payload")
             ->as_object()
             .find("infrastructure_constraint")
             ->as_object()
             .set("admission_quorum_basis", "quorum");
       },
       "must be \"founders\", got Some(\"quorum\")"},
      {"majority", [](records::SignedCommunity& v) { v.community.consensus_protocol = "majority"; },
       "got \"majority\""},
      {"quorum:0/3", [](records::SignedCommunity& v) { v.community.consensus_protocol = "quorum:0/3"; },
       "(protocol_not_quorum_m_of_n)"},
      {"entrenched as text",
       [](records::SignedCommunity& v) {
         v.community.policy_blob->as_object().set("consensus_protocol_entrenched", "true");
       },
       "(protocol_not_entrenched)"},
      {"no founder", [](records::SignedCommunity& v) { v.community.members[0].role = "Founder"; },
       "(no_founder)"},
  };
  for (const Case& c : cases) {
    records::SignedCommunity v = declared();
    c.change(v);
    if (*c.text == '\0') {
      EXPECT_NO_THROW(check_trust_root_community_declaration(v)) << c.name;
    } else {
      EXPECT_THAT(refusal_text([&] { check_trust_root_community_declaration(v); }),
                  ::testing::HasSubstr(c.text))
          << c.name;
    }
  }
  records::SignedCommunity next = declared();
  next.community.consensus_protocol = "quorum:02/3";
  EXPECT_THAT(refusal_text([&] { check_trust_root_grade_kept(declared(), next); }),
              ::testing::HasSubstr("consensus_protocol is entrenched: \"quorum:2/3\" cannot become "
                                   "\"quorum:02/3\""));
}

TEST(TrustRootRules, AStoredTrustRootVersionCarriesAtMost1023PriorVersionsAnd32MiBOfLineage) {
  records::SignedCommunity version = declared();
  version.lineage.assign(1023, declared());
  EXPECT_NO_THROW(community::serialize_trust_root_lineage(version));
  version.lineage.push_back(declared());
  EXPECT_THAT(refusal_text([&] { community::serialize_trust_root_lineage(version); }),
              ::testing::HasSubstr("(trust_root_lineage_cap): a chain of 1025 versions exceeds the "
                                   "cap of 1024"));

  records::SignedCommunity heavy = declared();
  heavy.lineage.assign(2, declared());
  heavy.lineage[0].community.community_name.assign(community::kTrustRootLineageTextCap, 'x');
  try {
    community::serialize_trust_root_lineage(heavy);
    ADD_FAILURE() << "not refused";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_envelope_too_large");
    const auto* size = error.get<records::federation_error::EnvelopeTooLarge>();
    ASSERT_NE(size, nullptr);
    EXPECT_GT(size->bytes, community::kTrustRootLineageTextCap);
    EXPECT_EQ(size->cap, 33554432u);
  }
}

TEST(TrustRootRules, ValueFormsNeverLeaveAMemberOut) {
  records::RosterSigners signers;
  signers.revocation_signers.push_back(
      {"m1", base::parse_rfc3339("2026-01-01T00:00:00Z"), std::nullopt, {}});
  EXPECT_EQ(json::write_compact(roster_signers_value(signers)),
            R"({"record_authority_key_id":null,"revocation_signers":[{"authority_key_id":null,)"
            R"("cosigner_key_ids":[],"effective_at":"2026-01-01T00:00:00Z","member_key_id":"m1"}],)"
            R"("widening_signers":[]})");
  EXPECT_EQ(json::write_compact(lineage_equivocation_evidence_value({"h", "c", "f", {"w"}, {}})),
            R"({"competing_head_digest":"c","competing_witnesses":[],"fork_digest":"f",)"
            R"("held_head_digest":"h","held_witnesses":["w"]})");
}

TEST(TrustRootRules, EffectiveInstantsAndFounderTenure) {
  records::SignedCommunity v0 = declared();
  records::SignedCommunity v1 = declared();
  v1.community.members.push_back({"f2", v0.community.founded_at, "founder"});
  v1.supersede_proof = records::GroupSupersedeProof{
      "", json::parse(R"({"amended_at":"2026-02-01T02:00:00+02:00"})"), {}};
  EXPECT_EQ(version_effective_at(v1), base::parse_rfc3339("2026-02-01T00:00:00Z"));
  EXPECT_EQ(founder_since({v0, v1}, "f2"), base::parse_rfc3339("2026-02-01T00:00:00Z"));
  EXPECT_EQ(founder_since({v0, v1}, "f1"), v0.community.founded_at);
  v1.supersede_proof->change_envelope = json::parse(R"({"amended_at":20260201})");
  EXPECT_EQ(version_effective_at(v1), v1.community.founded_at);
  EXPECT_THAT(envelope_founder_key_ids(json::parse(
                  R"({"members":[{"key_id":"b","role":"founder"},{"key_id":"a","role":"founder"},)"
                  R"({"key_id":"b","role":"founder"},{"key_id":"c","role":"member"},{"role":"founder"}]})")),
              ::testing::ElementsAre("a", "b"));
}

}  // namespace
}  // namespace fenra::federation::founders
