// The display text, debug form and kind token of every FederationError variant, pinned with
// field values that tell each field apart. Callers, logs and peers read these texts, so a change
// to the variant table or to its generator must leave every one of them byte for byte as it is.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::records {
namespace {

namespace fe = federation_error;
using Kind = FederationError::Kind;

// The base parser does the work, so the tables can give their instants as readable text. The
// digits chosen pin how fractions print: a time ending in "05Z" shows none, "05.25Z" comes out
// padded as 05.250, and "00.123456Z" keeps all six digits. The display text writes an instant as
// "2026-01-02 03:04:05 UTC" and the debug form as "2026-01-02T03:04:05Z". ClockSkewViolation is
// built from plain strings instead, so its two times do not pass through here and appear in the
// display text just as they were typed.
base::Instant at(std::string_view rfc3339) { return base::parse_rfc3339(rfc3339); }

// The variants whose detail() is their one text rather than the whole display text.
bool carries_one_text(Kind kind) {
  // A kind belongs here when its display text is a fixed lead-in followed by the caller's text and
  // detail() returns just that text. A payload member called detail is not the test:
  // TraceDimensionInvalid has one holding "trace:x", yet its detail() is expected to be the whole
  // "trace:* dimension admission refused: trace:x", so it stays out. Nor is the parenthesised
  // debug shape: ConsentGateRefused, WriteScopeRefused and WitnessAdmit print that way and are not
  // listed. A wrong entry is noticed from both sides, because the loop in EveryVariantInOrder
  // checks listed and unlisted kinds differently.
  return kind == Kind::InvalidArgument || kind == Kind::SignatureInvalid ||
         kind == Kind::Conflict || kind == Kind::OperationalAuthority ||
         kind == Kind::SetSemanticsUnsorted || kind == Kind::Backend;
}

// Each row builds one error and compares its kind, token, what(), debug() and detail() with
// literals written out by hand, so nothing expected is computed by the code under test. A new
// variant needs a row at the position its Kind value gives it, and an entry in carries_one_text if
// its detail() is only the caller's text. The checks are EXPECT ones, which do not stop the test,
// so a single run lists the mismatches of many variants at once.
TEST(FederationErrorTextsTest, EveryVariantInOrder) {
  // The rows fill this aggregate by position. The three texts share one type, so a row with its
  // token and display swapped still compiles and shows up only as failed comparisons at run time.
  // The views point at string literals, which live for the whole program, so the struct needs no
  // storage of its own for them.
  struct Case {
    // Rows use the static factories for a few kinds, such as invalid_argument, conflict and
    // backend, and otherwise wrap a payload struct from the fe namespace. Payloads are filled by
    // position, and that order often differs from the order in the sentence. RevocationRollback
    // takes the existing instant first and the submitted one second, while its display text names
    // the submitted one first. DeviceRekeyRefused takes community, member, device and prints
    // member, community, device. Distinct values such as "com-1", "mem-2" and "occ-1" are what
    // make a swap visible.
    FederationError error;
    // Tokens are written out in full because they cannot be worked out from the variant name. Many
    // begin with "federation_", but TrustRootHeadStale gives "trust_root_head_stale" and
    // RoleWithdrawn gives "role_withdrawn". Others differ in wording: CommunityHasNoModerator
    // gives "federation_community_no_moderator" and Unsupported gives
    // "federation_ops_proxy_unsupported". For WitnessAdmit the token also names the inner error,
    // so a MalformedKey inside it gives "witness_admit_malformed_key". Renaming a variant
    // therefore must not be allowed to carry over into its token.
    std::string_view token;
    // The sentence is matched to the last character, including dashes, section signs and the long
    // runs of blanks in the row-type and carrier texts, so reflowing a literal must not alter its
    // content. Some parts are derived from the payload: three violations print as "3 violation(s)"
    // without being listed, two owners give "has 2 distinct live owners", and
    // IssuerLacksRecoveryStanding brings in "ceremony step 3", which no field holds. A threshold
    // of 1.0 prints as 1 here but as 1.0 in the debug form.
    std::string_view display;
    // The one-line form starts with the variant name and then takes one of two shapes: named
    // members in braces, as in "PeerNotFound { key_id: ... }", or a single value in parentheses,
    // as in "Conflict(...)". Strings are quoted and escaped, so the line break in the backend text
    // shows as a backslash and an n, although the display text keeps the real break. Enumerators
    // print by name, such as CohortSyncBytesSustained where the display says
    // cohort_sync_bytes_sustained. Optional members print as Some(...) or None, and lists go in
    // square brackets.
    std::string_view debug;
  };
  // One case per variant, in variant order.
  const Case cases[] = {
      {FederationError::invalid_argument("bad id"), "federation_invalid_argument",
       "invalid argument: bad id", "InvalidArgument(\"bad id\")"},
      {FederationError::signature_invalid("ed25519 half"), "federation_signature_invalid",
       "scrub-signature verification failed: ed25519 half", "SignatureInvalid(\"ed25519 half\")"},
      {FederationError(fe::RateLimited{30, RateLimitReason::CohortSyncBytesSustained}),
       "federation_rate_limited", "rate limited (cohort_sync_bytes_sustained): retry after 30s",
       "RateLimited { retry_after_seconds: 30, reason: CohortSyncBytesSustained }"},
      {FederationError(fe::ConsentGateRefused{{ConsentDimensionFamily::Capacity, "capacity:x",
                                               "subj", "att", ConsentStance::Granted}}),
       "federation_consent_gate_refused",
       "no live consent covers this capacity:x emission (capacity rule): subject subj has not "
       "granted attester att the \"analyze\" scope (resolved stance: Granted) — a party MUST NOT "
       "emit a score that judges a subject unless a live consent:scope:analyze from that subject "
       "covers the attester (FenraConstitution#46, ratified at VR 3.4.5). The subject authorizes "
       "it with a `consent:state:granted:v1` row whose attested_key_id is the attester and whose "
       "envelope names scope \"analyze\".",
       "ConsentGateRefused(ConsentGateRefused { family: Capacity, dimension: \"capacity:x\", "
       "subject_key_id: \"subj\", attester_key_id: \"att\", stance: Granted })"},
      {FederationError(fe::ConsentScopeTokenInvalid{"tok", "unknown word"}),
       "federation_consent_scope_token_invalid", "consent scope token `tok` refused: unknown word",
       "ConsentScopeTokenInvalid { token: \"tok\", reason: \"unknown word\" }"},
      {FederationError(fe::MediaSourceInvalid{"src", "not a url"}),
       "federation_media_source_invalid", "media source member `src` refused: not a url",
       "MediaSourceInvalid { member: \"src\", reason: \"not a url\" }"},
      {FederationError::conflict("row r1"), "federation_conflict",
       "conflicts with existing row: row r1", "Conflict(\"row r1\")"},
      {FederationError(fe::AdminActionUnattributed{AdminAttributionReason::DelegationIdMalformed}),
       "federation_admin_action_unattributed",
       "admin_action hard_case refused (delegation_id_malformed): unattributed",
       "AdminActionUnattributed { reason: DelegationIdMalformed }"},
      {FederationError(fe::RevocationBoundInvalid{RevocationBoundReason::BoundNotRfc3339}),
       "federation_revocation_bound_invalid",
       "revocation history bound refused (bound_not_rfc3339)",
       "RevocationBoundInvalid { reason: BoundNotRfc3339 }"},
      {FederationError(fe::RevocationEnvelopeUnbound{"rev-1", "revoked_key_id", "absent"}),
       "federation_revocation_envelope_unbound",
       "revocation \"rev-1\": typed column `revoked_key_id` is not bound to the signed "
       "`revocation_envelope` — absent. The scrub signature covers that envelope only, so an "
       "unbound column is authored by whoever relayed the row, not by whoever signed it — and "
       "`revoked_key_id` unbound means one signed revocation de-admits ANY key it is pasted onto "
       "(FenraPersist#659)",
       "RevocationEnvelopeUnbound { revocation_id: \"rev-1\", field: \"revoked_key_id\", detail: "
       "\"absent\" }"},
      {FederationError(fe::RevocationSubjectRefused{"rev-2", "self_revocation", "why"}),
       "federation_revocation_subject_refused", "revocation \"rev-2\": self_revocation — why",
       "RevocationSubjectRefused { revocation_id: \"rev-2\", reason: \"self_revocation\", detail: "
       "\"why\" }"},
      {FederationError(fe::EnvelopeTooLarge{70000, 65536}), "federation_envelope_too_large",
       "attestation envelope too large: 70000 bytes > 65536 cap",
       "EnvelopeTooLarge { bytes: 70000, cap: 65536 }"},
      {FederationError(fe::TraceDimensionInvalid{"trace:x"}), "federation_trace_dimension_invalid",
       "trace:* dimension admission refused: trace:x",
       "TraceDimensionInvalid { detail: \"trace:x\" }"},
      {FederationError(fe::TrustRootHeadStale{"root-1", "older head"}), "trust_root_head_stale",
       "trust root head stale: attaching root-1 refused — older head",
       "TrustRootHeadStale { root_key_id: \"root-1\", detail: \"older head\" }"},
      {FederationError(fe::TrustRootHeadUnnamed{"root-2", "no name"}), "trust_root_head_unnamed",
       "trust root head unnamed: attaching root-2 refused — no name",
       "TrustRootHeadUnnamed { root_key_id: \"root-2\", detail: \"no name\" }"},
      {FederationError(fe::CharterInvalid{"no seats"}), "federation_charter_invalid",
       "root charter admission refused: no seats", "CharterInvalid { detail: \"no seats\" }"},
      {FederationError(fe::GenesisBundleInvalid{"bad digest"}), "federation_genesis_bundle_invalid",
       "genesis bundle refused: bad digest", "GenesisBundleInvalid { detail: \"bad digest\" }"},
      {FederationError(fe::NoConstitutionalRootYet{"put_family", ConstitutionalLeg::Community,
                                                   "unanchored", "no root"}),
       "federation_no_constitutional_root_yet",
       "no constitutional trust root yet: put_family resolves authority to the accord root, which "
       "this node does not hold (unanchored community leg: no root). Run the genesis ceremony (or "
       "bake a seed) before this operation.",
       "NoConstitutionalRootYet { operation: \"put_family\", leg: Community, fault_kind: "
       "\"unanchored\", detail: \"no root\" }"},
      {FederationError(fe::ConstitutionalFamilyReserved{"fa\"m1", "k\\1"}),
       "federation_constitutional_family_reserved",
       "family_key_id \"fa\\\"m1\" is the constitutional accord family and is reserved: it is "
       "established by the genesis ceremony, never by a peer declaration (attesting key "
       "\"k\\\\1\")",
       "ConstitutionalFamilyReserved { family_key_id: \"fa\\\"m1\", attesting_key_id: \"k\\\\1\" "
       "}"},
      {FederationError(
           fe::GenesisAttestationReserved{"att-1", "key-1", "attested_key_id", "differs"}),
       "federation_genesis_attestation_reserved",
       "attestation_id \"att-1\" is a baked genesis delegation row and is reserved: it is "
       "installed by the genesis ceremony, never by an ordinary write — this one's attested_key_id "
       "differs (attesting key \"key-1\")",
       "GenesisAttestationReserved { attestation_id: \"att-1\", attesting_key_id: \"key-1\", "
       "field: \"attested_key_id\", detail: \"differs\" }"},
      {FederationError(fe::AccordDimensionRequiresAccordHolder{"accord:seat", "user"}),
       "federation_accord_dimension_requires_accord_holder",
       "accord:* dimensions require identity_type=accord_holder (got dimension=\"accord:seat\", "
       "attesting identity_type=\"user\")",
       "AccordDimensionRequiresAccordHolder { dimension: \"accord:seat\", identity_type: \"user\" "
       "}"},
      {FederationError(fe::AccordRootUnnamed{"att-2", "accord:lifecycle", "accord_root"}),
       "federation_accord_root_unnamed",
       "attestation \"att-2\" is on the accord:* family (\"accord:lifecycle\") but its signed "
       "envelope carries no `accord_root`: nothing on the row says WHICH accord it belongs to, so "
       "a node relaying it cannot resolve the roster that would authorize the signer, and refuses. "
       "`attested_key_id` is not a substitute — it names the scored agent, the self-attesting "
       "holder or the accord depending on dimension. Stamp `accord_root` (the accord's root ref) "
       "into the envelope BEFORE signing (FenraPersist#733)",
       "AccordRootUnnamed { attestation_id: \"att-2\", namespace: \"accord:lifecycle\", key: "
       "\"accord_root\" }"},
      {FederationError(
           fe::AccordRootDisagrees{"att-3", "root-a", "root-b", "accord:seat", "accord_root"}),
       "federation_accord_root_disagrees",
       "attestation \"att-3\" names TWO accords: its signed envelope `accord_root` says "
       "\"root-a\", while the accord:seat rule reads the accord from `attested_key_id` = "
       "\"root-b\". A row asserting two roots is malformed whichever one a reader would have "
       "preferred, so it is REFUSED rather than resolved silently — re-mint with the two agreeing "
       "(FenraPersist#733)",
       "AccordRootDisagrees { attestation_id: \"att-3\", envelope_root: \"root-a\", "
       "attested_key_id: \"root-b\", dimension: \"accord:seat\", key: \"accord_root\" }"},
      {FederationError(fe::LocationAuthorityUnauthorized{"subj-1", "auth-1", "not_delegate"}),
       "federation_location_authority_unauthorized",
       "location proof for subject \"subj-1\" offers authority \"auth-1\", which is neither the "
       "subject itself nor a live delegates_to delegate of it (not_delegate): location is "
       "SELF-KNOWLEDGE, so a third party's valid signature proves only that they signed it, never "
       "where the subject is. Admissible authority is exactly the subject plus its live delegates "
       "(FenraPersist#734)",
       "LocationAuthorityUnauthorized { subject_key_id: \"subj-1\", offered_authority_key_id: "
       "\"auth-1\", rule: \"not_delegate\" }"},
      {FederationError(fe::RosterAuthorityUnauthorized{"grp-1", "auth-2", "quorum"}),
       "federation_roster_authority_unauthorized",
       "roster change in group \"grp-1\" signed by \"auth-2\" has no standing (quorum): a valid "
       "signature proves who signed, not that the group's consensus_protocol is met "
       "(FenraPersist#908)",
       "RosterAuthorityUnauthorized { group_key_id: \"grp-1\", offered_authority_key_id: "
       "\"auth-2\", rule: \"quorum\" }"},
      {FederationError(fe::GroupDissolved{"grp-2", at("2026-01-02T03:04:05.25Z")}),
       "federation_group_dissolved",
       "family \"grp-2\" was dissolved at 2026-01-02 03:04:05.250 UTC (FenraPersist#956): a "
       "dissolved group admits no further change and no row placed at it",
       "GroupDissolved { group_key_id: \"grp-2\", dissolved_at: 2026-01-02T03:04:05.250Z }"},
      {FederationError(fe::MembershipAcceptanceRefused{"grp-3", "mem-1", "no_acceptance"}),
       "federation_membership_acceptance_refused",
       "membership of \"mem-1\" in group \"grp-3\" refused (no_acceptance): nobody joins a family "
       "or community without their own signed acceptance (FenraPersist#955)",
       "MembershipAcceptanceRefused { group_key_id: \"grp-3\", member_key_id: \"mem-1\", rule: "
       "\"no_acceptance\" }"},
      {FederationError(fe::DeviceRekeyRefused{"com-1", "mem-2", "occ-1", "inactive"}),
       "federation_device_rekey_refused",
       "re-wrap of \"mem-2\"'s epochs in \"com-1\" to device \"occ-1\" refused (inactive): a new "
       "device receives what its member holds only when the member's owner-binding names it, the "
       "member is active, and it has content-KEM keys (FenraPersist#916)",
       "DeviceRekeyRefused { community_key_id: \"com-1\", member_key_id: \"mem-2\", "
       "occurrence_key_id: \"occ-1\", rule: \"inactive\" }"},
      {FederationError(fe::MembershipListingRefused{"com-2", "auth-3", "not_public"}),
       "federation_membership_listing_refused",
       "membership listing in \"com-2\" signed by \"auth-3\" refused (not_public): only the member "
       "may list their own membership, and only as `public` (FenraPersist#912)",
       "MembershipListingRefused { community_key_id: \"com-2\", offered_authority_key_id: "
       "\"auth-3\", rule: \"not_public\" }"},
      {FederationError(fe::DimensionRejected{"dim-1", "denylisted"}),
       "federation_dimension_rejected",
       "dimension rejected by admission policy: denylisted (dimension=\"dim-1\")",
       "DimensionRejected { dimension: \"dim-1\", reason: \"denylisted\" }"},
      {FederationError(fe::DeprecatedAttestationLadderForm{"attestation:l2:tpm",
                                                           {"attestation:tpm", "attestation:sep"}}),
       "federation_deprecated_attestation_ladder_form",
       "removed attestation-ladder wire shape \"attestation:l2:tpm\": the MRG 0.1 form "
       "`attestation:l<N>:<mechanism>` was deprecated by MRG 0.2 §13.1 and REMOVED at persist "
       "v37.0.0 — the dual-accept transition window is closed. Emit the canonical mechanism form "
       "`attestation:<mechanism>` instead; admissible set: [\"attestation:tpm\", "
       "\"attestation:sep\"]",
       "DeprecatedAttestationLadderForm { dimension: \"attestation:l2:tpm\", canonical: "
       "[\"attestation:tpm\", \"attestation:sep\"] }"},
      {FederationError(fe::ReservedPrefixEmitterMismatch{
           "accord:seat", "accord:", {"accord_holder", "node"}, "user"}),
       "federation_reserved_prefix_emitter_mismatch",
       "reserved-prefix emitter mismatch: dimension \"accord:seat\" requires identity_type ∈ "
       "[\"accord_holder\", \"node\"] but got identity_type=\"user\"",
       "ReservedPrefixEmitterMismatch { dimension: \"accord:seat\", prefix: \"accord:\", required: "
       "[\"accord_holder\", \"node\"], got_identity_type: \"user\" }"},
      {FederationError(fe::NamespaceFamilyUnregistered{"ns:a:b", "ns", "unregistered"}),
       "federation_namespace_family_unregistered",
       "namespace family unregistered (VR 3.1.7 R2(b)): \"ns:a:b\" is emitted on family \"ns\", "
       "which persist governs but the vendored VR namespace registry does not register — admitting "
       "it would file it under the ProducerSteward fallback, an authority nobody chose for it",
       "NamespaceFamilyUnregistered { namespace: \"ns:a:b\", family_stem: \"ns\", reason: "
       "\"unregistered\" }"},
      {FederationError(fe::NamespacePrivateUseNotFederatable{"x-ns:a", "x-ns", "private_use"}),
       "federation_namespace_private_use_not_federatable",
       "namespace private use is not federatable (VR 3.1.7 R2): \"x-ns:a\" is on the reserved "
       "Private Use range \"x-ns\", which MUST NOT admit at federation tier under any authority — "
       "keep it local, or mint a fresh registered name (a private-use family is never promoted "
       "into a registered one)",
       "NamespacePrivateUseNotFederatable { namespace: \"x-ns:a\", family_stem: \"x-ns\", reason: "
       "\"private_use\" }"},
      {FederationError(fe::AttestationTypeUnregistered{"rates", "closed_slot"}),
       "federation_attestation_type_unregistered",
       "attestation type unregistered (VR 2.4): \"rates\" is not one of the five row          "
       "types (scores, delegates_to, supersedes, withdraws, recants) nor a registered carrier —    "
       "      the row-type slot is closed; a claim rides `scores` with its family in `dimension`",
       "AttestationTypeUnregistered { attestation_type: \"rates\", reason: \"closed_slot\" }"},
      {FederationError(fe::CarrierRowMalformed{"carrier:x", "claim member present"}),
       "federation_carrier_row_malformed",
       "carrier row malformed (VR 2.4): \"carrier:x\" is a registered carrier row type,          "
       "and a carrier is a self-attestation whose envelope `kind` is the carrier's and which       "
       "   carries no claim members — refused: claim member present",
       "CarrierRowMalformed { attestation_type: \"carrier:x\", reason: \"claim member present\" }"},
      {FederationError(fe::CapacitySelfEmissionRejected{"key-2", "scores"}),
       "federation_capacity_self_emission_rejected",
       "capacity:* self-emission rejected: attesting_key_id == attested_key_id (\"key-2\") — a "
       "capacity score must not be self-emitted (VR 3.4.5; attestation_type=\"scores\")",
       "CapacitySelfEmissionRejected { key_id: \"key-2\", attestation_type: \"scores\" }"},
      {FederationError(fe::AgeAssuranceSelfEmissionRejected{"key-3", "scores"}),
       "federation_age_assurance_self_emission_rejected",
       "age_assurance:* self-emission rejected: attesting_key_id == attested_key_id (\"key-3\") — "
       "a subject must not emit its own age assurance (VR 3.4.11; attestation_type=\"scores\")",
       "AgeAssuranceSelfEmissionRejected { key_id: \"key-3\", attestation_type: \"scores\" }"},
      {FederationError(fe::EnvelopeSchemaViolation{"dim-2", "content", {"v1", "v2", "v3"}}),
       "federation_envelope_schema_violation",
       "envelope schema violation for dimension \"dim-2\" (axis=\"content\"): 3 violation(s)",
       "EnvelopeSchemaViolation { dimension: \"dim-2\", axis: \"content\", violations: [\"v1\", "
       "\"v2\", \"v3\"] }"},
      {FederationError(fe::AccordHolderRequiresAttestationEvidence{"key-4", "evidence is null"}),
       "federation_accord_holder_requires_attestation_evidence",
       "accord_holder row requires non-null attestation_evidence (key_id=\"key-4\"): evidence is "
       "null",
       "AccordHolderRequiresAttestationEvidence { key_id: \"key-4\", detail: \"evidence is null\" "
       "}"},
      {FederationError(fe::HardwareTypeNotAccepted{"tpm", {"sep", "yubi"}}),
       "federation_hardware_type_not_accepted",
       "accord_holder hardware_type \"tpm\" not accepted by policy (accepted=[\"sep\", \"yubi\"])",
       "HardwareTypeNotAccepted { got: \"tpm\", accepted: [\"sep\", \"yubi\"] }"},
      {FederationError(fe::AttestationEvidenceIncomplete{"tpm", {"quote"}}),
       "federation_attestation_evidence_incomplete",
       "accord_holder attestation_evidence incomplete (hardware_type=\"tpm\", missing=[\"quote\"])",
       "AttestationEvidenceIncomplete { hardware_type: \"tpm\", missing_fields: [\"quote\"] }"},
      {FederationError(fe::AttestationEvidenceStale{at("2025-12-31T23:59:59Z"), 86400}),
       "federation_attestation_evidence_stale",
       "accord_holder attestation_evidence stale (captured_at=2025-12-31 23:59:59 UTC, "
       "max_age=86400s)",
       "AttestationEvidenceStale { captured_at: 2025-12-31T23:59:59Z, max_age_secs: 86400 }"},
      {FederationError(fe::PeerNotFound{"key-5"}), "federation_peer_not_found",
       "peer record not found for key_id=key-5", "PeerNotFound { key_id: \"key-5\" }"},
      {FederationError(fe::HardRemoveWithActiveAttestations{"key-6", 12}),
       "federation_hard_remove_with_active_attestations",
       "hard remove of peer with active attestations rejected — use soft remove or revoke the key "
       "first; key_id=key-6, attestation_count=12",
       "HardRemoveWithActiveAttestations { key_id: \"key-6\", attestation_count: 12 }"},
      {FederationError(fe::TrustBelowThreshold{"key-7", 0.25, 1.0}),
       "federation_trust_below_threshold", "trust score 0.25 for key_id=key-7 is below threshold 1",
       "TrustBelowThreshold { key_id: \"key-7\", score: 0.25, threshold: 1.0 }"},
      {FederationError(fe::CohortScopeRejected{"galaxy"}), "federation_cohort_scope_rejected",
       "cohort_scope \"galaxy\" is not in the closed set {self, family, community, affiliations, "
       "species, biosphere, federation}",
       "CohortScopeRejected { cohort_scope: \"galaxy\" }"},
      {FederationError(fe::RegionRejected{"mars"}), "federation_region_rejected",
       "observed_region \"mars\" is not in the closed set {us, eu, apac}",
       "RegionRejected { observed_region: \"mars\" }"},
      {FederationError(fe::RevocationRollback{"abc", at("2026-01-02T03:04:05Z"),
                                              at("2026-01-01T00:00:00.123456Z")}),
       "federation_revocation_rollback",
       "anti-rollback: revocation for subject abc signed_timestamp 2026-01-01 00:00:00.123456 UTC "
       "is not strictly later than existing 2026-01-02 03:04:05 UTC",
       "RevocationRollback { revoked_key_sha256_ed25519_raw: \"abc\", existing_signed_timestamp: "
       "2026-01-02T03:04:05Z, submitted_signed_timestamp: 2026-01-01T00:00:00.123456Z }"},
      {FederationError(fe::RevocationScrubSkew{"def", at("2026-01-02T03:04:05.5Z"), -7, 300}),
       "federation_revocation_scrub_skew",
       "anti-rollback ceiling: revocation for subject def scrub_timestamp 2026-01-02 03:04:05.500 "
       "UTC is -7s ahead of this node's clock, beyond the 300s tolerance. The scrub instant is a "
       "MONOTONIC LATCH per subject key, so a future-dated one blocks every later de-admission of "
       "this key (FenraPersist#659)",
       "RevocationScrubSkew { revoked_key_sha256_ed25519_raw: \"def\", submitted_signed_timestamp: "
       "2026-01-02T03:04:05.500Z, ahead_seconds: -7, tolerance_seconds: 300 }"},
      {FederationError(fe::DeviceClassRejected{"toaster"}), "federation_device_class_rejected",
       "device_class \"toaster\" is not in the closed set {phone, laptop, server, embedded, agent, "
       "service}",
       "DeviceClassRejected { device_class: \"toaster\" }"},
      {FederationError(fe::ConsensusProtocolMalformed{"quorum:5/3"}),
       "federation_consensus_protocol_malformed",
       "consensus_protocol \"quorum:5/3\" does not parse into a canonical shape (founder_only / "
       "unanimous / majority / quorum:m/n / weighted:rubric / custom:id)",
       "ConsensusProtocolMalformed { consensus_protocol: \"quorum:5/3\" }"},
      {FederationError(
           fe::WriteScopeRefused{{WriteScopeRefusal::Kind::InvalidCohortScope, "galaxy"}}),
       "federation_write_scope_refused",
       "write-path cohort_scope refused: cohort_scope label is not in the closed MRG vocabulary: "
       "galaxy",
       "WriteScopeRefused(InvalidCohortScope(\"galaxy\"))"},
      {FederationError(fe::ClockSkewViolation{"2026-01-02T03:10:00Z", "2026-01-02T03:04:00Z"}),
       "federation_clock_skew_violation",
       "clock-skew violation: asserted_at 2026-01-02T03:10:00Z is more than 5 minutes past now "
       "2026-01-02T03:04:00Z (§0.7)",
       "ClockSkewViolation { asserted_at: \"2026-01-02T03:10:00Z\", now: \"2026-01-02T03:04:00Z\" "
       "}"},
      {FederationError(fe::PaymentProcessorIdentifier{"cus_"}),
       "federation_payment_processor_identifier",
       "operational envelope carries a payment-processor identifier (matched prefix \"cus_\"); "
       "billing data MUST NOT federate",
       "PaymentProcessorIdentifier { matched_prefix: \"cus_\" }"},
      {FederationError(fe::OperationalAuthority{"no steward"}), "federation_operational_authority",
       "operational-data authority not established: no steward",
       "OperationalAuthority(\"no steward\")"},
      {FederationError(fe::OperationalEnvelopeUnbound{"llm_call", "att-4", "model", "differs"}),
       "federation_operational_envelope_unbound",
       "llm_call row \"att-4\": typed column `model` is not bound to the signed envelope — "
       "differs. The signature covers `signed_envelope` only, so an unbound column is authored by "
       "whoever wrote the row, not by whoever signed it (FenraPersist#644)",
       "OperationalEnvelopeUnbound { plane: \"llm_call\", attestation_id: \"att-4\", field: "
       "\"model\", detail: \"differs\" }"},
      {FederationError(fe::PartnerRecordRollback{"lic-1", 3, 4}),
       "federation_partner_record_rollback",
       "partner_record revision rollback for license_id \"lic-1\": submitted revision 3 does not "
       "exceed existing 4",
       "PartnerRecordRollback { license_id: \"lic-1\", submitted: 3, existing: 4 }"},
      {FederationError(fe::SetSemanticsUnsorted{"regions"}), "federation_set_semantics_unsorted",
       "partner_record set-semantics array not sorted: regions",
       "SetSemanticsUnsorted(\"regions\")"},
      {FederationError(fe::WithdrawsNotAdmitted{"iss-1", "att-5", true}),
       "federation_withdraws_not_admitted",
       "withdraws by issuer \"iss-1\" against target attestation \"att-5\" is not admitted: the "
       "issuer satisfies none of the four §3.2.3 admission rules (producer / subject / "
       "delegated-proxy authority); beyond_delegation_depth_cap=true",
       "WithdrawsNotAdmitted { issuer: \"iss-1\", target_attestation_id: \"att-5\", "
       "beyond_delegation_depth_cap: true }"},
      {FederationError(fe::DelegatedScopeUnauthorized{"sig-1", "tgt-1", "moderate"}),
       "federation_delegated_scope_unauthorized",
       "moderation emission by signer \"sig-1\" over target \"tgt-1\" is not admitted: signer is "
       "neither a \"moderate\" duty-holder as-self nor reached by an steward-bound duty-holder via "
       "a live \"moderate\"-scoped delegates_to chain (MRG §11.10)",
       "DelegatedScopeUnauthorized { signer: \"sig-1\", on_behalf_of: \"tgt-1\", scope: "
       "\"moderate\" }"},
      {FederationError(fe::NodeAgencyForbidden{"node-1", {"moderate", "analyze"}}),
       "federation_node_agency_forbidden",
       "delegates_to to node-role key \"node-1\" carries non-infra scope(s) [\"moderate\", "
       "\"analyze\"]: a key whose identity_type CONTAINS `node` may carry ONLY infra:* scopes (VR "
       "3.4.7.3 Clause B — infrastructure must not have agency)",
       "NodeAgencyForbidden { attested_key_id: \"node-1\", offending_scopes: [\"moderate\", "
       "\"analyze\"] }"},
      {FederationError(fe::NodeAlreadyOwned{"node-2", "own-1", "own-2"}),
       "federation_node_already_owned",
       "node \"node-2\" is already owner-bound by \"own-1\"; a node has at most one responsible "
       "steward (VR 1.13.3.3 / VR 3.2) — \"own-2\" may not bind until the incumbent "
       "withdraws/recants or the binding lapses",
       "NodeAlreadyOwned { node_key_id: \"node-2\", incumbent_owner: \"own-1\", attempted_owner: "
       "\"own-2\" }"},
      {FederationError(fe::AmbiguousNodeOwner{"node-3", {"own-3", "own-4"}}),
       "federation_ambiguous_node_owner",
       "node \"node-3\" has 2 distinct live owners [\"own-3\", \"own-4\"]; ownership is "
       "single-valued (VR 1.13.3.3 / VR 3.2) — cannot resolve a `self` boundary (fail closed)",
       "AmbiguousNodeOwner { node_key_id: \"node-3\", owners: [\"own-3\", \"own-4\"] }"},
      {FederationError(fe::OwnershipReclaimRefused{
           "node-4", "bind-1", ReclaimRefusalReason::IssuerLacksRecoveryStanding, "no standing"}),
       "federation_ownership_reclaim_refused",
       "ownerless-reclaim refused for node \"node-4\" against owner-binding \"bind-1\" at "
       "issuer_lacks_recovery_standing (ceremony step 3): no standing",
       "OwnershipReclaimRefused { node_key_id: \"node-4\", owner_binding_id: \"bind-1\", reason: "
       "IssuerLacksRecoveryStanding, detail: \"no standing\" }"},
      {FederationError(fe::CanonicalRoleNotAccordConferred{"key-8", "scrub-1", "self-scrubbed"}),
       "canonical_role_not_accord_conferred",
       "federation_keys row \"key-8\" carries the `canonical` role but is not accord-conferred "
       "(scrub_key_id=\"scrub-1\", reason: self-scrubbed); the `canonical` founding-server role is "
       "accord-CONFERRED, never self-claimed — a row may carry it only when anchor-scrub-signed "
       "(scrub_key_id != key_id AND the scrubber's ed25519 ∈ the pinned HUMANITY_ACCORD anchor)",
       "CanonicalRoleNotAccordConferred { key_id: \"key-8\", scrub_key_id: \"scrub-1\", reason: "
       "\"self-scrubbed\" }"},
      {FederationError(fe::InfraAttestRoleNotAccordConferred{"key-9", "scrub-2", "no quorum"}),
       "infra_attest_role_not_accord_conferred",
       "federation_keys row \"key-9\" carries the `infra:attest` role but is not accord-conferred "
       "(scrub_key_id=\"scrub-2\", reason: no quorum); the `infra:attest` build-signing role is "
       "accord-CONFERRED via the same m-of-n accord co-scrub as `canonical`, never self-claimed",
       "InfraAttestRoleNotAccordConferred { key_id: \"key-9\", scrub_key_id: \"scrub-2\", reason: "
       "\"no quorum\" }"},
      {FederationError(fe::InfraAttestRoleWithdrawn{"key-10", "key-11"}),
       "infra_attest_role_withdrawn",
       "federation_keys row \"key-10\" was refused the `infra:attest` role: the accord quorum "
       "withdrew it (V104 tombstone; superseded_by=Some(\"key-11\")) — a withdrawn build-signing "
       "key cannot be re-conferred the role, even by a valid co-scrub (revocation-wins, #424)",
       "InfraAttestRoleWithdrawn { key_id: \"key-10\", superseded_by: Some(\"key-11\") }"},
      {FederationError(fe::CanonicalRoleWithdrawn{"key-12", std::nullopt}),
       "canonical_role_withdrawn",
       "federation_keys row \"key-12\" was refused the `canonical` role: the accord quorum "
       "withdrew it (V095 tombstone; superseded_by=None) — a withdrawn canonical key cannot be "
       "re-conferred the role, even by a valid anchor-scrub (revocation-wins, #377); the "
       "withdrawal MUST be superseded to a new key to re-enter the canonical set",
       "CanonicalRoleWithdrawn { key_id: \"key-12\", superseded_by: None }"},
      {FederationError(fe::RoleNotAccordConferred{"steward", "key-13", "scrub-3", "single scrub"}),
       "role_not_accord_conferred",
       "federation_keys row \"key-13\" claims the accord-conferred role \"steward\" but is not "
       "accord-conferred (scrub_key_id=\"scrub-3\", reason: single scrub); accord-conferred roles "
       "are conferred by the accord family m-of-n co-scrub, never self-claimed — on either role "
       "surface (identity_type set or roles vector)",
       "RoleNotAccordConferred { role: \"steward\", key_id: \"key-13\", scrub_key_id: \"scrub-3\", "
       "reason: \"single scrub\" }"},
      {FederationError(fe::RoleWithdrawn{"steward", "key-14", "key-15"}), "role_withdrawn",
       "federation_keys row \"key-14\" was refused the accord-conferred role \"steward\": the "
       "accord quorum withdrew it (V104 tombstone; superseded_by=Some(\"key-15\")) — a withdrawn "
       "key cannot be re-conferred the role, even by a valid co-scrub (revocation-wins)",
       "RoleWithdrawn { role: \"steward\", key_id: \"key-14\", superseded_by: Some(\"key-15\") }"},
      {FederationError(fe::CanonicalWithdrawalAuthorityInvalid{"key-16", "quorum short"}),
       "canonical_withdrawal_authority_invalid",
       "canonical withdraw/supersede of \"key-16\" refused — invalid accord authority: quorum "
       "short",
       "CanonicalWithdrawalAuthorityInvalid { key_id: \"key-16\", reason: \"quorum short\" }"},
      {FederationError(fe::AccordEvidenceUnverified{"dig-1", "tally 1 of 3"}),
       "accord_evidence_unverified",
       "replicated accord evidence for proposal \"dig-1\" refused — the receiver's own re-tally "
       "did not authorize it: tally 1 of 3",
       "AccordEvidenceUnverified { proposal_digest: \"dig-1\", reason: \"tally 1 of 3\" }"},
      {FederationError(fe::AccordEvidenceCarrierMalformed{"dig-2", 4, 3, "too many"}),
       "accord_evidence_carrier_malformed",
       "replicated accord evidence for proposal \"dig-2\" refused BEFORE verification — the "
       "carrier's bundle is malformed (4 participation(s) against 3 declared accord seat(s)): too "
       "many",
       "AccordEvidenceCarrierMalformed { proposal_digest: \"dig-2\", participations: 4, "
       "roster_seats: 3, reason: \"too many\" }"},
      {FederationError(fe::FederationTierUnverified{"att-6", "key-17", "ml-dsa half missing"}),
       "federation_federation_tier_unverified",
       "federation-tier attestation \"att-6\" (attesting_key_id=\"key-17\") rejected at the bulk "
       "ingest gate: ml-dsa half missing — a federation-tier row MUST carry a valid hybrid Ed25519 "
       "+ ML-DSA-65 signature verified against the attester's registered key (VR 5.3.2.4.3.1; "
       "classical-only / non-PQC producers are confined to local-tier)",
       "FederationTierUnverified { attestation_id: \"att-6\", attesting_key_id: \"key-17\", "
       "reason: \"ml-dsa half missing\" }"},
      {FederationError(fe::UnstewardedCommunityMember{"com-3", "mem-3", "agent"}),
       "federation_unstewarded_community_member",
       "community \"com-3\" cannot admit member \"mem-3\": a agent key MUST be steward-bound (a "
       "live delegates_to/identity_occurrence path to a user-role identity) before admission to a "
       "non-infrastructure community (VR 3.2 / VR 3.4.7.1 — non-infra membership is an authority "
       "act)",
       "UnstewardedCommunityMember { community_key_id: \"com-3\", member_key_id: \"mem-3\", "
       "member_role: \"agent\" }"},
      {FederationError(fe::LineageVersionDisagreesWithFold{"lin-1", {"k1", "k2"}}),
       "federation_lineage_version_disagrees_with_roster_fold",
       "lineage_version_disagrees_with_roster_fold: lin-1: the version's roster disagrees with the "
       "fold of the roster rows effective up to it at [\"k1\", \"k2\"] (VR 3.2 T6)",
       "LineageVersionDisagreesWithFold { lineage_key_id: \"lin-1\", keys: [\"k1\", \"k2\"] }"},
      {FederationError(fe::CommunityConsensusProtocolViolation{"com-4", "quorum", "2 of 5"}),
       "federation_community_consensus_protocol_violation",
       "hard_case:community_consensus_protocol_violation:com-4 (quorum): 2 of 5",
       "CommunityConsensusProtocolViolation { community_key_id: \"com-4\", rule: \"quorum\", "
       "detail: \"2 of 5\" }"},
      {FederationError(fe::NodeIdentityNotExclusive{"key-18", "node,user"}),
       "federation_node_identity_not_exclusive",
       "key \"key-18\" identity_type \"node,user\" fuses node with an actor role (VR 3.4.7.3 "
       "Clause A: node is exclusive of agent and user)",
       "NodeIdentityNotExclusive { key_id: \"key-18\", identity_type: \"node,user\" }"},
      {FederationError(fe::NodeIdentityImmutable{"key-19", "node", "user"}),
       "federation_node_identity_immutable",
       "key \"key-19\": a rewrite may not move `node` in or out of identity_type (stored \"node\", "
       "offered \"user\"); node is fixed at mint",
       "NodeIdentityImmutable { key_id: \"key-19\", stored: \"node\", offered: \"user\" }"},
      {FederationError(fe::UserTargetStewardBindingForbidden{"tgt-2", "adult_target"}),
       "federation_user_target_steward_binding_forbidden",
       "delegates_to to user-role target \"tgt-2\" refused (adult_target): a user-target "
       "steward-binding is admissible only as minor-guardianship — the target MUST be a proven "
       "minor and the granter a proven adult user (VR 3.2 / VR 1.15.6 — an adult is "
       "un-stewardable; presumption of sovereignty for an unverified age)",
       "UserTargetStewardBindingForbidden { target_key_id: \"tgt-2\", reason: \"adult_target\" }"},
      {FederationError(fe::CommunityHasNoModerator{"com-5"}), "federation_community_no_moderator",
       "community \"com-5\" has no live `moderate`-duty holder — a community federates only while "
       "≥1 steward-bound authority root (a named moderator) exists (VR 4.5.4 / §11.11 — no "
       "unmoderated federated space; better no group than an unmoderated one). Fail-secure: it "
       "MUST NOT federate at moderated capability",
       "CommunityHasNoModerator { community_key_id: \"com-5\" }"},
      {FederationError(
           fe::CohortStandingRefused{"family", "prod-1", "for-1", StandingBasis::NamedSubject}),
       "federation_cohort_standing_refused",
       "targeted-cohort placement refused (named_subject): cohort_scope \"family\" requires the "
       "row to name no party but its own producer \"prod-1\", but its subject_key_ids names "
       "\"for-1\". A placement into a family/community plane is a producer self-declaration about "
       "its own content's visibility (FenraPersist#592 / AV-84, at the put, promote and re-scope "
       "doors since v38.2.0); a claim about a third party belongs at a broad belonging-tier, where "
       "any authenticated writer may emit",
       "CohortStandingRefused { cohort_scope: \"family\", producer_key_id: \"prod-1\", "
       "foreign_key_id: \"for-1\", reason: NamedSubject }"},
      {FederationError(fe::NoActorSignature{"att-7", "key-20"}), "federation_no_actor_signature",
       "attestation att-7: no actor signature to co-scrub — the local row by key-20 defers its "
       "signature, and the node's co-scrub cannot stand in for it "
       "(RUZ/PROMOTION_PRESERVES_THE_ACTOR_SIGNATURE §5.1 W4); the row waits for the actor",
       "NoActorSignature { attestation_id: \"att-7\", attesting_key_id: \"key-20\" }"},
      {FederationError(fe::CustodyIsNotTheActor{"att-8", "key-21", "scrub-4"}),
       "federation_custody_is_not_the_actor",
       "attestation att-8: custody is not the actor — the row is attested by key-21 but the "
       "signature offered is by scrub-4; the fabric never replaces the actor's key "
       "(RUZ/PROMOTION_PRESERVES_THE_ACTOR_SIGNATURE §5.1 W5)",
       "CustodyIsNotTheActor { attestation_id: \"att-8\", attesting_key_id: \"key-21\", "
       "scrub_key_id: \"scrub-4\" }"},
      {FederationError(fe::PromotionMovedThePreimage{"att-9", "h1", "h2"}),
       "federation_promotion_moved_the_preimage",
       "attestation att-9: the promotion moved the preimage — stored bytes hash to h1, the offer "
       "hashes to h2; a tier crossing is byte-identical (VR 5.3.2.4.2), a different body is a new "
       "row",
       "PromotionMovedThePreimage { attestation_id: \"att-9\", stored_hash: \"h1\", offered_hash: "
       "\"h2\" }"},
      {FederationError(fe::ContextualIntegrityMismatch{"att-10", "audience", "family", "self"}),
       "federation_contextual_integrity_mismatch",
       "attestation att-10: contextual-integrity axis `audience` mismatch — the crossing states "
       "\"family\" but the row carries \"self\" (VR 4.5.1.1; a row never crosses while "
       "misdescribed)",
       "ContextualIntegrityMismatch { attestation_id: \"att-10\", axis: \"audience\", stated: "
       "\"family\", row: \"self\" }"},
      {FederationError(fe::AudienceNotWider{"att-11", "community", "family"}),
       "federation_audience_not_wider",
       "widening of att-11: requested audience \"family\" is not strictly wider than the prior's "
       "\"community\" (VR 4.4.3.3.1 — a supersedes widens; to narrow, withdraw)",
       "AudienceNotWider { prior_attestation_id: \"att-11\", prior: \"community\", requested: "
       "\"family\" }"},
      {FederationError(fe::WideningReAuthors{"att-12", "score"}), "federation_widening_re_authors",
       "widening of att-12 re-authors `score` — a supersedes that widens the audience carries the "
       "prior's body unchanged except for members it declares stripped in `differs_in`; anything "
       "else is a new claim, not a widening",
       "WideningReAuthors { prior_attestation_id: \"att-12\", member: \"score\" }"},
      {FederationError(fe::WideningMalformed{"att-13", "no differs_in"}),
       "federation_widening_malformed", "widening of att-13 is malformed: no differs_in",
       "WideningMalformed { prior_attestation_id: \"att-13\", reason: \"no differs_in\" }"},
      {FederationError(fe::KeyGrantRefused{"no_epoch", "epoch 4"}), "federation_key_grant_refused",
       "key_grant refused (no_epoch): epoch 4",
       "KeyGrantRefused { reason: \"no_epoch\", detail: \"epoch 4\" }"},
      {FederationError(fe::WitnessAdmit{{WitnessAdmitError::Kind::MalformedKey, "short", 0, 0}}),
       "witness_admit_malformed_key",
       "wholeness witness admission rejected: wholeness witness malformed producer key: short",
       "WitnessAdmit(MalformedKey(\"short\"))"},
      {FederationError::backend("disk\nfull"), "federation_backend", "backend: disk\nfull",
       "Backend(\"disk\\nfull\")"},
      {FederationError::unsupported("family_roster_signers"), "federation_ops_proxy_unsupported",
       "directory ops proxy: method family_roster_signers has no DirectoryOp — the consumer needs "
       "it; add the op in persist (FenraPersist#329)",
       "Unsupported { method: \"family_roster_signers\" }"},
      {FederationError(fe::NodeIdentityUnset{"trust_gate", "root resolution"}),
       "federation_node_identity_unset",
       "trust_gate must re-derive authority against this node's own trust root, but this directory "
       "has no node identity — call set_node_key_id() (needed for: root resolution)",
       "NodeIdentityUnset { method: \"trust_gate\", needed_for: \"root resolution\" }"},
  };
  // Adding an alternative to the payload variant without adding a row here, or removing one and
  // leaving its row, stops the build. The count comes from the array's type, so it is known at
  // compile time even though the errors in the rows are built at run time. Equal counts alone
  // would still allow one kind twice and another not at all; the position check in the loop rules
  // that out, so the two checks are needed together.
  static_assert(std::size(cases) == std::variant_size_v<FederationError::Payload>);
  // The loop counts by index because the position is itself an expected value: it is compared with
  // the kind of the error in that row. A range-based loop, as the alternate-form test uses, would
  // lose it.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Binding by reference avoids copying the error, with whatever strings and lists its payload
    // holds, and keeps every check of this pass on the same object.
    const Case& c = cases[i];
    // The name serves twice: it labels each failure message below, so a mismatch can be traced to
    // its row without counting, and it is the expected beginning of the debug form. It is held as
    // a view, so the characters kind_name refers to have to outlive this pass of the loop.
    const std::string_view name = kind_name(c.error.kind());
    // This fixes the numbering of Kind as well as the order of the table: the first row,
    // InvalidArgument, must have the value 0, SignatureInvalid 1, RateLimited 2 and
    // ConsentGateRefused 3. Exchanging the last two rows would fail at both positions 2 and 3. A
    // variant inserted in the middle shifts all later values, so its row has to go in at the same
    // place and not at the end.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << name;
    // The expected side is a string view, so the characters are compared and not the addresses of
    // two literals. The check is separate from the one on the name because the token is a text of
    // its own, and a change to either should show up by itself.
    EXPECT_EQ(c.error.kind_token(), c.token) << name;
    // The full sentence is expected from what(), so code that catches the error and prints it that
    // way gets the same wording as this table. Since the expected side is a view, this compares
    // content, with no need for the std::string wrapping that the quoting test uses.
    EXPECT_EQ(c.error.what(), c.display) << name;
    // Called without an argument, debug() gives the form on one line; the broken-out form that
    // debug(true) gives is pinned in AlternateDebugFormsOfEachShape. A renamed, added or reordered
    // payload member shows up here even when the sentence does not mention it, as with the texts
    // in the violations list of EnvelopeSchemaViolation, which the display only counts.
    EXPECT_EQ(c.error.debug(), c.debug) << name;
    // Searching backwards from position 0 can match only at the very start, so the result is 0
    // when the debug form begins with the name and npos otherwise. That makes it a prefix test
    // that does not scan the rest of the text. For RateLimited the form starts "RateLimited {
    // retry_after_seconds", which gives 0. The comparison above pins the debug text to a literal,
    // while this one pins kind_name itself, which is otherwise used only to label failures. The
    // unsigned zero matches the unsigned result of rfind.
    EXPECT_EQ(c.error.debug().rfind(name, 0), 0u) << name;
    // What detail() should return depends on the kind, and the table has no column for it: both
    // branches derive the expectation from the display text of the row. An unlisted kind whose
    // detail() is shorter than the sentence fails in the first branch, and a listed kind whose
    // detail() is the whole sentence fails the size check in the second. The helper thus cannot
    // drift from the real behaviour unnoticed in either of these ways.
    if (!carries_one_text(c.error.kind())) {
      // For these kinds detail() and what() must agree completely, even where the payload has a
      // member that looks like the natural detail. KeyGrantRefused holds "epoch 4" in its detail
      // member, but detail() is still expected to be "key_grant refused (no_epoch): epoch 4".
      EXPECT_EQ(c.error.detail(), c.display) << name;
    } else {
      // This is only a shorter name for the view in the row. The arithmetic below relies on its
      // size being the number of bytes, the same unit in which the size of the detail is counted.
      const std::string_view display = c.display;
      // The detail must be the tail of the sentence. For "invalid argument: bad id" the display
      // has 24 bytes and the detail 6, so the cut is at 18 and leaves "bad id". For the conflict
      // row it is 35 less 6, so the cut is at 29 and leaves "row r1". The sizes are unsigned, so
      // the subtraction needs a detail no longer than the display. Taking the tail rather than
      // searching for the detail anywhere means a text added after it would also fail.
      EXPECT_EQ(display.substr(display.size() - c.error.detail().size()), c.error.detail()) << name;
      // A detail equal to the whole display would pass the tail check, because the cut would then
      // be at 0. Requiring it to be strictly shorter proves that a lead-in really stands before
      // the caller's text. In the backend row the lead-in "backend: " and the text are 9 bytes
      // each, so the comparison is 9 against 18.
      EXPECT_LT(c.error.detail().size(), display.size()) << name;
    }
  }
}

