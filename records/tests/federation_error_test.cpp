/*
 * Pins the texts that a FederationError gives for its payloads: the kind token, the variant name,
 * the display message, the detail and the debug form in one-line and spread layouts. Errors are
 * built either through a factory such as invalid_argument or by wrapping a payload struct, and are
 * then read through the accessors. The expected strings are mostly compared whole, so a change of
 * wording, quoting or spacing in a covered message shows up as a failure.
 */
#include "fenra/records/federation_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::records {
namespace {

namespace fe = federation_error;
using Kind = FederationError::Kind;

// The same instant is rendered in two ways: the display message writes 2026-01-02 03:04:05 UTC,
// the debug form 2026-01-02T03:04:05Z.
base::Instant at(std::string_view rfc3339) { return base::parse_rfc3339(rfc3339); }

TEST(FederationErrorTest, VariantOrderKindTokensAndNames) {
  // Every variant gets a distinct kind token; the order is the declaration order.
  struct Case {
    FederationError error;
    Kind kind;
    std::string_view token;
    std::string_view name;
  };
  // Tokens can't be worked out from the names. TrustRootHeadStale has no federation_ prefix,
  // Unsupported becomes federation_ops_proxy_unsupported, and LineageVersionDisagreesWithFold
  // gains the word roster. Renaming a variant therefore leaves its token to be kept by hand.
  const Case cases[] = {
      {FederationError::invalid_argument("x"), Kind::InvalidArgument, "federation_invalid_argument",
       "InvalidArgument"},
      {FederationError(fe::TrustRootHeadStale{"r", "d"}), Kind::TrustRootHeadStale,
       "trust_root_head_stale", "TrustRootHeadStale"},
      {FederationError(fe::CanonicalRoleWithdrawn{"k", {}}), Kind::CanonicalRoleWithdrawn,
       "canonical_role_withdrawn", "CanonicalRoleWithdrawn"},
      {FederationError(fe::LineageVersionDisagreesWithFold{"l", {}}),
       Kind::LineageVersionDisagreesWithFold,
       "federation_lineage_version_disagrees_with_roster_fold", "LineageVersionDisagreesWithFold"},
      {FederationError(fe::CommunityHasNoModerator{"c"}), Kind::CommunityHasNoModerator,
       "federation_community_no_moderator", "CommunityHasNoModerator"},
      {FederationError::backend("x"), Kind::Backend, "federation_backend", "Backend"},
      {FederationError::unsupported("m"), Kind::Unsupported, "federation_ops_proxy_unsupported",
       "Unsupported"},
      {FederationError(fe::NodeIdentityUnset{"m", "n"}), Kind::NodeIdentityUnset,
       "federation_node_identity_unset", "NodeIdentityUnset"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_EQ(c.error.kind_token(), c.token) << c.name;
    // The name is looked up from the kind alone, without an error object, which is what lets the
    // display test label its failures by kind.
    EXPECT_EQ(kind_name(c.kind), c.name);
  }
  // The first and last positions and the payload count are pinned together: 95 alternatives have
  // the indexes 0 to 94. A variant inserted in the middle moves NodeIdentityUnset off 94 as well
  // as raising the count, while one appended after it changes only the count.
  EXPECT_EQ(static_cast<int>(Kind::InvalidArgument), 0);
  EXPECT_EQ(static_cast<int>(Kind::NodeIdentityUnset), 94);
  EXPECT_EQ(std::variant_size_v<FederationError::Payload>, 95u);
}

// WitnessAdmit is one variant with several tokens, because the token follows the kind of the
// wrapped WitnessAdmitError. Code that maps a variant to a single token would break this.
TEST(FederationErrorTest, WitnessAdmitAnswersTheTokenOfItsRefusal) {
  using W = WitnessAdmitError::Kind;
  const std::pair<W, std::string_view> cases[] = {
      {W::HybridRequired, "witness_admit_hybrid_required"},
      {W::UnsupportedVersion, "witness_admit_unsupported_version"},
      {W::MalformedRoot, "witness_admit_malformed_root"},
  };
  for (const auto& [kind, token] : cases) {
    // The outer braces build the payload and the inner ones the wrapped error: its kind, a text,
    // the version received and the version supported. The token needs only the kind, so the rest
    // is left blank.
    EXPECT_EQ(FederationError(fe::WitnessAdmit{{kind, "", 0, 0}}).kind_token(), token);
  }
  const FederationError root(fe::WitnessAdmit{{W::MalformedRoot, "", 0, 0}});
  // EXPECT_STREQ compares characters. EXPECT_EQ on two plain C strings would compare their
  // addresses.
  EXPECT_STREQ(root.what(),
               "wholeness witness admission rejected: wholeness witness malformed merkle_root "
               "(not 64 hex chars)");
  // The numbers 3 and 1 differ so that swapping the received and supported versions in the message
  // would be caught.
  const FederationError version(fe::WitnessAdmit{{W::UnsupportedVersion, "", 3, 1}});
  EXPECT_STREQ(version.what(),
               "wholeness witness admission rejected: unsupported wholeness witness_version 3 "
               "(this build supports 1)");
}

// Covers the ways a payload field can reach the message: as plain text, quoted and escaped, as an
// optional, as a list, as a number, as an instant, or as a word chosen by an enum.
TEST(FederationErrorTest, DisplayMessages) {
  struct Case {
    FederationError error;
    // Being a string_view, this makes the comparison with the C string from what() go by content
    // and not by pointer.
    std::string_view text;
  };
  // Quoted fields are escaped, so fa"m1 prints with a backslash before its quote and k\1 with its
  // backslash doubled. An absent successor reads None and a present one Some("n"), while an empty
  // list still prints its brackets. A threshold of 1.0 prints as 1, unlike in the debug form. A
  // half second prints as .500, and a whole second has no fraction at all. The runs of spaces in
  // the unregistered-type message belong to the expected text, so tidying them here breaks the
  // match.
  const Case cases[] = {
      {FederationError::invalid_argument("x"), "invalid argument: x"},
      {FederationError::backend("x"), "backend: x"},
      {FederationError::conflict("row"), "conflicts with existing row: row"},
      {FederationError::unsupported("family_roster_signers"),
       "directory ops proxy: method family_roster_signers has no DirectoryOp — the consumer "
       "needs it; add the op in persist (FenraPersist#329)"},
      {FederationError(fe::RateLimited{30, RateLimitReason::PeerBytesSustained}),
       "rate limited (peer_bytes_sustained): retry after 30s"},
      {FederationError(fe::HardwareTypeNotAccepted{"tpm", {}}),
       "accord_holder hardware_type \"tpm\" not accepted by policy (accepted=[])"},
      {FederationError(fe::HardwareTypeNotAccepted{"tpm", {"sep", "yubi"}}),
       "accord_holder hardware_type \"tpm\" not accepted by policy (accepted=[\"sep\", "
       "\"yubi\"])"},
      {FederationError(fe::CanonicalRoleWithdrawn{"k", std::nullopt}),
       "federation_keys row \"k\" was refused the `canonical` role: the accord quorum withdrew "
       "it (V095 tombstone; superseded_by=None) — a withdrawn canonical key cannot be "
       "re-conferred the role, even by a valid anchor-scrub (revocation-wins, #377); the "
       "withdrawal MUST be superseded to a new key to re-enter the canonical set"},
      {FederationError(fe::InfraAttestRoleWithdrawn{"k", "n"}),
       "federation_keys row \"k\" was refused the `infra:attest` role: the accord quorum "
       "withdrew it (V104 tombstone; superseded_by=Some(\"n\")) — a withdrawn build-signing key "
       "cannot be re-conferred the role, even by a valid co-scrub (revocation-wins, #424)"},
      {FederationError(fe::TrustBelowThreshold{"k", 0.25, 1.0}),
       "trust score 0.25 for key_id=k is below threshold 1"},
      {FederationError(fe::ConstitutionalFamilyReserved{"fa\"m1", "k\\1"}),
       "family_key_id \"fa\\\"m1\" is the constitutional accord family and is reserved: it is "
       "established by the genesis ceremony, never by a peer declaration (attesting key "
       "\"k\\\\1\")"},
      {FederationError(fe::RevocationScrubSkew{"abc", at("2026-01-02T03:04:05.5Z"), -7, 300}),
       "anti-rollback ceiling: revocation for subject abc scrub_timestamp 2026-01-02 "
       "03:04:05.500 UTC is -7s ahead of this node's clock, beyond the 300s tolerance. The "
       "scrub instant is a MONOTONIC LATCH per subject key, so a future-dated one blocks every "
       "later de-admission of this key (FenraPersist#659)"},
      {FederationError(fe::GroupDissolved{"g", at("2026-01-02T03:04:05Z")}),
       "family \"g\" was dissolved at 2026-01-02 03:04:05 UTC (FenraPersist#956): a dissolved "
       "group admits no further change and no row placed at it"},
      {FederationError(fe::WithdrawsNotAdmitted{"i", "t", true}),
       "withdraws by issuer \"i\" against target attestation \"t\" is not admitted: the issuer "
       "satisfies none of the four §3.2.3 admission rules (producer / subject / delegated-proxy "
       "authority); beyond_delegation_depth_cap=true"},
      {FederationError(fe::AccordRootUnnamed{"a", "accord:lifecycle", "accord_root"}),
       "attestation \"a\" is on the accord:* family (\"accord:lifecycle\") but its signed "
       "envelope carries no `accord_root`: nothing on the row says WHICH accord it belongs to, "
       "so a node relaying it cannot resolve the roster that would authorize the signer, and "
       "refuses. `attested_key_id` is not a substitute — it names the scored agent, the "
       "self-attesting holder or the accord depending on dimension. Stamp `accord_root` (the "
       "accord's root ref) into the envelope BEFORE signing (FenraPersist#733)"},
      {FederationError(fe::DelegatedScopeUnauthorized{"s", "t", "moderate"}),
       "moderation emission by signer \"s\" over target \"t\" is not admitted: signer is "
       "neither a \"moderate\" duty-holder as-self nor reached by an steward-bound duty-holder "
       "via a live \"moderate\"-scoped delegates_to chain (MRG §11.10)"},
      {FederationError(fe::AttestationTypeUnregistered{"x", "r"}),
       "attestation type unregistered (VR 2.4): \"x\" is not one of the five row          types "
       "(scores, delegates_to, supersedes, withdraws, recants) nor a registered carrier —          "
       "the row-type slot is closed; a claim rides `scores` with its family in `dimension`"},
      {FederationError(fe::WriteScopeRefused{{WriteScopeRefusal::Kind::WrongIdentity, ""}}),
       "write-path cohort_scope refused: caller identity does not match emitter identity for "
       "self-scoped row"},
      {FederationError(
           fe::WriteScopeRefused{{WriteScopeRefusal::Kind::InvalidCohortScope, "galaxy"}}),
       "write-path cohort_scope refused: cohort_scope label is not in the closed MRG "
       "vocabulary: galaxy"},
      {FederationError(fe::CohortScopeRejected{"galaxy"}),
       "cohort_scope \"galaxy\" is not in the closed set {self, family, community, "
       "affiliations, species, biosphere, federation}"},
      {FederationError(
           fe::OwnershipReclaimRefused{"n", "b", ReclaimRefusalReason::WaQuorumShort, "2 of 3"}),
       "ownerless-reclaim refused for node \"n\" against owner-binding \"b\" at wa_quorum_short "
       "(ceremony step 2): 2 of 3"},
      {FederationError(fe::AmbiguousNodeOwner{"n", {"a", "b"}}),
       "node \"n\" has 2 distinct live owners [\"a\", \"b\"]; ownership is single-valued (VR "
       "1.13.3.3 / VR 3.2) — cannot resolve a `self` boundary (fail closed)"},
      {FederationError(fe::NoConstitutionalRootYet{"put_family", ConstitutionalLeg::Delegation,
                                                   "unanchored", "no root"}),
       "no constitutional trust root yet: put_family resolves authority to the accord root, "
       "which this node does not hold (unanchored delegation leg: no root). Run the genesis "
       "ceremony (or bake a seed) before this operation."},
      {FederationError(fe::ConsentGateRefused{{ConsentDimensionFamily::Capacity, "capacity:x",
                                               "subj", "att", ConsentStance::Revoked}}),
       "no live consent covers this capacity:x emission (capacity rule): subject subj has not "
       "granted attester att the \"analyze\" scope (resolved stance: Revoked) — a party MUST "
       "NOT emit a score that judges a subject unless a live consent:scope:analyze from that "
       "subject covers the attester (FenraConstitution#46, ratified at VR 3.4.5). The subject "
       "authorizes it with a `consent:state:granted:v1` row whose attested_key_id is the "
       "attester and whose envelope names scope \"analyze\"."},
  };
  // Some words in these messages are derived, not stored as text. The two owners a and b give the
  // count 2, and WaQuorumShort supplies both wa_quorum_short and the ceremony step 2. An enum
  // value therefore needs its wording kept in step with its name.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.what(), c.text) << kind_name(c.error.kind());
  }
}

// Both errors carry the same scope, producer and named party and differ only in the basis. The
// basis picks which row field the message blames: subject_key_ids for NamedSubject,
// attested_key_id for AttestedParty.
TEST(FederationErrorTest, CohortStandingNamesTheMemberOfItsBasis) {
  const FederationError subject(
      fe::CohortStandingRefused{"family", "p", "f", StandingBasis::NamedSubject});
  const std::string text = subject.what();
  // Searching backwards from position 0 can match only at the very start, so the result is 0 for a
  // matching prefix and npos otherwise. The rest of the message is left unpinned.
  EXPECT_EQ(text.rfind("targeted-cohort placement refused (named_subject): cohort_scope "
                       "\"family\" requires the row to name no party but its own producer "
                       "\"p\", but its subject_key_ids names \"f\". ",
                       0),
            0u);
  const FederationError party(
      fe::CohortStandingRefused{"family", "p", "f", StandingBasis::AttestedParty});
  // Only the clause that changes with the basis is looked for, wherever it stands in the message.
  EXPECT_NE(std::string(party.what()).find("but its attested_key_id names \"f\""),
            std::string::npos);
}

// An error that holds a single free text returns it bare, so "bad id" comes back without the
// "invalid argument: " that the display message puts before it. PeerNotFound holds a key and no
// such text, so its detail is the full sentence built around k.
TEST(FederationErrorTest, DetailIsTheOneTextOrTheWholeMessage) {
  EXPECT_EQ(FederationError::invalid_argument("bad id").detail(), "bad id");
  EXPECT_EQ(FederationError::backend("disk").detail(), "disk");
  const FederationError peer(fe::PeerNotFound{"k"});
  EXPECT_EQ(peer.detail(), "peer record not found for key_id=k");
  // This has to be an ASSERT: it ends the test on a null pointer, where an EXPECT would carry on
  // and dereference it in the next check.
  ASSERT_NE(peer.get<fe::PeerNotFound>(), nullptr);
  EXPECT_EQ(peer.get<fe::PeerNotFound>()->key_id, "k");
  // Asking for a payload type the error does not hold gives null instead of throwing, so callers
  // can probe for a type without checking the kind first.
  EXPECT_EQ(peer.get<fe::Backend>(), nullptr);
}

// The debug form shows the structure of the payload where the display message gives a sentence.
// Enums appear under their own names, so a rate limit reads PeerBurst here, while the display
// message uses snake-case words such as peer_bytes_sustained.
TEST(FederationErrorTest, DebugForm) {
  struct Case {
    FederationError error;
    std::string_view plain;
  };
  // A payload of one text prints in parentheses and one with named fields in braces. Wrapped
  // errors print inside their variant, which is why ConsentGateRefused appears twice. A nested
  // kind shows only what belongs to it: InvalidCohortScope prints its text, BoundaryAuthFailed
  // drops the empty one, and UnsupportedVersion prints got 2 and supported 1. Doubles keep a
  // decimal, so 1.0 stays 1.0, and a line break inside a text is escaped, which keeps the form on
  // one line.
  const Case cases[] = {
      {FederationError::invalid_argument("bad id"), "InvalidArgument(\"bad id\")"},
      {FederationError(fe::RateLimited{30, RateLimitReason::PeerBurst}),
       "RateLimited { retry_after_seconds: 30, reason: PeerBurst }"},
      {FederationError(
           fe::WriteScopeRefused{{WriteScopeRefusal::Kind::InvalidCohortScope, "galaxy"}}),
       "WriteScopeRefused(InvalidCohortScope(\"galaxy\"))"},
      {FederationError(fe::WriteScopeRefused{{WriteScopeRefusal::Kind::BoundaryAuthFailed, ""}}),
       "WriteScopeRefused(BoundaryAuthFailed)"},
      {FederationError(fe::RoleWithdrawn{"steward", "k", std::nullopt}),
       "RoleWithdrawn { role: \"steward\", key_id: \"k\", superseded_by: None }"},
      {FederationError(fe::InfraAttestRoleWithdrawn{"k", "n"}),
       "InfraAttestRoleWithdrawn { key_id: \"k\", superseded_by: Some(\"n\") }"},
      {FederationError(fe::DeprecatedAttestationLadderForm{"d", {}}),
       "DeprecatedAttestationLadderForm { dimension: \"d\", canonical: [] }"},
      {FederationError(fe::GroupDissolved{"g", at("2026-01-02T03:04:05Z")}),
       "GroupDissolved { group_key_id: \"g\", dissolved_at: 2026-01-02T03:04:05Z }"},
      {FederationError(fe::TrustBelowThreshold{"k", 0.25, 1.0}),
       "TrustBelowThreshold { key_id: \"k\", score: 0.25, threshold: 1.0 }"},
      {FederationError(fe::WitnessAdmit{{WitnessAdmitError::Kind::UnsupportedVersion, "", 2, 1}}),
       "WitnessAdmit(UnsupportedVersion { got: 2, supported: 1 })"},
      {FederationError(fe::ConsentGateRefused{
           {ConsentDimensionFamily::Capacity, "d", "s", "a", ConsentStance::Expired}}),
       "ConsentGateRefused(ConsentGateRefused { family: Capacity, dimension: \"d\", "
       "subject_key_id: \"s\", attester_key_id: \"a\", stance: Expired })"},
      {FederationError::backend("line\nbreak"), "Backend(\"line\\nbreak\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.plain);
  }
}

// Passing true selects the spread layout: one item to a line, four more spaces for each level, and
// a comma after every item, including the last. The outermost closing bracket has no comma or line
// break after it.
TEST(FederationErrorTest, AlternateDebugFormSpreadsNestedFields) {
  const FederationError rate(fe::RateLimited{30, RateLimitReason::PeerBurst});
  EXPECT_EQ(rate.debug(true),
            "RateLimited {\n    retry_after_seconds: 30,\n    reason: PeerBurst,\n}");
  // A list opens a level of its own, so the owners stand at eight spaces while the field that
  // holds them stands at four.
  const FederationError owners(fe::AmbiguousNodeOwner{"n", {"a", "b"}});
  EXPECT_EQ(owners.debug(true),
            "AmbiguousNodeOwner {\n    node_key_id: \"n\",\n    owners: [\n        \"a\",\n"
            "        \"b\",\n    ],\n}");
  // Parenthesised forms spread in the same way as braced ones: the variant, the nested kind and
  // its text take one level each, which puts "galaxy" at eight spaces.
  const FederationError scope(
      fe::WriteScopeRefused{{WriteScopeRefusal::Kind::InvalidCohortScope, "galaxy"}});
  EXPECT_EQ(scope.debug(true),
            "WriteScopeRefused(\n    InvalidCohortScope(\n        \"galaxy\",\n    ),\n)");
}

}  // namespace
}  // namespace fenra::records
