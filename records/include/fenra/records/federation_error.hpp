/*
 * Carries a refusal from the place that raises it to the callers that count, log or branch on it,
 * as typed data rather than as a formatted message. An error starts as one payload struct, or as a
 * bare text handed to one of five factories, and the class holds that payload beside a detail
 * text. Readers then go from coarse to fine: kind() names the variant, get() reaches its fields,
 * and some fields hold a nested enumeration or record with the exact reason. The payload structs,
 * the Kind enumerators and the Payload alternatives are tied together by position, so their order
 * is part of how the class works.
 */
#pragma once

// FederationError: the one error of the federation directory, of admission and of emission.
// Every refusal of a federation record and every store failure under the directory is one of its
// 95 variants. A variant is a payload struct in namespace federation_error, in declaration order;
// kind() is the payload's position, kind_token() the stable token that callers count and branch
// on, what() the display message, debug() the form that logs print.
//
// The variants are one table, records/src/federation_error.tsv: the payload structs, Kind and
// Payload below are generated from it by tools/gen_federation_error.py, and so are the texts.
// Edit the table and rerun the generator; the enumerations and records the variants carry and
// the class itself are written here by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"

namespace fenra::records {

// ---- enumerations and the records that variants carry ----

enum class ConsentDimensionFamily : std::uint8_t { Capacity };

// Granted has the value 0, so a stance that was merely zero-initialised would read as consent
// given. The record below avoids this with an explicit default.
enum class ConsentStance : std::uint8_t { Granted, Revoked, Expired, Unspecified };

// What the consent gate found when it refused a capacity emission.
struct ConsentGateRefused {
  // The enumeration has a single value, so this default is also the one family a refusal can name.
  ConsentDimensionFamily family = ConsentDimensionFamily::Capacity;
  std::string dimension;
  std::string subject_key_id;
  std::string attester_key_id;
  // Starts at Unspecified, not at the first enumerator, so a refusal built without a stance does
  // not claim that consent was Granted.
  ConsentStance stance = ConsentStance::Unspecified;
  // The variant struct that wraps this record defaults its own comparison, which would be deleted
  // if this one were missing.
  bool operator==(const ConsentGateRefused&) const = default;
};

// A refusal of the write-scope gate. Only InvalidCohortScope carries a text: the scope word
// that was refused.
struct WriteScopeRefusal {
  // A nested enumeration, separate from FederationError::Kind: a refused write has the outer kind
  // WriteScopeRefused whichever of these applies.
  enum class Kind : std::uint8_t {
    WrongIdentity,
    NoFamilyMembership,
    NoCommunityMembership,
    BoundaryAuthFailed,
    UnauthenticatedSuppressedCohort,
    InvalidCohortScope,
    MembershipUnresolved,
    MinorOwnerBindingAtFederation,
  };
  Kind kind = Kind::WrongIdentity;
  // Left empty for the other kinds. Equality compares it whatever the kind is, so a stray text
  // here makes two otherwise equal refusals differ.
  std::string cohort_scope;
  bool operator==(const WriteScopeRefusal&) const = default;
};

// A refusal of wholeness-witness admission. HybridVerify, MalformedKey and MalformedSignature
// carry `detail`; UnsupportedVersion carries `got` and `supported`.
struct WitnessAdmitError {
  // The kind decides which of the members below mean anything; nothing in the type enforces this,
  // so read `kind` before `detail`, `got` or `supported`.
  enum class Kind : std::uint8_t {
    HybridRequired,
    HybridVerify,
    NamespaceInvalid,
    RootMismatch,
    MalformedKey,
    MalformedSignature,
    UnsupportedVersion,
    MalformedRoot,
  };
  Kind kind = Kind::HybridRequired;
  std::string detail;
  // Both versions stay 0 unless the kind is UnsupportedVersion, so a 0 under another kind means
  // not set rather than version zero. They still take part in equality.
  std::uint16_t got = 0;
  std::uint16_t supported = 0;
  bool operator==(const WitnessAdmitError&) const = default;
};

// Five budgets (peer, untracked tail, node, reserved, cohort sync), each with a burst and a
// sustained window, first for writes and then for bytes.
enum class RateLimitReason : std::uint8_t {
  // The order is regular: even values are burst windows, odd values sustained ones, and the byte
  // half repeats the write half ten places later. NodeBytesSustained is 15: 10 for bytes, 4 for
  // the third budget, 1 for sustained. An enumerator inserted in the middle shifts every value
  // after it.
  PeerBurst,
  PeerSustained,
  UntrackedTailBurst,
  UntrackedTailSustained,
  NodeBurst,
  NodeSustained,
  ReservedBurst,
  ReservedSustained,
  CohortSyncBurst,
  CohortSyncSustained,
  // The byte half starts here at 10, so each entry is its write counterpart plus ten:
  // ReservedBurst is 6 and ReservedBytesBurst is 16.
  PeerBytesBurst,
  PeerBytesSustained,
  UntrackedTailBytesBurst,
  UntrackedTailBytesSustained,
  NodeBytesBurst,
  NodeBytesSustained,
  ReservedBytesBurst,
  ReservedBytesSustained,
  CohortSyncBytesBurst,
  CohortSyncBytesSustained,
};

// After the case where the detail is no object at all, the delegation id and the reason each have
// an absent and a malformed case, so a caller can tell a member left out from one given in a bad
// form.
enum class AdminAttributionReason : std::uint8_t {
  DetailNotAnObject,
  DelegationIdAbsent,
  DelegationIdMalformed,
  ReasonAbsent,
  ReasonMalformed,
};

// The bound exists in two copies, one in the envelope and one typed. Either can be missing or the
// two can diverge, and the remaining reasons concern the value itself.
enum class RevocationBoundReason : std::uint8_t {
  EnvelopeBoundAbsent,
  TypedBoundAbsent,
  TypedBoundDiverges,
  BoundNotRfc3339,
  BoundAfterEffective,
  BoundSubMicrosecond,
};

// Carried by NoConstitutionalRootYet as `leg`, where it starts at Anchor.
enum class ConstitutionalLeg : std::uint8_t { Anchor, Family, Canonical, Delegation, Community };

// The petition and the adjudication reference each have a Missing and an Unresolvable reason: the
// first says that none was given, the second that the one given led nowhere. Keep the two apart
// when mapping reasons to messages, since they call for different remedies.
enum class ReclaimRefusalReason : std::uint8_t {
  NoDeploymentPolicy,
  AccordRosterIsNotWaAuthority,
  AbandonmentWindowBelowFloor,
  WaBodyUnknown,
  WaRosterEmpty,
  PetitionMissing,
  PetitionUnresolvable,
  WaAdjudicationRefMissing,
  WaAdjudicationRefUnresolvable,
  NotAWaFinding,
  FindingNotAgainstThisBinding,
  WaQuorumShort,
  IssuerLacksRecoveryStanding,
  SingleActTransferAttempted,
  NotAbandoned,
  FreshBindingNotCosignedByNode,
};

// Says in which role the foreign key of a CohortStandingRefused appears on the row.
enum class StandingBasis : std::uint8_t { AttestedParty, NamedSubject };

// ---- the variants ----
//
// "Rule word" fields (marked so below) hold a fixed text chosen where the error is raised (a rule or field name),
// never text taken from input.

namespace federation_error {

// BEGIN generated variants: tools/gen_federation_error.py from records/src/federation_error.tsv
struct InvalidArgument {
  // The bare message, without the "invalid argument: " prefix that the display text adds. A text
  // that already has the prefix would show it twice.
  std::string text;
  bool operator==(const InvalidArgument&) const = default;
};
struct SignatureInvalid {
  std::string text;
  bool operator==(const SignatureInvalid&) const = default;
};
struct RateLimited {
  // Whole seconds to wait before another try. `reason` tells which budget ran out and whether its
  // burst or its sustained window did.
  std::uint64_t retry_after_seconds = 0;
  RateLimitReason reason = RateLimitReason::PeerBurst;
  bool operator==(const RateLimited&) const = default;
};
struct ConsentGateRefused {
  // The `records::` qualifier is required: inside this struct the bare name means the struct
  // itself, which is incomplete here and cannot be its own member.
  records::ConsentGateRefused refusal;
  bool operator==(const ConsentGateRefused&) const = default;
};
// Neither member is marked as a rule word, so `reason` is not promised to come from a fixed set
// and is poor ground for branching.
struct ConsentScopeTokenInvalid {
  std::string token;
  std::string reason;
  bool operator==(const ConsentScopeTokenInvalid&) const = default;
};
struct MediaSourceInvalid {
  std::string member;
  std::string reason;
  bool operator==(const MediaSourceInvalid&) const = default;
};
struct Conflict {
  std::string text;
  bool operator==(const Conflict&) const = default;
};
struct AdminActionUnattributed {
  // The default is the first enumerator, which is itself a real reason and no marker for unset, so
  // whoever builds this variant has to set it.
  AdminAttributionReason reason = AdminAttributionReason::DetailNotAnObject;
  bool operator==(const AdminActionUnattributed&) const = default;
};
struct RevocationBoundInvalid {
  RevocationBoundReason reason = RevocationBoundReason::EnvelopeBoundAbsent;
  bool operator==(const RevocationBoundInvalid&) const = default;
};
struct RevocationEnvelopeUnbound {
  std::string revocation_id;
  // A fixed name, which callers may compare against; the wording that varies belongs in `detail`.
  std::string field;  // rule word
  std::string detail;
  bool operator==(const RevocationEnvelopeUnbound&) const = default;
};
struct RevocationSubjectRefused {
  std::string revocation_id;
  // Fixed text here, unlike the `reason` of ConsentScopeTokenInvalid. The mark on each field
  // decides, not the field's name.
  std::string reason;  // rule word
  std::string detail;
  bool operator==(const RevocationSubjectRefused&) const = default;
};
struct EnvelopeTooLarge {
  // The size met and the limit it was held against, both unsigned: subtract `cap` from `bytes`,
  // since the other way round wraps when the size is over the limit.
  std::uint64_t bytes = 0;
  std::uint64_t cap = 0;
  bool operator==(const EnvelopeTooLarge&) const = default;
};
struct TraceDimensionInvalid {
  std::string detail;
  bool operator==(const TraceDimensionInvalid&) const = default;
};
struct TrustRootHeadStale {
  std::string root_key_id;
  std::string detail;
  bool operator==(const TrustRootHeadStale&) const = default;
};
// Has the same fields as TrustRootHeadStale but must remain a type of its own: get() selects by
// type, and std::get_if does not compile for a type that occurs twice in the variant.
struct TrustRootHeadUnnamed {
  std::string root_key_id;
  std::string detail;
  bool operator==(const TrustRootHeadUnnamed&) const = default;
};
struct CharterInvalid {
  std::string detail;
  bool operator==(const CharterInvalid&) const = default;
};
struct GenesisBundleInvalid {
  std::string detail;
  bool operator==(const GenesisBundleInvalid&) const = default;
};
struct NoConstitutionalRootYet {
  std::string operation;  // rule word
  // The one enumerated member between two rule words. `operation` and `fault_kind` are fixed
  // texts, so all three can be branched on, while `detail` is for people.
  ConstitutionalLeg leg = ConstitutionalLeg::Anchor;
  std::string fault_kind;  // rule word
  std::string detail;
  bool operator==(const NoConstitutionalRootYet&) const = default;
};
struct ConstitutionalFamilyReserved {
  std::string family_key_id;
  std::string attesting_key_id;
  bool operator==(const ConstitutionalFamilyReserved&) const = default;
};
struct GenesisAttestationReserved {
  std::string attestation_id;
  std::string attesting_key_id;
  // Not marked as a rule word, unlike the `field` of RevocationEnvelopeUnbound, so do not assume
  // that it is one of a fixed set of names.
  std::string field;
  std::string detail;
  bool operator==(const GenesisAttestationReserved&) const = default;
};
struct AccordDimensionRequiresAccordHolder {
  std::string dimension;
  std::string identity_type;
  bool operator==(const AccordDimensionRequiresAccordHolder&) const = default;
};
struct AccordRootUnnamed {
  std::string attestation_id;
  // The trailing underscore is needed because `namespace` is a C++ keyword; the same holds for the
  // other variants with this member.
  std::string namespace_;
  std::string key;  // rule word
  bool operator==(const AccordRootUnnamed&) const = default;
};
// `key` is the envelope member that names the root.
struct AccordRootDisagrees {
  std::string attestation_id;
  // The root that the envelope names, to be read against `attested_key_id` below: these are the
  // two values that disagree.
  std::string envelope_root;
  std::string attested_key_id;
  // A rule word here, while the `dimension` of AccordDimensionRequiresAccordHolder is not marked
  // as one.
  std::string dimension;  // rule word
  std::string key;  // rule word
  bool operator==(const AccordRootDisagrees&) const = default;
};
// All members are strings in a plain aggregate, so positional initialisation with two of them
// swapped compiles and blames the wrong key. Many variants below share this shape.
struct LocationAuthorityUnauthorized {
  std::string subject_key_id;
  std::string offered_authority_key_id;
  std::string rule;  // rule word
  bool operator==(const LocationAuthorityUnauthorized&) const = default;
};
struct RosterAuthorityUnauthorized {
  std::string group_key_id;
  std::string offered_authority_key_id;
  std::string rule;  // rule word
  bool operator==(const RosterAuthorityUnauthorized&) const = default;
};
struct GroupDissolved {
  std::string group_key_id;
  // Not optional, although Family::dissolved_at is: whoever raises this must already hold the
  // instant of dissolution.
  base::Instant dissolved_at;
  bool operator==(const GroupDissolved&) const = default;
};
struct MembershipAcceptanceRefused {
  std::string group_key_id;
  std::string member_key_id;
  std::string rule;  // rule word
  bool operator==(const MembershipAcceptanceRefused&) const = default;
};
// Names three keys, the community, the member and one occurrence of that member, so a refusal can
// be traced to one device and not just to the member.
struct DeviceRekeyRefused {
  std::string community_key_id;
  std::string member_key_id;
  std::string occurrence_key_id;
  std::string rule;  // rule word
  bool operator==(const DeviceRekeyRefused&) const = default;
};
struct MembershipListingRefused {
  std::string community_key_id;
  std::string offered_authority_key_id;
  std::string rule;  // rule word
  bool operator==(const MembershipListingRefused&) const = default;
};
struct DimensionRejected {
  std::string dimension;
  std::string reason;  // rule word
  bool operator==(const DimensionRejected&) const = default;
};
struct DeprecatedAttestationLadderForm {
  std::string dimension;
  // A list, as one deprecated form may have several canonical spellings. Each element is a fixed
  // text.
  std::vector<std::string> canonical;  // rule words
  bool operator==(const DeprecatedAttestationLadderForm&) const = default;
};
struct ReservedPrefixEmitterMismatch {
  std::string dimension;
  std::string prefix;
  // Several identity types may satisfy a prefix, so the accepted ones form a list, while
  // `got_identity_type` holds the single one that was found.
  std::vector<std::string> required;
  std::string got_identity_type;
  bool operator==(const ReservedPrefixEmitterMismatch&) const = default;
};
struct NamespaceFamilyUnregistered {
  std::string namespace_;
  std::string family_stem;
  std::string reason;  // rule word
  bool operator==(const NamespaceFamilyUnregistered&) const = default;
};
struct NamespacePrivateUseNotFederatable {
  std::string namespace_;
  // Fixed text in this variant, whereas the `family_stem` of NamespaceFamilyUnregistered carries
  // no such mark and may come from the refused name.
  std::string family_stem;  // rule word
  std::string reason;  // rule word
  bool operator==(const NamespacePrivateUseNotFederatable&) const = default;
};
struct AttestationTypeUnregistered {
  std::string attestation_type;
  std::string reason;  // rule word
  bool operator==(const AttestationTypeUnregistered&) const = default;
};
struct CarrierRowMalformed {
  std::string attestation_type;
  std::string reason;  // rule word
  bool operator==(const CarrierRowMalformed&) const = default;
};
struct CapacitySelfEmissionRejected {
  std::string key_id;
  std::string attestation_type;
  bool operator==(const CapacitySelfEmissionRejected&) const = default;
};
// The same fields as CapacitySelfEmissionRejected under a separate kind, so code that treats
// self-emission as one case has to test for both.
struct AgeAssuranceSelfEmissionRejected {
  std::string key_id;
  std::string attestation_type;
  bool operator==(const AgeAssuranceSelfEmissionRejected&) const = default;
};
struct EnvelopeSchemaViolation {
  std::string dimension;
  std::string axis;
  // One refusal can report several violations together. Equality compares them in order, so the
  // same set listed differently makes two errors unequal.
  std::vector<std::string> violations;
  bool operator==(const EnvelopeSchemaViolation&) const = default;
};
struct AccordHolderRequiresAttestationEvidence {
  std::string key_id;
  std::string detail;
  bool operator==(const AccordHolderRequiresAttestationEvidence&) const = default;
};
struct HardwareTypeNotAccepted {
  std::string got;
  std::vector<std::string> accepted;
  bool operator==(const HardwareTypeNotAccepted&) const = default;
};
struct AttestationEvidenceIncomplete {
  std::string hardware_type;
  // Can name several fields, so a sender can complete the evidence in one go instead of one
  // refusal at a time.
  std::vector<std::string> missing_fields;
  bool operator==(const AttestationEvidenceIncomplete&) const = default;
};
struct AttestationEvidenceStale {
  // Carries the capture time and the allowed age but not the age that was measured; a caller who
  // wants it has to compare with a clock of their own.
  base::Instant captured_at;
  std::uint64_t max_age_secs = 0;
  bool operator==(const AttestationEvidenceStale&) const = default;
};
struct PeerNotFound {
  std::string key_id;
  bool operator==(const PeerNotFound&) const = default;
};
struct HardRemoveWithActiveAttestations {
  std::string key_id;
  std::uint64_t attestation_count = 0;
  bool operator==(const HardRemoveWithActiveAttestations&) const = default;
};
struct TrustBelowThreshold {
  std::string key_id;
  // Both are compared as doubles by the defaulted equality, so an error with a NaN score is not
  // equal even to its own copy.
  double score = 0;
  double threshold = 0;
  bool operator==(const TrustBelowThreshold&) const = default;
};
struct CohortScopeRejected {
  std::string cohort_scope;
  bool operator==(const CohortScopeRejected&) const = default;
};
struct RegionRejected {
  std::string observed_region;
  bool operator==(const RegionRejected&) const = default;
};
struct RevocationRollback {
  std::string revoked_key_sha256_ed25519_raw;
  // The existing value comes first and the submitted one second, the reverse of
  // PartnerRecordRollback. Both have one type, so a positional swap compiles; check the order when
  // filling either.
  base::Instant existing_signed_timestamp;
  base::Instant submitted_signed_timestamp;
  bool operator==(const RevocationRollback&) const = default;
};
struct RevocationScrubSkew {
  std::string revoked_key_sha256_ed25519_raw;
  base::Instant submitted_signed_timestamp;
  // Both counts are signed, so their difference can be taken without unsigned wrap. The submitted
  // instant is kept whole beside them.
  std::int64_t ahead_seconds = 0;
  std::int64_t tolerance_seconds = 0;
  bool operator==(const RevocationScrubSkew&) const = default;
};
struct DeviceClassRejected {
  std::string device_class;
  bool operator==(const DeviceClassRejected&) const = default;
};
struct ConsensusProtocolMalformed {
  std::string consensus_protocol;
  bool operator==(const ConsensusProtocolMalformed&) const = default;
};
struct WriteScopeRefused {
  // The outer kind says just that the gate refused. Which rule did so is in `refusal.kind`, and a
  // refused scope word, if there is one, in `refusal.cohort_scope`.
  WriteScopeRefusal refusal;
  bool operator==(const WriteScopeRefused&) const = default;
};
struct ClockSkewViolation {
  // Both times are texts here, not instants as in RevocationScrubSkew, so they have to be parsed
  // before they can be compared as times.
  std::string asserted_at;
  std::string now;
  bool operator==(const ClockSkewViolation&) const = default;
};
struct PaymentProcessorIdentifier {
  // Holds the fixed prefix that matched, not the input it was found in, so the identifier itself
  // is not part of the payload.
  std::string matched_prefix;  // rule word
  bool operator==(const PaymentProcessorIdentifier&) const = default;
};
// Has a single text but no factory of its own, so it is built through the constructor that takes a
// Payload; SetSemanticsUnsorted is the same.
struct OperationalAuthority {
  std::string text;
  bool operator==(const OperationalAuthority&) const = default;
};
struct OperationalEnvelopeUnbound {
  std::string plane;  // rule word
  std::string attestation_id;
  std::string field;  // rule word
  std::string detail;
  bool operator==(const OperationalEnvelopeUnbound&) const = default;
};
struct PartnerRecordRollback {
  std::string license_id;
  // Plain unsigned numbers rather than instants, with the submitted one first.
  std::uint64_t submitted = 0;
  std::uint64_t existing = 0;
  bool operator==(const PartnerRecordRollback&) const = default;
};
struct SetSemanticsUnsorted {
  std::string text;
  bool operator==(const SetSemanticsUnsorted&) const = default;
};
struct WithdrawsNotAdmitted {
  std::string issuer;
  std::string target_attestation_id;
  // Separates two causes under one kind: set when the refusal comes from the cap on delegation
  // depth, false otherwise. Callers that treat the two differently must read the flag, since
  // kind() is the same.
  bool beyond_delegation_depth_cap = false;
  bool operator==(const WithdrawsNotAdmitted&) const = default;
};
struct DelegatedScopeUnauthorized {
  std::string signer;
  std::string on_behalf_of;
  std::string scope;
  bool operator==(const DelegatedScopeUnauthorized&) const = default;
};
struct NodeAgencyForbidden {
  std::string attested_key_id;
  std::vector<std::string> offending_scopes;
  bool operator==(const NodeAgencyForbidden&) const = default;
};
struct NodeAlreadyOwned {
  std::string node_key_id;
  // The incumbent comes before the attempted owner; both are strings, so a swap compiles and
  // reverses the meaning of the refusal.
  std::string incumbent_owner;
  std::string attempted_owner;
  bool operator==(const NodeAlreadyOwned&) const = default;
};
struct AmbiguousNodeOwner {
  std::string node_key_id;
  // A list, where NodeAlreadyOwned has one incumbent: here there is no single owner to name.
  std::vector<std::string> owners;
  bool operator==(const AmbiguousNodeOwner&) const = default;
};
struct OwnershipReclaimRefused {
  std::string node_key_id;
  std::string owner_binding_id;
  // The enumerated cause to branch on; `detail` adds free text for the reader.
  ReclaimRefusalReason reason = ReclaimRefusalReason::NoDeploymentPolicy;
  std::string detail;
  bool operator==(const OwnershipReclaimRefused&) const = default;
};
struct CanonicalRoleNotAccordConferred {
  std::string key_id;
  std::string scrub_key_id;
  std::string reason;
  bool operator==(const CanonicalRoleNotAccordConferred&) const = default;
};
struct InfraAttestRoleNotAccordConferred {
  std::string key_id;
  std::string scrub_key_id;
  std::string reason;
  bool operator==(const InfraAttestRoleNotAccordConferred&) const = default;
};
struct InfraAttestRoleWithdrawn {
  std::string key_id;
  // None is distinct from an empty string: it means that no successor is named. The other two
  // withdrawn-role variants use the same form.
  std::optional<std::string> superseded_by;
  bool operator==(const InfraAttestRoleWithdrawn&) const = default;
};
struct CanonicalRoleWithdrawn {
  std::string key_id;
  std::optional<std::string> superseded_by;
  bool operator==(const CanonicalRoleWithdrawn&) const = default;
};
// Names its role in a field, while the canonical and infra-attest roles have variants of their
// own. Code that handles every role that was not conferred must therefore cover three kinds, and
// the same goes for the three withdrawn variants.
struct RoleNotAccordConferred {
  std::string role;
  std::string key_id;
  std::string scrub_key_id;
  std::string reason;
  bool operator==(const RoleNotAccordConferred&) const = default;
};
struct RoleWithdrawn {
  std::string role;
  std::string key_id;
  std::optional<std::string> superseded_by;
  bool operator==(const RoleWithdrawn&) const = default;
};
struct CanonicalWithdrawalAuthorityInvalid {
  std::string key_id;
  std::string reason;
  bool operator==(const CanonicalWithdrawalAuthorityInvalid&) const = default;
};
struct AccordEvidenceUnverified {
  std::string proposal_digest;
  std::string reason;
  bool operator==(const AccordEvidenceUnverified&) const = default;
};
struct AccordEvidenceCarrierMalformed {
  std::string proposal_digest;
  // The two counts are kept side by side so that a mismatch between participations and seats can
  // be read from the error itself.
  std::uint64_t participations = 0;
  std::uint64_t roster_seats = 0;
  std::string reason;
  bool operator==(const AccordEvidenceCarrierMalformed&) const = default;
};
struct FederationTierUnverified {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string reason;
  bool operator==(const FederationTierUnverified&) const = default;
};
struct UnstewardedCommunityMember {
  std::string community_key_id;
  std::string member_key_id;
  std::string member_role;  // rule word
  bool operator==(const UnstewardedCommunityMember&) const = default;
};
struct LineageVersionDisagreesWithFold {
  std::string lineage_key_id;
  std::vector<std::string> keys;
  bool operator==(const LineageVersionDisagreesWithFold&) const = default;
};
struct CommunityConsensusProtocolViolation {
  std::string community_key_id;
  std::string rule;  // rule word
  std::string detail;
  bool operator==(const CommunityConsensusProtocolViolation&) const = default;
};
struct NodeIdentityNotExclusive {
  std::string key_id;
  std::string identity_type;
  bool operator==(const NodeIdentityNotExclusive&) const = default;
};
struct NodeIdentityImmutable {
  std::string key_id;
  // What is on record, followed by what the new submission offered in its place.
  std::string stored;
  std::string offered;
  bool operator==(const NodeIdentityImmutable&) const = default;
};
struct UserTargetStewardBindingForbidden {
  std::string target_key_id;
  std::string reason;  // rule word
  bool operator==(const UserTargetStewardBindingForbidden&) const = default;
};
struct CommunityHasNoModerator {
  std::string community_key_id;
  bool operator==(const CommunityHasNoModerator&) const = default;
};
struct CohortStandingRefused {
  std::string cohort_scope;
  std::string producer_key_id;
  std::string foreign_key_id;
  // An enumeration despite its name: most other members called `reason` are strings.
  StandingBasis reason = StandingBasis::AttestedParty;
  bool operator==(const CohortStandingRefused&) const = default;
};
struct NoActorSignature {
  std::string attestation_id;
  std::string attesting_key_id;
  bool operator==(const NoActorSignature&) const = default;
};
// Adds the scrub key to the fields of NoActorSignature: there is a signature key to name here, and
// it is to be read against `attesting_key_id`.
struct CustodyIsNotTheActor {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string scrub_key_id;
  bool operator==(const CustodyIsNotTheActor&) const = default;
};
struct PromotionMovedThePreimage {
  std::string attestation_id;
  // The hash on record, then the one offered. Equal hashes would mean that the preimage had not
  // moved.
  std::string stored_hash;
  std::string offered_hash;
  bool operator==(const PromotionMovedThePreimage&) const = default;
};
struct ContextualIntegrityMismatch {
  std::string attestation_id;
  std::string axis;  // rule word
  // What was stated on this axis, next to the row's own value in `row`.
  std::string stated;
  std::string row;
  bool operator==(const ContextualIntegrityMismatch&) const = default;
};
struct AudienceNotWider {
  std::string prior_attestation_id;
  // The audience already in force, then the one asked for, which failed to be wider.
  std::string prior;
  std::string requested;
  bool operator==(const AudienceNotWider&) const = default;
};
struct WideningReAuthors {
  std::string prior_attestation_id;
  std::string member;
  bool operator==(const WideningReAuthors&) const = default;
};
struct WideningMalformed {
  std::string prior_attestation_id;
  std::string reason;
  bool operator==(const WideningMalformed&) const = default;
};
struct KeyGrantRefused {
  std::string reason;  // rule word
  std::string detail;
  bool operator==(const KeyGrantRefused&) const = default;
};
struct WitnessAdmit {
  // One kind covers every witness refusal, yet kind_token() varies with the kind held in here, so
  // counting by kind() and by token gives different groupings.
  WitnessAdmitError error;
  bool operator==(const WitnessAdmit&) const = default;
};
struct Backend {
  std::string text;
  bool operator==(const Backend&) const = default;
};
// A directory operation that this implementor does not carry; `method` is the operation's name.
struct Unsupported {
  // The unsupported() factory accepts any string, so keeping this a fixed operation name is up to
  // its callers.
  std::string method;  // rule word
  bool operator==(const Unsupported&) const = default;
};
struct NodeIdentityUnset {
  std::string method;  // rule word
  std::string needed_for;  // rule word
  bool operator==(const NodeIdentityUnset&) const = default;
};
// END generated variants
}  // namespace federation_error

// Catch it by reference: catching the base class by value slices off the payload and the detail
// text. The interface has no setters, so an error is complete once it is constructed.
class FederationError : public base::Error {
 public:
  // The variants in declaration order; Kind and Payload list them in the same order.
  // BEGIN generated kinds: tools/gen_federation_error.py from records/src/federation_error.tsv
  enum class Kind : std::uint8_t {
    // Values run from 0 without gaps, which is what lets kind() cast the variant index:
    // RateLimited is third in both lists, so index 2 becomes value 2. A change to one list alone
    // can still compile, but every later kind would be misnamed.
    InvalidArgument,
    SignatureInvalid,
    RateLimited,
    ConsentGateRefused,
    ConsentScopeTokenInvalid,
    MediaSourceInvalid,
    Conflict,
    AdminActionUnattributed,
    RevocationBoundInvalid,
    RevocationEnvelopeUnbound,
    RevocationSubjectRefused,
    EnvelopeTooLarge,
    TraceDimensionInvalid,
    TrustRootHeadStale,
    TrustRootHeadUnnamed,
    CharterInvalid,
    GenesisBundleInvalid,
    NoConstitutionalRootYet,
    ConstitutionalFamilyReserved,
    GenesisAttestationReserved,
    AccordDimensionRequiresAccordHolder,
    AccordRootUnnamed,
    AccordRootDisagrees,
    LocationAuthorityUnauthorized,
    RosterAuthorityUnauthorized,
    GroupDissolved,
    MembershipAcceptanceRefused,
    DeviceRekeyRefused,
    MembershipListingRefused,
    DimensionRejected,
    DeprecatedAttestationLadderForm,
    ReservedPrefixEmitterMismatch,
    NamespaceFamilyUnregistered,
    NamespacePrivateUseNotFederatable,
    AttestationTypeUnregistered,
    CarrierRowMalformed,
    CapacitySelfEmissionRejected,
    AgeAssuranceSelfEmissionRejected,
    EnvelopeSchemaViolation,
    AccordHolderRequiresAttestationEvidence,
    HardwareTypeNotAccepted,
    AttestationEvidenceIncomplete,
    AttestationEvidenceStale,
    PeerNotFound,
    HardRemoveWithActiveAttestations,
    TrustBelowThreshold,
    CohortScopeRejected,
    RegionRejected,
    RevocationRollback,
    RevocationScrubSkew,
    DeviceClassRejected,
    ConsensusProtocolMalformed,
    WriteScopeRefused,
    ClockSkewViolation,
    PaymentProcessorIdentifier,
    OperationalAuthority,
    OperationalEnvelopeUnbound,
    PartnerRecordRollback,
    SetSemanticsUnsorted,
    WithdrawsNotAdmitted,
    DelegatedScopeUnauthorized,
    NodeAgencyForbidden,
    NodeAlreadyOwned,
    AmbiguousNodeOwner,
    OwnershipReclaimRefused,
    CanonicalRoleNotAccordConferred,
    InfraAttestRoleNotAccordConferred,
    InfraAttestRoleWithdrawn,
    CanonicalRoleWithdrawn,
    RoleNotAccordConferred,
    RoleWithdrawn,
    CanonicalWithdrawalAuthorityInvalid,
    AccordEvidenceUnverified,
    AccordEvidenceCarrierMalformed,
    FederationTierUnverified,
    UnstewardedCommunityMember,
    LineageVersionDisagreesWithFold,
    CommunityConsensusProtocolViolation,
    NodeIdentityNotExclusive,
    NodeIdentityImmutable,
    UserTargetStewardBindingForbidden,
    CommunityHasNoModerator,
    CohortStandingRefused,
    NoActorSignature,
    CustodyIsNotTheActor,
    PromotionMovedThePreimage,
    ContextualIntegrityMismatch,
    AudienceNotWider,
    WideningReAuthors,
    WideningMalformed,
    KeyGrantRefused,
    WitnessAdmit,
    Backend,
    Unsupported,
    // The last of the 95 kinds has the value 94, well inside the 255 that the one-byte underlying
    // type can hold.
    NodeIdentityUnset,
  };