// This pins the layout that debug(true) produces: one member per line, four blanks for each level
// of nesting, a comma after every member including the last, and the closing bracket back at the
// level of its opening line, with no line break at the end. The rows cover the shapes a value can
// take in these errors, not the variants one by one, so a new variant needs a row here only if it
// brings a shape that is not yet present.
TEST(FederationErrorTextsTest, AlternateDebugFormsOfEachShape) {
  // This is a smaller struct than the one in EveryVariantInOrder and is local to this test, so the
  // two can share a name. It has no column for the token or the display text, because asking for
  // the alternate layout concerns the debug form alone.
  struct Case {
    // The errors are built from the same values as their counterparts in the full table. That lets
    // a maintainer put the one-line and the broken-out form of the same error side by side and see
    // that only the line breaks, the indentation and the trailing commas differ. When a value is
    // changed in one table, change it in the other as well.
    FederationError error;
    // Real line breaks in this text belong to the layout. A line break inside a value stays
    // escaped, so the backend text still takes a single line here, with a backslash and an n
    // between "disk" and "full". Counting lines or indentation is therefore not upset by what a
    // caller put into a message.
    std::string_view alternate;
  };
  // The rows go through a lone string, a struct inside parentheses, an instant, a list, a filled
  // and an empty optional, a value nested two deep, and an escaped string. Indentation adds up
  // with depth: in the WitnessAdmit row MalformedKey stands at 4 blanks and "short" at 8, and the
  // members of the inner ConsentGateRefused also stand at 8. A filled optional opens a level of
  // its own, so "key-11" moves to a separate line, whereas None, enumerators and instants stay on
  // the line of their member.
  const Case cases[] = {
      {FederationError::invalid_argument("bad id"), "InvalidArgument(\n    \"bad id\",\n)"},
      {FederationError(fe::ConsentGateRefused{{ConsentDimensionFamily::Capacity, "capacity:x",
                                               "subj", "att", ConsentStance::Granted}}),
       "ConsentGateRefused(\n    ConsentGateRefused {\n        family: Capacity,\n        "
       "dimension: \"capacity:x\",\n        subject_key_id: \"subj\",\n        attester_key_id: "
       "\"att\",\n        stance: Granted,\n    },\n)"},
      {FederationError(fe::GroupDissolved{"grp-2", at("2026-01-02T03:04:05.25Z")}),
       "GroupDissolved {\n    group_key_id: \"grp-2\",\n    dissolved_at: "
       "2026-01-02T03:04:05.250Z,\n}"},
      {FederationError(fe::DeprecatedAttestationLadderForm{"attestation:l2:tpm",
                                                           {"attestation:tpm", "attestation:sep"}}),
       "DeprecatedAttestationLadderForm {\n    dimension: \"attestation:l2:tpm\",\n    canonical: "
       "[\n        \"attestation:tpm\",\n        \"attestation:sep\",\n    ],\n}"},
      {FederationError(fe::InfraAttestRoleWithdrawn{"key-10", "key-11"}),
       "InfraAttestRoleWithdrawn {\n    key_id: \"key-10\",\n    superseded_by: Some(\n        "
       "\"key-11\",\n    ),\n}"},
      {FederationError(fe::CanonicalRoleWithdrawn{"key-12", std::nullopt}),
       "CanonicalRoleWithdrawn {\n    key_id: \"key-12\",\n    superseded_by: None,\n}"},
      {FederationError(fe::WitnessAdmit{{WitnessAdmitError::Kind::MalformedKey, "short", 0, 0}}),
       "WitnessAdmit(\n    MalformedKey(\n        \"short\",\n    ),\n)"},
      {FederationError::backend("disk\nfull"), "Backend(\n    \"disk\\nfull\",\n)"},
  };
  // Position means nothing in this table, so rows can be added or moved freely, and no count is
  // tied to the number of variants. The full table is the one that guarantees coverage.
  for (const auto& c : cases) {
    // The argument true selects the broken-out layout in place of the one-line default. The kind
    // name is added to the message because the loop keeps no index, and without it a failure would
    // not say directly which row it came from.
    EXPECT_EQ(c.error.debug(true), c.alternate) << kind_name(c.error.kind());
  }
}

