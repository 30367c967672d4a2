// The one refusal form of the trust-root grade for every rule code in use, the founders' change
// envelope readers, and the accord family's roster change instants over a scripted directory.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::federation::founders {
namespace {

using records::FederationError;

// One loop puts each code through trust_root_grade_refusal with the same key id and detail, so the
// code in parentheses is the one part of the text that varies. A code given wording of its own
// would fail here.
TEST(TrustRootRefusal, EveryRuleCodeRefusesInTheOneForm) {
  const char* codes[] = {"trust_root_chain",
                         "founder_not_conferred",
                         "grade_changed",
                         "lineage_head_behind_witness",
                         "node_bearing_founder",
                         "founder_seat_on_plane",
                         "liveness_stalled_non_admitting",
                         "resignation_backdated",
                         "liveness_margin_at_founding",
                         "trust_root_lineage_cap",
                         "subkind_not_infrastructure",
                         "admission_quorum_basis_not_founders",
                         "protocol_not_quorum_m_of_n",
                         "protocol_not_entrenched",
                         "no_founder"};
  for (const char* code : codes) {
    // The trace adds the current code to a failure inside the loop, which otherwise would not say
    // which of the codes broke.
    SCOPED_TRACE(code);
    const FederationError refusal =
        trust_root_grade_refusal("tr", code, "the birth's founder f9 was not eligible");
    EXPECT_EQ(refusal.kind_token(), "federation_community_consensus_protocol_violation");
    EXPECT_EQ(std::string(refusal.what()),
              std::string("hard_case:community_consensus_protocol_violation:tr (") + code +
                  "): the birth's founder f9 was not eligible (VR 3.2 trust-root grade; "
                  "FENRAPersist#926)");
    // The typed payload is read besides the text, so a caller can branch on rule without parsing
    // the message. The citation is part of detail itself, not something what() adds while
    // rendering.
    const auto* payload =
        refusal.get<records::federation_error::CommunityConsensusProtocolViolation>();
    // This must be fatal, because the lines below dereference the payload.
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->community_key_id, "tr");
    EXPECT_EQ(payload->rule, code);
    EXPECT_EQ(payload->detail,
              "the birth's founder f9 was not eligible (VR 3.2 trust-root grade; "
              "FENRAPersist#926)");
  }
}

TEST(TrustRootRefusal, TheFoundersEnvelopeIsCanonicalOrRefused) {
  // Canonical form sorts the member names, writes 1E3 as 1000 and turns -0 into 0, so envelopes
  // that differ only in spelling give the same text.
  EXPECT_EQ(founders_envelope_canonical(base::json::parse(R"({"b":1E3,"a":-0})")),
            R"({"a":0,"b":1000})");
  try {
    // 1e400 is beyond the largest double, about 1.8e308, so it has no canonical number. The
    // message expected below names canonicalization, so parse has to let the literal through.
    founders_envelope_canonical(base::json::parse(R"({"amended_at":"x","n":1e400})"));
    // Without this line a call that returned normally would skip the handler and the test would
    // pass.
    ADD_FAILURE() << "an envelope without a canonical form was canonicalized";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: founders' change envelope: JCS canonicalization failed: "
              "invalid float value");
  }
}

// Scripts the two listings that the roster change instants are built from. A listing logs its
// question first, then throws its error if one is set, and otherwise returns its rows.
class ChangeDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::FamilyMembershipWidening> list_family_membership_widenings_for(
      std::string_view family_key_id) const override {
    asked.push_back("widenings " + std::string(family_key_id));
    if (widening_error) throw *widening_error;
    return widenings;
  }
  std::vector<records::FamilyMembershipRevocation> list_family_membership_revocations_for(
      std::string_view family_key_id) const override {
    asked.push_back("revocations " + std::string(family_key_id));
    if (revocation_error) throw *revocation_error;
    return revocations;
  }
  std::vector<records::FamilyMembershipWidening> widenings;
  std::vector<records::FamilyMembershipRevocation> revocations;
  std::optional<FederationError> widening_error;
  std::optional<FederationError> revocation_error;
  // Mutable because the listing overrides are const and still have to log.
  mutable std::vector<std::string> asked;
};

TEST(RosterChangeInstants, WideningsThenRevocationsNeitherSortedNorDeduplicated) {
  const base::Instant t1 = base::parse_rfc3339("2026-03-01T00:00:00Z");
  const base::Instant t2 = base::parse_rfc3339("2026-04-01T00:00:00.5Z");
  const base::Instant t0 = base::parse_rfc3339("2026-01-01T00:00:00Z");
  ChangeDirectory directory;
  // Two empty listings give an empty result, not a refusal.
  EXPECT_TRUE(family_roster_change_instants(directory, kAccordFamilyKeyId).empty());
  // Comparing the whole log pins the family id passed on, the order of the two listings, and that
  // neither is asked twice.
  EXPECT_EQ(directory.asked, (std::vector<std::string>{"widenings duduzavo-dizivo",
                                                       "revocations duduzavo-dizivo"}));

  records::FamilyMembershipWidening widening;
  widening.effective_at = t2;
  // One row is listed twice and an earlier instant follows it, so the widenings read t2, t2, t1.
  directory.widenings = {widening, widening};
  widening.effective_at = t1;
  directory.widenings.push_back(widening);
  records::FamilyMembershipRevocation revocation;
  revocation.effective_at = t0;
  directory.revocations = {revocation};
  // Sorting would give t0, t1, t2, t2 and dropping duplicates would give t2, t1, t0, so this order
  // shows that neither happens.
  EXPECT_EQ(family_roster_change_instants(directory, "fam"),
            (std::vector<base::Instant>{t2, t2, t1, t0}));

  const FederationError unsupported(records::federation_error::Unsupported{"listing"});
  directory.widening_error = unsupported;
  // An unsupported listing counts as empty. The widening rows are still scripted, but the error is
  // thrown before them, which leaves t0 from the revocations.
  EXPECT_EQ(family_roster_change_instants(directory, "fam"), std::vector<base::Instant>{t0});
  // Reset first, or both listings would be unsupported and the t2, t2, t1 expected next could not
  // appear.
  directory.widening_error.reset();
  directory.revocation_error = unsupported;
  EXPECT_EQ(family_roster_change_instants(directory, "fam"),
            (std::vector<base::Instant>{t2, t2, t1}));

  // Unlike an unsupported listing, a backend error must reach the caller, since treating it as
  // empty would hide roster changes.
  directory.revocation_error = FederationError::backend("revocations gone");
  try {
    family_roster_change_instants(directory, "fam");
    ADD_FAILURE() << "a store failure was absorbed";
  } catch (const FederationError& error) {
    EXPECT_EQ(std::string(error.what()), "backend: revocations gone");
  }
}

}  // namespace
}  // namespace fenra::federation::founders