  using Payload = std::variant<
      federation_error::InvalidArgument, federation_error::SignatureInvalid,
      federation_error::RateLimited, federation_error::ConsentGateRefused,
      federation_error::ConsentScopeTokenInvalid, federation_error::MediaSourceInvalid,
      federation_error::Conflict, federation_error::AdminActionUnattributed,
      federation_error::RevocationBoundInvalid, federation_error::RevocationEnvelopeUnbound,
      federation_error::RevocationSubjectRefused, federation_error::EnvelopeTooLarge,
      federation_error::TraceDimensionInvalid, federation_error::TrustRootHeadStale,
      federation_error::TrustRootHeadUnnamed, federation_error::CharterInvalid,
      federation_error::GenesisBundleInvalid, federation_error::NoConstitutionalRootYet,
      federation_error::ConstitutionalFamilyReserved, federation_error::GenesisAttestationReserved,
      federation_error::AccordDimensionRequiresAccordHolder, federation_error::AccordRootUnnamed,
      federation_error::AccordRootDisagrees, federation_error::LocationAuthorityUnauthorized,
      federation_error::RosterAuthorityUnauthorized, federation_error::GroupDissolved,
      federation_error::MembershipAcceptanceRefused, federation_error::DeviceRekeyRefused,
      federation_error::MembershipListingRefused, federation_error::DimensionRejected,
      federation_error::DeprecatedAttestationLadderForm,
      federation_error::ReservedPrefixEmitterMismatch,
      federation_error::NamespaceFamilyUnregistered,
      federation_error::NamespacePrivateUseNotFederatable,
      federation_error::AttestationTypeUnregistered, federation_error::CarrierRowMalformed,
      federation_error::CapacitySelfEmissionRejected,
      federation_error::AgeAssuranceSelfEmissionRejected, federation_error::EnvelopeSchemaViolation,
      federation_error::AccordHolderRequiresAttestationEvidence,
      federation_error::HardwareTypeNotAccepted, federation_error::AttestationEvidenceIncomplete,
      federation_error::AttestationEvidenceStale, federation_error::PeerNotFound,
      federation_error::HardRemoveWithActiveAttestations, federation_error::TrustBelowThreshold,
      federation_error::CohortScopeRejected, federation_error::RegionRejected,
      federation_error::RevocationRollback, federation_error::RevocationScrubSkew,
      federation_error::DeviceClassRejected, federation_error::ConsensusProtocolMalformed,
      federation_error::WriteScopeRefused, federation_error::ClockSkewViolation,
      federation_error::PaymentProcessorIdentifier, federation_error::OperationalAuthority,
      federation_error::OperationalEnvelopeUnbound, federation_error::PartnerRecordRollback,
      federation_error::SetSemanticsUnsorted, federation_error::WithdrawsNotAdmitted,
      federation_error::DelegatedScopeUnauthorized, federation_error::NodeAgencyForbidden,
      federation_error::NodeAlreadyOwned, federation_error::AmbiguousNodeOwner,
      federation_error::OwnershipReclaimRefused, federation_error::CanonicalRoleNotAccordConferred,
      federation_error::InfraAttestRoleNotAccordConferred,
      federation_error::InfraAttestRoleWithdrawn, federation_error::CanonicalRoleWithdrawn,
      federation_error::RoleNotAccordConferred, federation_error::RoleWithdrawn,
      federation_error::CanonicalWithdrawalAuthorityInvalid,
      federation_error::AccordEvidenceUnverified, federation_error::AccordEvidenceCarrierMalformed,
      federation_error::FederationTierUnverified, federation_error::UnstewardedCommunityMember,
      federation_error::LineageVersionDisagreesWithFold,
      federation_error::CommunityConsensusProtocolViolation,
      federation_error::NodeIdentityNotExclusive, federation_error::NodeIdentityImmutable,
      federation_error::UserTargetStewardBindingForbidden,
      federation_error::CommunityHasNoModerator, federation_error::CohortStandingRefused,
      federation_error::NoActorSignature, federation_error::CustodyIsNotTheActor,
      federation_error::PromotionMovedThePreimage, federation_error::ContextualIntegrityMismatch,
      federation_error::AudienceNotWider, federation_error::WideningReAuthors,
      federation_error::WideningMalformed, federation_error::KeyGrantRefused,
      federation_error::WitnessAdmit, federation_error::Backend, federation_error::Unsupported,
      federation_error::NodeIdentityUnset>;
  // END generated kinds