// Key ids and attestation ids are quoted with their escapes, reasons and details are not, and an
// empty detail leaves its two blanks standing.
TEST(FederationErrorTextsTest, QuotedIdsAndUnquotedDetails) {
  // The key id holds one quotation mark in the middle, ke"y, and must appear inside quotation
  // marks with a backslash before that mark. The reason, x "y", must appear with its own marks
  // untouched and none added around it. In the debug form, by contrast, the reason is quoted like
  // any other string. The text is copied into a std::string because EXPECT_EQ compares two C
  // strings by address, and the copy is made while the temporary error is still alive.
  EXPECT_EQ(std::string(FederationError(fe::CanonicalWithdrawalAuthorityInvalid{"ke\"y", "x \"y\""})
                            .what()),
            "canonical withdraw/supersede of \"ke\\\"y\" refused — invalid accord authority: "
            "x \"y\"");
  // The members go in as attestation id, attesting key, field and detail, so "tier" is the field
  // and the detail is empty. The sentence puts one blank before the detail and one after it,
  // whatever the detail holds. With "differs" in the full table this reads "attested_key_id
  // differs (attesting key", and with nothing between them the two blanks meet after "tier".
  // Joining them into one, or trimming the text, would change what readers of this message already
  // receive.
  EXPECT_EQ(std::string(FederationError(fe::GenesisAttestationReserved{"a", "k", "tier", ""}).what()),
            "attestation_id \"a\" is a baked genesis delegation row and is reserved: it is "
            "installed by the genesis ceremony, never by an ordinary write — this one's tier  "
            "(attesting key \"k\")");
}

}  // namespace
}  // namespace fenra::records
