/*
 * Checks the wording of refusals: the store gate, the scope discriminator, the capacity
 * self-attestation and the accord reasons. Most rows pair a text produced by the code with the
 * exact text wanted and go through one shared helper. Two styles appear: debug text, which names
 * the variant and its fields, and display text, which is a full sentence. Enum names are checked
 * separately by walking the values in declaration order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/records/accord_signature.hpp"
#include "fenra/records/blob_refusals.hpp"

namespace fenra::records {
namespace {

// Both sides are owned strings, so a row stays valid after the refusal object that produced it is
// gone.
struct Shown {
  std::string shown;
  std::string want;
};

// Goes on after a mismatch, so one run reports all wrong rows. The reported line is the one in
// this helper; the printed strings tell which row failed.
void expect_all(const std::vector<Shown>& cases) {
  for (const Shown& c : cases) EXPECT_EQ(c.shown, c.want);
}

TEST(RefusalTexts, StoreGateRefusalsPrintTheirFieldsInBraces) {
  using K = StoreGateRefusal::Kind;
  using S = SenderStanding;
  // A default-made refusal prints as ScopeUndeterminable, without braces, since that variant shows
  // no fields. The rows with a standing set but not printed make sure that leftover data in the
  // struct does not leak into the text.
  expect_all({
      {StoreGateRefusal{}.debug_text(), "ScopeUndeterminable"},
      {StoreGateRefusal{K::SenderNotApprovedForTier, "family", S::VerifiedOnly}.debug_text(),
       R"(SenderNotApprovedForTier { content_kind: "family", sender: VerifiedOnly })"},
      {StoreGateRefusal{K::SenderNotApprovedForTier, "self", S::MemberOfJoinedGroup}.debug_text(),
       R"(SenderNotApprovedForTier { content_kind: "self", sender: MemberOfJoinedGroup })"},
      // The standing is the gate's finding, shown only where the variant has the field.
      {StoreGateRefusal{K::SenderUndeterminable, "public", S::Undeterminable}.debug_text(),
       R"(SenderUndeterminable { content_kind: "public" })"},
      {StoreGateRefusal{K::NotInAudience, "cohort", S::OwnNode}.debug_text(),
       R"(NotInAudience { content_kind: "cohort" })"},
      {StoreGateRefusal{K::AudienceUndeterminable, "family", {}}.debug_text(),
       R"(AudienceUndeterminable { content_kind: "family" })"},
      {StoreGateRefusal{K::OperatorDeclined, "cohort", {}}.debug_text(),
       R"(OperatorDeclined { content_kind: "cohort" })"},
  });
  // Kinds that concern the same question share a number: both sender refusals give 1 and both
  // audience refusals give 2.
  const std::vector<std::pair<K, int>> axes = {
      {K::ScopeUndeterminable, 0}, {K::SenderNotApprovedForTier, 1}, {K::SenderUndeterminable, 1},
      {K::NotInAudience, 2},       {K::AudienceUndeterminable, 2},   {K::OperatorDeclined, 3}};
  for (const auto& [kind, axis] : axes) {
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // arguments at the commas inside the braces.
    EXPECT_EQ((StoreGateRefusal{kind, "public", {}}.axis()), axis) << static_cast<int>(kind);
  }
  const std::vector<std::string> standings = {"Allowlisted", "MemberOfJoinedGroup", "OwnNode",
                                              "VerifiedOnly", "Undeterminable"};
  // The cast from the index requires the names to be in declaration order, starting at 0; for
  // example 2 must be OwnNode.
  for (std::size_t i = 0; i < standings.size(); ++i) {
    EXPECT_EQ(debug_name(static_cast<SenderStanding>(i)), standings[i]);
  }
}

TEST(RefusalTexts, ScopeDiscriminatorRefusalsShowTheirMessages) {
  using K = ScopeDiscriminatorRefusal::Kind;
  // The factories set the kind together with the texts it needs; the kinds without a payload are
  // built directly, with both texts empty.
  const auto insufficient =
      ScopeDiscriminatorRefusal::arrival_scope_insufficient("family", "identity");
  const auto mismatch = ScopeDiscriminatorRefusal::group_mismatch("cohort");
  // The same objects are used for both styles, so the rows show that the sentence and the variant
  // form come from one stored kind. In the debug form only the fields that belong to the kind are
  // printed.
  expect_all({
      {ScopeDiscriminatorRefusal{}.display(),
       "blob scope could not be determined, so entitlement cannot be evaluated \u2014 refusing "
       "(FenraEdge#499)"},
      // The content kind fills the first and the third place, the arrival kind the second.
      {insufficient.display(),
       "blob is scoped 'family' but the request arrived on a 'identity' address \u2014 reaching "
       "that address proves no 'family' group-secret possession (FenraEdge#499)"},
      {mismatch.display(),
       "request arrived on a 'cohort'-scoped address derived from a DIFFERENT group's "
       "exporter_secret \u2014 possession of one group's secret proves nothing about another's "
       "(FenraEdge#499)"},
      {ScopeDiscriminatorRefusal{K::DiscriminatorUnheld, {}, {}}.display(),
       "request on the identity-plane link carries a scope discriminator naming NO derived "
       "address this node holds \u2014 refusing (VR 5.4.6, FenraEdge#718)"},
      {ScopeDiscriminatorRefusal{K::DiscriminatorOnDerivedAddress, {}, {}}.display(),
       "request arrived ON a derived address and ALSO carries a scope discriminator \u2014 a "
       "mismatch, refusing (VR 5.4.6, FenraEdge#718)"},
      {ScopeDiscriminatorRefusal{}.debug_text(), "ScopeUndeterminable"},
      {insufficient.debug_text(),
       R"(ArrivalScopeInsufficient { content_kind: "family", arrival_kind: "identity" })"},
      {mismatch.debug_text(), R"(GroupMismatch { content_kind: "cohort" })"},
      {ScopeDiscriminatorRefusal{K::DiscriminatorUnheld, {}, {}}.debug_text(),
       "DiscriminatorUnheld"},
      {ScopeDiscriminatorRefusal{K::DiscriminatorOnDerivedAddress, {}, {}}.debug_text(),
       "DiscriminatorOnDerivedAddress"},
      {std::string(debug_name(ArrivalKind::DerivedAddress)), "DerivedAddress"},
      {std::string(debug_name(ArrivalKind::IdentityLink)), "IdentityLink"},
  });
}

TEST(RefusalTexts, CapacitySelfAttestationNamesTheKey) {
  const CapacitySelfAttestationRejected rejected("node-7");
  EXPECT_STREQ(rejected.what(),
               "capacity self-attestation rejected per MRG \u00a77.5: key_id=node-7");
  EXPECT_EQ(rejected.key_id(), "node-7");
  // An empty key id is accepted and leaves the message ending at the equals sign. The temporary
  // lives until the comparison is done, so its text may be read here.
  EXPECT_STREQ(CapacitySelfAttestationRejected("").what(),
               "capacity self-attestation rejected per MRG \u00a77.5: key_id=");
}

TEST(RefusalTexts, AccordRefusalReasonsPrintTheirDerivedForm) {
  using K = RefusalReason::Kind;
  // The counts are printed as given, without being compared: 4294967295 found against 0 required
  // is still shown as insufficient. That value is the largest for 32 unsigned bits, so a signed
  // conversion on the way would show up as -1. The 3 and 4 given to InvalidAccordSignature must
  // not appear, because that kind prints no fields.
  expect_all({
      {RefusalReason::insufficient_accord_signatures(1, 2).debug_text(),
       "InsufficientAccordSignatures { found: 1, required: 2 }"},
      {RefusalReason::insufficient_accord_signatures(4294967295u, 0).debug_text(),
       "InsufficientAccordSignatures { found: 4294967295, required: 0 }"},
      {RefusalReason{K::InvalidAccordSignature, 3, 4, {}, {}}.debug_text(),
       "InvalidAccordSignature"},
      {RefusalReason{K::NoAccordHoldersConfigured, 0, 0, {}, {}}.debug_text(),
       "NoAccordHoldersConfigured"},
      {RefusalReason::delegation_not_authorized("family", DelegationSubReason::MissingScope)
           .debug_text(),
       R"(DelegationNotAuthorized { required_scope: "family", sub_reason: MissingScope })"},
      // The scope is text from the wire: its quote and controls are escaped.
      {RefusalReason::delegation_not_authorized("a\"b\n", DelegationSubReason::BeyondDepthCap)
           .debug_text(),
       R"(DelegationNotAuthorized { required_scope: "a\"b\n", sub_reason: BeyondDepthCap })"},
  });
  const std::vector<std::string> subs = {"NoTrustRoots", "SignerUnreached",      "RetractedAtRoot",
                                         "MissingScope", "SubstrateUnavailable", "BeyondDepthCap"};
  // As with the standings, position in the list stands for the enum value, so a reordering of
  // either side fails here.
  for (std::size_t i = 0; i < subs.size(); ++i) {
    EXPECT_EQ(debug_name(static_cast<DelegationSubReason>(i)), subs[i]);
  }
}

}  // namespace
}  // namespace fenra::records