  explicit FederationError(Payload payload);

  // The variants raised most often, by their one text.
  // "invalid argument: {message}"
  static FederationError invalid_argument(std::string message);
  // "scrub-signature verification failed: {message}"
  static FederationError signature_invalid(std::string message);
  // "conflicts with existing row: {message}"
  static FederationError conflict(std::string message);
  // "backend: {message}"
  static FederationError backend(std::string message);
  // "directory ops proxy: method {method} has no DirectoryOp — ..."
  static FederationError unsupported(std::string method);

  // Nothing is stored for the kind; it is read from the active alternative, so the two cannot
  // drift apart while both lists have the same order.
  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  // The stable token of the variant ("federation_backend", ...); WitnessAdmit answers the token
  // of the witness refusal it carries.
  std::string_view kind_token() const noexcept;
  // Refers into this error, so it must not outlive it. It suits std::visit when a caller wants to
  // handle many variants in one place.
  const Payload& payload() const noexcept { return payload_; }
  // The variant's fields, or null when the error is another variant.
  template <typename Variant>
  const Variant* get() const noexcept {
    // The pointer leads into this error and dies with it. `Variant` must be one of the Payload
    // structs or the call does not compile; for a consent refusal that is
    // federation_error::ConsentGateRefused, not the record of the same name.
    return std::get_if<Variant>(&payload_);
  }
  // The one text of InvalidArgument, SignatureInvalid, Conflict, OperationalAuthority,
  // SetSemanticsUnsorted and Backend (the display text without its prefix); for every other
  // variant the whole display text.
  const std::string& detail() const noexcept { return detail_; }
  // The debug form: the variant name, then its unnamed fields in parentheses or its named
  // fields in braces; `alternate` spreads the fields one per line.
  std::string debug(bool alternate = false) const;

 private:
  // Declared before `detail_` and thus constructed before it, whatever order an initialiser list
  // uses. With the two swapped, an initialiser of `detail_` that reads `payload_` would read an
  // object not yet constructed.
  Payload payload_;
  // Kept as a member so that detail() can return a reference and stay noexcept, with no text to
  // build on each call.
  std::string detail_;
};

// The variant name of each kind ("InvalidArgument", ...).
std::string_view kind_name(FederationError::Kind kind) noexcept;

}  // namespace fenra::records
