#include "fenra/records/federation_error.hpp"

#include <array>
#include <charconv>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "fenra/base/text.hpp"

namespace fenra::records {

namespace fe = federation_error;

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// ---- names of the enumerations ----

// Each variant's name and kind token, in variant order. WitnessAdmit answers the token of the
// refusal it carries instead of its entry here.
struct KindInfo {
  std::string_view name;
  std::string_view token;
};
constexpr std::array<KindInfo, 95> kKinds = {{
    {"InvalidArgument", "federation_invalid_argument"},
    {"SignatureInvalid", "federation_signature_invalid"},
    {"RateLimited", "federation_rate_limited"},
    {"ConsentGateRefused", "federation_consent_gate_refused"},
    {"ConsentScopeTokenInvalid", "federation_consent_scope_token_invalid"},
    {"MediaSourceInvalid", "federation_media_source_invalid"},
    {"Conflict", "federation_conflict"},
    {"AdminActionUnattributed", "federation_admin_action_unattributed"},
    {"RevocationBoundInvalid", "federation_revocation_bound_invalid"},
    {"RevocationEnvelopeUnbound", "federation_revocation_envelope_unbound"},
    {"RevocationSubjectRefused", "federation_revocation_subject_refused"},
    {"EnvelopeTooLarge", "federation_envelope_too_large"},
    {"TraceDimensionInvalid", "federation_trace_dimension_invalid"},
    {"TrustRootHeadStale", "trust_root_head_stale"},
    {"TrustRootHeadUnnamed", "trust_root_head_unnamed"},
    {"CharterInvalid", "federation_charter_invalid"},
    {"GenesisBundleInvalid", "federation_genesis_bundle_invalid"},
    {"NoConstitutionalRootYet", "federation_no_constitutional_root_yet"},
    {"ConstitutionalFamilyReserved", "federation_constitutional_family_reserved"},
    {"GenesisAttestationReserved", "federation_genesis_attestation_reserved"},
    {"AccordDimensionRequiresAccordHolder", "federation_accord_dimension_requires_accord_holder"},
    {"AccordRootUnnamed", "federation_accord_root_unnamed"},
    {"AccordRootDisagrees", "federation_accord_root_disagrees"},
    {"LocationAuthorityUnauthorized", "federation_location_authority_unauthorized"},
    {"RosterAuthorityUnauthorized", "federation_roster_authority_unauthorized"},
    {"GroupDissolved", "federation_group_dissolved"},
    {"MembershipAcceptanceRefused", "federation_membership_acceptance_refused"},
    {"DeviceRekeyRefused", "federation_device_rekey_refused"},
    {"MembershipListingRefused", "federation_membership_listing_refused"},
    {"DimensionRejected", "federation_dimension_rejected"},
    {"DeprecatedAttestationLadderForm", "federation_deprecated_attestation_ladder_form"},
    {"ReservedPrefixEmitterMismatch", "federation_reserved_prefix_emitter_mismatch"},
    {"NamespaceFamilyUnregistered", "federation_namespace_family_unregistered"},
    {"NamespacePrivateUseNotFederatable", "federation_namespace_private_use_not_federatable"},
    {"AttestationTypeUnregistered", "federation_attestation_type_unregistered"},
    {"CarrierRowMalformed", "federation_carrier_row_malformed"},
    {"CapacitySelfEmissionRejected", "federation_capacity_self_emission_rejected"},
    {"AgeAssuranceSelfEmissionRejected", "federation_age_assurance_self_emission_rejected"},
    {"EnvelopeSchemaViolation", "federation_envelope_schema_violation"},
    {"AccordHolderRequiresAttestationEvidence",
     "federation_accord_holder_requires_attestation_evidence"},
    {"HardwareTypeNotAccepted", "federation_hardware_type_not_accepted"},
    {"AttestationEvidenceIncomplete", "federation_attestation_evidence_incomplete"},
    {"AttestationEvidenceStale", "federation_attestation_evidence_stale"},
    {"PeerNotFound", "federation_peer_not_found"},
    {"HardRemoveWithActiveAttestations", "federation_hard_remove_with_active_attestations"},
    {"TrustBelowThreshold", "federation_trust_below_threshold"},
    {"CohortScopeRejected", "federation_cohort_scope_rejected"},
    {"RegionRejected", "federation_region_rejected"},
    {"RevocationRollback", "federation_revocation_rollback"},
    {"RevocationScrubSkew", "federation_revocation_scrub_skew"},
    {"DeviceClassRejected", "federation_device_class_rejected"},
    {"ConsensusProtocolMalformed", "federation_consensus_protocol_malformed"},
    {"WriteScopeRefused", "federation_write_scope_refused"},
    {"ClockSkewViolation", "federation_clock_skew_violation"},
    {"PaymentProcessorIdentifier", "federation_payment_processor_identifier"},
    {"OperationalAuthority", "federation_operational_authority"},
    {"OperationalEnvelopeUnbound", "federation_operational_envelope_unbound"},
    {"PartnerRecordRollback", "federation_partner_record_rollback"},
    {"SetSemanticsUnsorted", "federation_set_semantics_unsorted"},
    {"WithdrawsNotAdmitted", "federation_withdraws_not_admitted"},
    {"DelegatedScopeUnauthorized", "federation_delegated_scope_unauthorized"},
    {"NodeAgencyForbidden", "federation_node_agency_forbidden"},
    {"NodeAlreadyOwned", "federation_node_already_owned"},
    {"AmbiguousNodeOwner", "federation_ambiguous_node_owner"},
    {"OwnershipReclaimRefused", "federation_ownership_reclaim_refused"},
    {"CanonicalRoleNotAccordConferred", "canonical_role_not_accord_conferred"},
    {"InfraAttestRoleNotAccordConferred", "infra_attest_role_not_accord_conferred"},
    {"InfraAttestRoleWithdrawn", "infra_attest_role_withdrawn"},
    {"CanonicalRoleWithdrawn", "canonical_role_withdrawn"},
    {"RoleNotAccordConferred", "role_not_accord_conferred"},
    {"RoleWithdrawn", "role_withdrawn"},
    {"CanonicalWithdrawalAuthorityInvalid", "canonical_withdrawal_authority_invalid"},
    {"AccordEvidenceUnverified", "accord_evidence_unverified"},
    {"AccordEvidenceCarrierMalformed", "accord_evidence_carrier_malformed"},
    {"FederationTierUnverified", "federation_federation_tier_unverified"},
    {"UnstewardedCommunityMember", "federation_unstewarded_community_member"},
    {"LineageVersionDisagreesWithFold", "federation_lineage_version_disagrees_with_roster_fold"},
    {"CommunityConsensusProtocolViolation", "federation_community_consensus_protocol_violation"},
    {"NodeIdentityNotExclusive", "federation_node_identity_not_exclusive"},
    {"NodeIdentityImmutable", "federation_node_identity_immutable"},
    {"UserTargetStewardBindingForbidden", "federation_user_target_steward_binding_forbidden"},
    {"CommunityHasNoModerator", "federation_community_no_moderator"},
    {"CohortStandingRefused", "federation_cohort_standing_refused"},
    {"NoActorSignature", "federation_no_actor_signature"},
    {"CustodyIsNotTheActor", "federation_custody_is_not_the_actor"},
    {"PromotionMovedThePreimage", "federation_promotion_moved_the_preimage"},
    {"ContextualIntegrityMismatch", "federation_contextual_integrity_mismatch"},
    {"AudienceNotWider", "federation_audience_not_wider"},
    {"WideningReAuthors", "federation_widening_re_authors"},
    {"WideningMalformed", "federation_widening_malformed"},
    {"KeyGrantRefused", "federation_key_grant_refused"},
    {"WitnessAdmit", "witness_admit"},
    {"Backend", "federation_backend"},
    {"Unsupported", "federation_ops_proxy_unsupported"},
    {"NodeIdentityUnset", "federation_node_identity_unset"},
}};

static_assert(std::variant_size_v<FederationError::Payload> == kKinds.size());

constexpr std::array<std::string_view, 8> kWitnessTokens = {
    "witness_admit_hybrid_required",     "witness_admit_hybrid_verify",
    "witness_admit_namespace_invalid",   "witness_admit_root_mismatch",
    "witness_admit_malformed_key",       "witness_admit_malformed_signature",
    "witness_admit_unsupported_version", "witness_admit_malformed_root",
};
constexpr std::array<std::string_view, 8> kWitnessNames = {
    "HybridRequired", "HybridVerify",       "NamespaceInvalid",   "RootMismatch",
    "MalformedKey",   "MalformedSignature", "UnsupportedVersion", "MalformedRoot",
};

// Each reason's variant name (debug form) and closed name (display form).
struct Names {
  std::string_view debug;
  std::string_view display;
};

constexpr std::array<Names, 20> kRateLimitReasons = {{
    {"PeerBurst", "peer_burst"},
    {"PeerSustained", "peer_sustained"},
    {"UntrackedTailBurst", "untracked_tail_burst"},
    {"UntrackedTailSustained", "untracked_tail_sustained"},
    {"NodeBurst", "node_burst"},
    {"NodeSustained", "node_sustained"},
    {"ReservedBurst", "reserved_burst"},
    {"ReservedSustained", "reserved_sustained"},
    {"CohortSyncBurst", "cohort_sync_burst"},
    {"CohortSyncSustained", "cohort_sync_sustained"},
    {"PeerBytesBurst", "peer_bytes_burst"},
    {"PeerBytesSustained", "peer_bytes_sustained"},
    {"UntrackedTailBytesBurst", "untracked_tail_bytes_burst"},
    {"UntrackedTailBytesSustained", "untracked_tail_bytes_sustained"},
    {"NodeBytesBurst", "node_bytes_burst"},
    {"NodeBytesSustained", "node_bytes_sustained"},
    {"ReservedBytesBurst", "reserved_bytes_burst"},
    {"ReservedBytesSustained", "reserved_bytes_sustained"},
    {"CohortSyncBytesBurst", "cohort_sync_bytes_burst"},
    {"CohortSyncBytesSustained", "cohort_sync_bytes_sustained"},
}};

constexpr std::array<Names, 5> kAdminReasons = {{
    {"DetailNotAnObject", "detail_not_an_object"},
    {"DelegationIdAbsent", "delegation_id_absent"},
    {"DelegationIdMalformed", "delegation_id_malformed"},
    {"ReasonAbsent", "reason_absent"},
    {"ReasonMalformed", "reason_malformed"},
}};

constexpr std::array<Names, 6> kBoundReasons = {{
    {"EnvelopeBoundAbsent", "envelope_bound_absent"},
    {"TypedBoundAbsent", "typed_bound_absent"},
    {"TypedBoundDiverges", "typed_bound_diverges"},
    {"BoundNotRfc3339", "bound_not_rfc3339"},
    {"BoundAfterEffective", "bound_after_effective"},
    {"BoundSubMicrosecond", "bound_sub_microsecond"},
}};

constexpr std::array<Names, 5> kLegs = {{
    {"Anchor", "anchor"},
    {"Family", "family"},
    {"Canonical", "canonical"},
    {"Delegation", "delegation"},
    {"Community", "community"},
}};

// The reclaim reasons with the ceremony step at which each refuses.
struct ReclaimNames {
  std::string_view debug;
  std::string_view display;
  int step;
};
constexpr std::array<ReclaimNames, 16> kReclaimReasons = {{
    {"NoDeploymentPolicy", "no_deployment_policy", 0},
    {"AccordRosterIsNotWaAuthority", "accord_roster_is_not_wa_authority", 0},
    {"AbandonmentWindowBelowFloor", "abandonment_window_below_floor", 0},
    {"WaBodyUnknown", "wa_body_unknown", 0},
    {"WaRosterEmpty", "wa_roster_empty", 0},
    {"PetitionMissing", "petition_missing", 1},
    {"PetitionUnresolvable", "petition_unresolvable", 1},
    {"WaAdjudicationRefMissing", "wa_adjudication_ref_missing", 2},
    {"WaAdjudicationRefUnresolvable", "wa_adjudication_ref_unresolvable", 2},
    {"NotAWaFinding", "not_a_wa_finding", 2},
    {"FindingNotAgainstThisBinding", "finding_not_against_this_binding", 2},
    {"WaQuorumShort", "wa_quorum_short", 2},
    {"IssuerLacksRecoveryStanding", "issuer_lacks_recovery_standing", 3},
    {"SingleActTransferAttempted", "single_act_transfer_attempted", 3},
    {"NotAbandoned", "not_abandoned", 3},
    {"FreshBindingNotCosignedByNode", "fresh_binding_not_cosigned_by_node", 4},
}};

// The standing bases, with the member of the row that names the foreign party.
struct StandingNames {
  std::string_view debug;
  std::string_view display;
  std::string_view member;
};
constexpr std::array<StandingNames, 2> kStandingBases = {{
    {"AttestedParty", "attested_party", "attested_key_id"},
    {"NamedSubject", "named_subject", "subject_key_ids"},
}};

constexpr std::array<std::string_view, 4> kStances = {"Granted", "Revoked", "Expired",
                                                      "Unspecified"};

constexpr std::array<std::string_view, 8> kWriteScopeNames = {
    "WrongIdentity",
    "NoFamilyMembership",
    "NoCommunityMembership",
    "BoundaryAuthFailed",
    "UnauthenticatedSuppressedCohort",
    "InvalidCohortScope",
    "MembershipUnresolved",
    "MinorOwnerBindingAtFederation",
};
constexpr std::array<std::string_view, 8> kWriteScopeTexts = {
    "caller identity does not match emitter identity for self-scoped row",
    "caller's identity is not a member of any family containing the emitter's identity",
    "caller's identity is not a member of any community containing the emitter's identity",
    "occurrence_key_id could not be resolved to an admission",
    "unauthenticated caller cannot read structurally-invisible cohort scopes",
    "cohort_scope label is not in the closed MRG vocabulary: {}",
    "the claimed cohort's roster is not held here yet; membership is unresolved (retryable)",
    "a minor's owner-binding cannot be announced: cohort_scope federation is refused "
    "(VR 5.4.6 / VR 3.4.13 Q5); hold it at self",
};

template <class E, std::size_t N, class T>
const T& by_enum(const std::array<T, N>& table, E value) {
  return table[static_cast<std::size_t>(value)];
}

// ---- value renderings ----

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// "YYYY-MM-DD HH:MM:SS[.fff] UTC", the fraction as long as the instant needs.
std::string display_instant(const base::Instant& at) {
  std::string text = base::format_rfc3339(at);
  const auto t = text.find('T');
  if (t != std::string::npos) text[t] = ' ';
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += " UTC";
  }
  return text;
}

// The shortest decimal that reads back as the same number, never with an exponent.
std::string display_double(double value) {
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(items[i]);
  }
  out += "]";
  return out;
}

std::string optional_quoted(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted(*text) + ")" : "None";
}

// Fills each "{}" of `pattern` with the next value, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

std::string dec(std::uint64_t v) { return std::to_string(v); }
std::string dec(std::int64_t v) { return std::to_string(v); }

std::string consent_gate_text(const ConsentGateRefused& r) {
  // The capacity rule is the only consent family; its scope word is "analyze".
  const std::string_view rule = "capacity";
  const std::string_view scope = "analyze";
  return fill(
      "no live consent covers this {} emission ({} rule): subject {} has not granted attester "
      "{} the \"{}\" scope (resolved stance: {}) — a party MUST NOT emit a score that judges a "
      "subject unless a live consent:scope:{} from that subject covers the attester "
      "(FenraConstitution#46, ratified at VR 3.4.5). The subject authorizes it with a "
      "`consent:state:granted:v1` row whose attested_key_id is the attester and whose envelope "
      "names scope \"{}\".",
      {r.dimension, rule, r.subject_key_id, r.attester_key_id, scope, by_enum(kStances, r.stance),
       scope, scope});
}

std::string write_scope_text(const WriteScopeRefusal& r) {
  return fill(by_enum(kWriteScopeTexts, r.kind), {r.cohort_scope});
}

std::string witness_text(const WitnessAdmitError& e) {
  using K = WitnessAdmitError::Kind;
  switch (e.kind) {
    case K::HybridRequired:
      return "wholeness witness classical-only / ML-DSA-65 half missing (PQC-mandatory) — §19.0 "
             "hard cut";
    case K::HybridVerify:
      return "wholeness witness hybrid verify failed: " + e.detail;
    case K::NamespaceInvalid:
      return "wholeness witness namespace invalid (empty or names self/anonymous) — WW-2";
    case K::RootMismatch:
      return "wholeness witness root mismatch (signed root != recompute over disclosed leaves)";
    case K::MalformedKey:
      return "wholeness witness malformed producer key: " + e.detail;
    case K::MalformedSignature:
      return "wholeness witness malformed signature: " + e.detail;
    case K::UnsupportedVersion:
      return fill("unsupported wholeness witness_version {} (this build supports {})",
                  {dec(std::uint64_t{e.got}), dec(std::uint64_t{e.supported})});
    case K::MalformedRoot:
      return "wholeness witness malformed merkle_root (not 64 hex chars)";
  }
  return {};
}

// ---- display messages, one per variant ----

std::string display_message(const FederationError::Payload& payload) {
  return std::visit(
      Overloaded{
          [](const fe::InvalidArgument& v) { return "invalid argument: " + v.text; },
          [](const fe::SignatureInvalid& v) {
            return "scrub-signature verification failed: " + v.text;
          },
          [](const fe::RateLimited& v) {
            return fill("rate limited ({}): retry after {}s",
                        {by_enum(kRateLimitReasons, v.reason).display, dec(v.retry_after_seconds)});
          },
          [](const fe::ConsentGateRefused& v) { return consent_gate_text(v.refusal); },
          [](const fe::ConsentScopeTokenInvalid& v) {
            return fill("consent scope token `{}` refused: {}", {v.token, v.reason});
          },
          [](const fe::MediaSourceInvalid& v) {
            return fill("media source member `{}` refused: {}", {v.member, v.reason});
          },
          [](const fe::Conflict& v) { return "conflicts with existing row: " + v.text; },
          [](const fe::AdminActionUnattributed& v) {
            return fill("admin_action hard_case refused ({}): unattributed",
                        {by_enum(kAdminReasons, v.reason).display});
          },
          [](const fe::RevocationBoundInvalid& v) {
            return fill("revocation history bound refused ({})",
                        {by_enum(kBoundReasons, v.reason).display});
          },
          [](const fe::RevocationEnvelopeUnbound& v) {
            return fill(
                "revocation {}: typed column `{}` is not bound to the signed "
                "`revocation_envelope` — {}. The scrub signature covers that envelope only, so "
                "an unbound column is authored by whoever relayed the row, not by whoever signed "
                "it — and `revoked_key_id` unbound means one signed revocation de-admits ANY key "
                "it is pasted onto (FenraPersist#659)",
                {quoted(v.revocation_id), v.field, v.detail});
          },
          [](const fe::RevocationSubjectRefused& v) {
            return fill("revocation {}: {} — {}", {quoted(v.revocation_id), v.reason, v.detail});
          },
          [](const fe::EnvelopeTooLarge& v) {
            return fill("attestation envelope too large: {} bytes > {} cap",
                        {dec(v.bytes), dec(v.cap)});
          },
          [](const fe::TraceDimensionInvalid& v) {
            return "trace:* dimension admission refused: " + v.detail;
          },
          [](const fe::TrustRootHeadStale& v) {
            return fill("trust root head stale: attaching {} refused — {}",
                        {v.root_key_id, v.detail});
          },
          [](const fe::TrustRootHeadUnnamed& v) {
            return fill("trust root head unnamed: attaching {} refused — {}",
                        {v.root_key_id, v.detail});
          },
          [](const fe::CharterInvalid& v) { return "root charter admission refused: " + v.detail; },
          [](const fe::GenesisBundleInvalid& v) { return "genesis bundle refused: " + v.detail; },
          [](const fe::NoConstitutionalRootYet& v) {
            return fill(
                "no constitutional trust root yet: {} resolves authority to the accord root, "
                "which this node does not hold ({} {} leg: {}). Run the genesis ceremony (or bake "
                "a seed) before this operation.",
                {v.operation, v.fault_kind, by_enum(kLegs, v.leg).display, v.detail});
          },
          [](const fe::ConstitutionalFamilyReserved& v) {
            return fill(
                "family_key_id {} is the constitutional accord family and is reserved: it is "
                "established by the genesis ceremony, never by a peer declaration (attesting key "
                "{})",
                {quoted(v.family_key_id), quoted(v.attesting_key_id)});
          },
          [](const fe::GenesisAttestationReserved& v) {
            return fill(
                "attestation_id {} is a baked genesis delegation row and is reserved: it is "
                "installed by the genesis ceremony, never by an ordinary write — this one's {} {} "
                "(attesting key {})",
                {quoted(v.attestation_id), v.field, v.detail, quoted(v.attesting_key_id)});
          },
          [](const fe::AccordDimensionRequiresAccordHolder& v) {
            return fill(
                "accord:* dimensions require identity_type=accord_holder (got dimension={}, "
                "attesting identity_type={})",
                {quoted(v.dimension), quoted(v.identity_type)});
          },
          [](const fe::AccordRootUnnamed& v) {
            return fill(
                "attestation {} is on the accord:* family ({}) but its signed envelope carries no "
                "`{}`: nothing on the row says WHICH accord it belongs to, so a node relaying it "
                "cannot resolve the roster that would authorize the signer, and refuses. "
                "`attested_key_id` is not a substitute — it names the scored agent, the "
                "self-attesting holder or the accord depending on dimension. Stamp `{}` (the "
                "accord's root ref) into the envelope BEFORE signing (FenraPersist#733)",
                {quoted(v.attestation_id), quoted(v.namespace_), v.key, v.key});
          },
          [](const fe::AccordRootDisagrees& v) {
            return fill(
                "attestation {} names TWO accords: its signed envelope `{}` says {}, while the {} "
                "rule reads the accord from `attested_key_id` = {}. A row asserting two roots is "
                "malformed whichever one a reader would have preferred, so it is REFUSED rather "
                "than resolved silently — re-mint with the two agreeing (FenraPersist#733)",
                {quoted(v.attestation_id), v.key, quoted(v.envelope_root), v.dimension,
                 quoted(v.attested_key_id)});
          },
          [](const fe::LocationAuthorityUnauthorized& v) {
            return fill(
                "location proof for subject {} offers authority {}, which is neither the subject "
                "itself nor a live delegates_to delegate of it ({}): location is SELF-KNOWLEDGE, "
                "so a third party's valid signature proves only that they signed it, never where "
                "the subject is. Admissible authority is exactly the subject plus its live "
                "delegates (FenraPersist#734)",
                {quoted(v.subject_key_id), quoted(v.offered_authority_key_id), v.rule});
          },
          [](const fe::RosterAuthorityUnauthorized& v) {
            return fill(
                "roster change in group {} signed by {} has no standing ({}): a valid signature "
                "proves who signed, not that the group's consensus_protocol is met "
                "(FenraPersist#908)",
                {quoted(v.group_key_id), quoted(v.offered_authority_key_id), v.rule});
          },
          [](const fe::GroupDissolved& v) {
            return fill(
                "family {} was dissolved at {} (FenraPersist#956): a dissolved group admits no "
                "further change and no row placed at it",
                {quoted(v.group_key_id), display_instant(v.dissolved_at)});
          },
          [](const fe::MembershipAcceptanceRefused& v) {
            return fill(
                "membership of {} in group {} refused ({}): nobody joins a family or community "
                "without their own signed acceptance (FenraPersist#955)",
                {quoted(v.member_key_id), quoted(v.group_key_id), v.rule});
          },
          [](const fe::DeviceRekeyRefused& v) {
            return fill(
                "re-wrap of {}'s epochs in {} to device {} refused ({}): a new device receives "
                "what its member holds only when the member's owner-binding names it, the member "
                "is active, and it has content-KEM keys (FenraPersist#916)",
                {quoted(v.member_key_id), quoted(v.community_key_id), quoted(v.occurrence_key_id),
                 v.rule});
          },
          [](const fe::MembershipListingRefused& v) {
            return fill(
                "membership listing in {} signed by {} refused ({}): only the member may list "
                "their own membership, and only as `public` (FenraPersist#912)",
                {quoted(v.community_key_id), quoted(v.offered_authority_key_id), v.rule});
          },
          [](const fe::DimensionRejected& v) {
            return fill("dimension rejected by admission policy: {} (dimension={})",
                        {v.reason, quoted(v.dimension)});
          },
          [](const fe::DeprecatedAttestationLadderForm& v) {
            return fill(
                "removed attestation-ladder wire shape {}: the MRG 0.1 form "
                "`attestation:l<N>:<mechanism>` was deprecated by MRG 0.2 §13.1 and REMOVED at "
                "persist v37.0.0 — the dual-accept transition window is closed. Emit the "
                "canonical mechanism form `attestation:<mechanism>` instead; admissible set: {}",
                {quoted(v.dimension), quoted_list(v.canonical)});
          },
          [](const fe::ReservedPrefixEmitterMismatch& v) {
            return fill(
                "reserved-prefix emitter mismatch: dimension {} requires identity_type ∈ {} but "
                "got identity_type={}",
                {quoted(v.dimension), quoted_list(v.required), quoted(v.got_identity_type)});
          },
          [](const fe::NamespaceFamilyUnregistered& v) {
            return fill(
                "namespace family unregistered (VR 3.1.7 R2(b)): {} is emitted on family {}, "
                "which persist governs but the vendored VR namespace registry does not register "
                "— admitting it would file it under the ProducerSteward fallback, an authority "
                "nobody chose for it",
                {quoted(v.namespace_), quoted(v.family_stem)});
          },
          [](const fe::NamespacePrivateUseNotFederatable& v) {
            return fill(
                "namespace private use is not federatable (VR 3.1.7 R2): {} is on the reserved "
                "Private Use range {}, which MUST NOT admit at federation tier under any "
                "authority — keep it local, or mint a fresh registered name (a private-use "
                "family is never promoted into a registered one)",
                {quoted(v.namespace_), quoted(v.family_stem)});
          },
          [](const fe::AttestationTypeUnregistered& v) {
            return fill(
                "attestation type unregistered (VR 2.4): {} is not one of the five row          "
                "types (scores, delegates_to, supersedes, withdraws, recants) nor a registered "
                "carrier          — the row-type slot is closed; a claim rides `scores` with its "
                "family in `dimension`",
                {quoted(v.attestation_type)});
          },
          [](const fe::CarrierRowMalformed& v) {
            return fill(
                "carrier row malformed (VR 2.4): {} is a registered carrier row type,          "
                "and a carrier is a self-attestation whose envelope `kind` is the carrier's and "
                "which          carries no claim members — refused: {}",
                {quoted(v.attestation_type), v.reason});
          },
          [](const fe::CapacitySelfEmissionRejected& v) {
            return fill(
                "capacity:* self-emission rejected: attesting_key_id == attested_key_id ({}) — a "
                "capacity score must not be self-emitted (VR 3.4.5; attestation_type={})",
                {quoted(v.key_id), quoted(v.attestation_type)});
          },
          [](const fe::AgeAssuranceSelfEmissionRejected& v) {
            return fill(
                "age_assurance:* self-emission rejected: attesting_key_id == attested_key_id ({}) "
                "— a subject must not emit its own age assurance (VR 3.4.11; "
                "attestation_type={})",
                {quoted(v.key_id), quoted(v.attestation_type)});
          },
          [](const fe::EnvelopeSchemaViolation& v) {
            return fill(
                "envelope schema violation for dimension {} (axis={}): {} violation(s)",
                {quoted(v.dimension), quoted(v.axis), dec(std::uint64_t{v.violations.size()})});
          },
          [](const fe::AccordHolderRequiresAttestationEvidence& v) {
            return fill("accord_holder row requires non-null attestation_evidence (key_id={}): {}",
                        {quoted(v.key_id), v.detail});
          },
          [](const fe::HardwareTypeNotAccepted& v) {
            return fill("accord_holder hardware_type {} not accepted by policy (accepted={})",
                        {quoted(v.got), quoted_list(v.accepted)});
          },
          [](const fe::AttestationEvidenceIncomplete& v) {
            return fill(
                "accord_holder attestation_evidence incomplete (hardware_type={}, missing={})",
                {quoted(v.hardware_type), quoted_list(v.missing_fields)});
          },
          [](const fe::AttestationEvidenceStale& v) {
            return fill("accord_holder attestation_evidence stale (captured_at={}, max_age={}s)",
                        {display_instant(v.captured_at), dec(v.max_age_secs)});
          },
          [](const fe::PeerNotFound& v) { return "peer record not found for key_id=" + v.key_id; },
          [](const fe::HardRemoveWithActiveAttestations& v) {
            return fill(
                "hard remove of peer with active attestations rejected — use soft remove or "
                "revoke the key first; key_id={}, attestation_count={}",
                {v.key_id, dec(v.attestation_count)});
          },
          [](const fe::TrustBelowThreshold& v) {
            return fill("trust score {} for key_id={} is below threshold {}",
                        {display_double(v.score), v.key_id, display_double(v.threshold)});
          },
          [](const fe::CohortScopeRejected& v) {
            return fill(
                "cohort_scope {} is not in the closed set {self, family, community, "
                "affiliations, species, biosphere, federation}",
                {quoted(v.cohort_scope)});
          },
          [](const fe::RegionRejected& v) {
            return fill("observed_region {} is not in the closed set {us, eu, apac}",
                        {quoted(v.observed_region)});
          },
          [](const fe::RevocationRollback& v) {
            return fill(
                "anti-rollback: revocation for subject {} signed_timestamp {} is not strictly "
                "later than existing {}",
                {v.revoked_key_sha256_ed25519_raw, display_instant(v.submitted_signed_timestamp),
                 display_instant(v.existing_signed_timestamp)});
          },
          [](const fe::RevocationScrubSkew& v) {
            return fill(
                "anti-rollback ceiling: revocation for subject {} scrub_timestamp {} is {}s ahead "
                "of this node's clock, beyond the {}s tolerance. The scrub instant is a MONOTONIC "
                "LATCH per subject key, so a future-dated one blocks every later de-admission of "
                "this key (FenraPersist#659)",
                {v.revoked_key_sha256_ed25519_raw, display_instant(v.submitted_signed_timestamp),
                 dec(v.ahead_seconds), dec(v.tolerance_seconds)});
          },
          [](const fe::DeviceClassRejected& v) {
            return fill(
                "device_class {} is not in the closed set {phone, laptop, server, embedded, "
                "agent, service}",
                {quoted(v.device_class)});
          },
          [](const fe::ConsensusProtocolMalformed& v) {
            return fill(
                "consensus_protocol {} does not parse into a canonical shape (founder_only / "
                "unanimous / majority / quorum:m/n / weighted:rubric / custom:id)",
                {quoted(v.consensus_protocol)});
          },
          [](const fe::WriteScopeRefused& v) {
            return "write-path cohort_scope refused: " + write_scope_text(v.refusal);
          },
          [](const fe::ClockSkewViolation& v) {
            return fill(
                "clock-skew violation: asserted_at {} is more than 5 minutes past now {} "
                "(§0.7)",
                {v.asserted_at, v.now});
          },
          [](const fe::PaymentProcessorIdentifier& v) {
            return fill(
                "operational envelope carries a payment-processor identifier (matched prefix "
                "{}); billing data MUST NOT federate",
                {quoted(v.matched_prefix)});
          },
          [](const fe::OperationalAuthority& v) {
            return "operational-data authority not established: " + v.text;
          },
          [](const fe::OperationalEnvelopeUnbound& v) {
            return fill(
                "{} row {}: typed column `{}` is not bound to the signed envelope — {}. The "
                "signature covers `signed_envelope` only, so an unbound column is authored by "
                "whoever wrote the row, not by whoever signed it (FenraPersist#644)",
                {v.plane, quoted(v.attestation_id), v.field, v.detail});
          },
          [](const fe::PartnerRecordRollback& v) {
            return fill(
                "partner_record revision rollback for license_id {}: submitted revision {} does "
                "not exceed existing {}",
                {quoted(v.license_id), dec(v.submitted), dec(v.existing)});
          },
          [](const fe::SetSemanticsUnsorted& v) {
            return "partner_record set-semantics array not sorted: " + v.text;
          },
          [](const fe::WithdrawsNotAdmitted& v) {
            return fill(
                "withdraws by issuer {} against target attestation {} is not admitted: the issuer "
                "satisfies none of the four §3.2.3 admission rules (producer / subject / "
                "delegated-proxy authority); beyond_delegation_depth_cap={}",
                {quoted(v.issuer), quoted(v.target_attestation_id),
                 v.beyond_delegation_depth_cap ? "true" : "false"});
          },
          [](const fe::DelegatedScopeUnauthorized& v) {
            return fill(
                "moderation emission by signer {} over target {} is not admitted: signer is "
                "neither a {} duty-holder as-self nor reached by an steward-bound duty-holder via "
                "a live {}-scoped delegates_to chain (MRG §11.10)",
                {quoted(v.signer), quoted(v.on_behalf_of), quoted(v.scope), quoted(v.scope)});
          },
          [](const fe::NodeAgencyForbidden& v) {
            return fill(
                "delegates_to to node-role key {} carries non-infra scope(s) {}: a key whose "
                "identity_type CONTAINS `node` may carry ONLY infra:* scopes (VR 3.4.7.3 Clause "
                "B — infrastructure must not have agency)",
                {quoted(v.attested_key_id), quoted_list(v.offending_scopes)});
          },
          [](const fe::NodeAlreadyOwned& v) {
            return fill(
                "node {} is already owner-bound by {}; a node has at most one responsible "
                "steward (VR 1.13.3.3 / VR 3.2) — {} may not bind until the incumbent "
                "withdraws/recants or the binding lapses",
                {quoted(v.node_key_id), quoted(v.incumbent_owner), quoted(v.attempted_owner)});
          },
          [](const fe::AmbiguousNodeOwner& v) {
            return fill(
                "node {} has {} distinct live owners {}; ownership is single-valued (VR 1.13.3.3 "
                "/ VR 3.2) — cannot resolve a `self` boundary (fail closed)",
                {quoted(v.node_key_id), dec(std::uint64_t{v.owners.size()}),
                 quoted_list(v.owners)});
          },
          [](const fe::OwnershipReclaimRefused& v) {
            const auto& reason = by_enum(kReclaimReasons, v.reason);
            return fill(
                "ownerless-reclaim refused for node {} against owner-binding {} at {}: {}",
                {quoted(v.node_key_id), quoted(v.owner_binding_id),
                 fill("{} (ceremony step {})", {reason.display, dec(std::uint64_t(reason.step))}),
                 v.detail});
          },
          [](const fe::CanonicalRoleNotAccordConferred& v) {
            return fill(
                "federation_keys row {} carries the `canonical` role but is not accord-conferred "
                "(scrub_key_id={}, reason: {}); the `canonical` founding-server role is "
                "accord-CONFERRED, never self-claimed — a row may carry it only when "
                "anchor-scrub-signed (scrub_key_id != key_id AND the scrubber's ed25519 ∈ the "
                "pinned HUMANITY_ACCORD anchor)",
                {quoted(v.key_id), quoted(v.scrub_key_id), v.reason});
          },
          [](const fe::InfraAttestRoleNotAccordConferred& v) {
            return fill(
                "federation_keys row {} carries the `infra:attest` role but is not "
                "accord-conferred (scrub_key_id={}, reason: {}); the `infra:attest` "
                "build-signing role is accord-CONFERRED via the same m-of-n accord co-scrub as "
                "`canonical`, never self-claimed",
                {quoted(v.key_id), quoted(v.scrub_key_id), v.reason});
          },
          [](const fe::InfraAttestRoleWithdrawn& v) {
            return fill(
                "federation_keys row {} was refused the `infra:attest` role: the accord quorum "
                "withdrew it (V104 tombstone; superseded_by={}) — a withdrawn build-signing key "
                "cannot be re-conferred the role, even by a valid co-scrub (revocation-wins, "
                "#424)",
                {quoted(v.key_id), optional_quoted(v.superseded_by)});
          },
          [](const fe::CanonicalRoleWithdrawn& v) {
            return fill(
                "federation_keys row {} was refused the `canonical` role: the accord quorum "
                "withdrew it (V095 tombstone; superseded_by={}) — a withdrawn canonical key "
                "cannot be re-conferred the role, even by a valid anchor-scrub (revocation-wins, "
                "#377); the withdrawal MUST be superseded to a new key to re-enter the canonical "
                "set",
                {quoted(v.key_id), optional_quoted(v.superseded_by)});
          },
          [](const fe::RoleNotAccordConferred& v) {
            return fill(
                "federation_keys row {} claims the accord-conferred role {} but is not "
                "accord-conferred (scrub_key_id={}, reason: {}); accord-conferred roles are "
                "conferred by the accord family m-of-n co-scrub, never self-claimed — on either "
                "role surface (identity_type set or roles vector)",
                {quoted(v.key_id), quoted(v.role), quoted(v.scrub_key_id), v.reason});
          },
          [](const fe::RoleWithdrawn& v) {
            return fill(
                "federation_keys row {} was refused the accord-conferred role {}: the accord "
                "quorum withdrew it (V104 tombstone; superseded_by={}) — a withdrawn key cannot "
                "be re-conferred the role, even by a valid co-scrub (revocation-wins)",
                {quoted(v.key_id), quoted(v.role), optional_quoted(v.superseded_by)});
          },
          [](const fe::CanonicalWithdrawalAuthorityInvalid& v) {
            return fill("canonical withdraw/supersede of {} refused — invalid accord authority: {}",
                        {quoted(v.key_id), v.reason});
          },
          [](const fe::AccordEvidenceUnverified& v) {
            return fill(
                "replicated accord evidence for proposal {} refused — the receiver's own re-tally "
                "did not authorize it: {}",
                {quoted(v.proposal_digest), v.reason});
          },
          [](const fe::AccordEvidenceCarrierMalformed& v) {
            return fill(
                "replicated accord evidence for proposal {} refused BEFORE verification — the "
                "carrier's bundle is malformed ({} participation(s) against {} declared accord "
                "seat(s)): {}",
                {quoted(v.proposal_digest), dec(v.participations), dec(v.roster_seats), v.reason});
          },
          [](const fe::FederationTierUnverified& v) {
            return fill(
                "federation-tier attestation {} (attesting_key_id={}) rejected at the bulk ingest "
                "gate: {} — a federation-tier row MUST carry a valid hybrid Ed25519 + ML-DSA-65 "
                "signature verified against the attester's registered key (VR 5.3.2.4.3.1; "
                "classical-only / non-PQC producers are confined to local-tier)",
                {quoted(v.attestation_id), quoted(v.attesting_key_id), v.reason});
          },
          [](const fe::UnstewardedCommunityMember& v) {
            return fill(
                "community {} cannot admit member {}: a {} key MUST be steward-bound (a live "
                "delegates_to/identity_occurrence path to a user-role identity) before admission "
                "to a non-infrastructure community (VR 3.2 / VR 3.4.7.1 — non-infra membership is "
                "an authority act)",
                {quoted(v.community_key_id), quoted(v.member_key_id), v.member_role});
          },
          [](const fe::LineageVersionDisagreesWithFold& v) {
            return fill(
                "lineage_version_disagrees_with_roster_fold: {}: the version's roster disagrees "
                "with the fold of the roster rows effective up to it at {} (VR 3.2 T6)",
                {v.lineage_key_id, quoted_list(v.keys)});
          },
          [](const fe::CommunityConsensusProtocolViolation& v) {
            return fill("hard_case:community_consensus_protocol_violation:{} ({}): {}",
                        {v.community_key_id, v.rule, v.detail});
          },
          [](const fe::NodeIdentityNotExclusive& v) {
            return fill(
                "key {} identity_type {} fuses node with an actor role (VR 3.4.7.3 Clause A: "
                "node is exclusive of agent and user)",
                {quoted(v.key_id), quoted(v.identity_type)});
          },
          [](const fe::NodeIdentityImmutable& v) {
            return fill(
                "key {}: a rewrite may not move `node` in or out of identity_type (stored {}, "
                "offered {}); node is fixed at mint",
                {quoted(v.key_id), quoted(v.stored), quoted(v.offered)});
          },
          [](const fe::UserTargetStewardBindingForbidden& v) {
            return fill(
                "delegates_to to user-role target {} refused ({}): a user-target steward-binding "
                "is admissible only as minor-guardianship — the target MUST be a proven minor "
                "and the granter a proven adult user (VR 3.2 / VR 1.15.6 — an adult is "
                "un-stewardable; presumption of sovereignty for an unverified age)",
                {quoted(v.target_key_id), v.reason});
          },
          [](const fe::CommunityHasNoModerator& v) {
            return fill(
                "community {} has no live `moderate`-duty holder — a community federates only "
                "while ≥1 steward-bound authority root (a named moderator) exists (VR 4.5.4 / "
                "§11.11 — no unmoderated federated space; better no group than an unmoderated "
                "one). Fail-secure: it MUST NOT federate at moderated capability",
                {quoted(v.community_key_id)});
          },
          [](const fe::CohortStandingRefused& v) {
            const auto& basis = by_enum(kStandingBases, v.reason);
            return fill(
                "targeted-cohort placement refused ({}): cohort_scope {} requires the row to name "
                "no party but its own producer {}, but its {} names {}. A placement into a "
                "family/community plane is a producer self-declaration about its own content's "
                "visibility (FenraPersist#592 / AV-84, at the put, promote and re-scope doors "
                "since v38.2.0); a claim about a third party belongs at a broad belonging-tier, "
                "where any authenticated writer may emit",
                {basis.display, quoted(v.cohort_scope), quoted(v.producer_key_id), basis.member,
                 quoted(v.foreign_key_id)});
          },
          [](const fe::NoActorSignature& v) {
            return fill(
                "attestation {}: no actor signature to co-scrub — the local row by {} defers its "
                "signature, and the node's co-scrub cannot stand in for it "
                "(RUZ/PROMOTION_PRESERVES_THE_ACTOR_SIGNATURE §5.1 W4); the row waits for the "
                "actor",
                {v.attestation_id, v.attesting_key_id});
          },
          [](const fe::CustodyIsNotTheActor& v) {
            return fill(
                "attestation {}: custody is not the actor — the row is attested by {} but the "
                "signature offered is by {}; the fabric never replaces the actor's key "
                "(RUZ/PROMOTION_PRESERVES_THE_ACTOR_SIGNATURE §5.1 W5)",
                {v.attestation_id, v.attesting_key_id, v.scrub_key_id});
          },
          [](const fe::PromotionMovedThePreimage& v) {
            return fill(
                "attestation {}: the promotion moved the preimage — stored bytes hash to {}, the "
                "offer hashes to {}; a tier crossing is byte-identical (VR 5.3.2.4.2), a "
                "different body is a new row",
                {v.attestation_id, v.stored_hash, v.offered_hash});
          },
          [](const fe::ContextualIntegrityMismatch& v) {
            return fill(
                "attestation {}: contextual-integrity axis `{}` mismatch — the crossing states {} "
                "but the row carries {} (VR 4.5.1.1; a row never crosses while misdescribed)",
                {v.attestation_id, v.axis, quoted(v.stated), quoted(v.row)});
          },
          [](const fe::AudienceNotWider& v) {
            return fill(
                "widening of {}: requested audience {} is not strictly wider than the prior's {} "
                "(VR 4.4.3.3.1 — a supersedes widens; to narrow, withdraw)",
                {v.prior_attestation_id, quoted(v.requested), quoted(v.prior)});
          },
          [](const fe::WideningReAuthors& v) {
            return fill(
                "widening of {} re-authors `{}` — a supersedes that widens the audience carries "
                "the prior's body unchanged except for members it declares stripped in "
                "`differs_in`; anything else is a new claim, not a widening",
                {v.prior_attestation_id, v.member});
          },
          [](const fe::WideningMalformed& v) {
            return fill("widening of {} is malformed: {}", {v.prior_attestation_id, v.reason});
          },
          [](const fe::KeyGrantRefused& v) {
            return fill("key_grant refused ({}): {}", {v.reason, v.detail});
          },
          [](const fe::WitnessAdmit& v) {
            return "wholeness witness admission rejected: " + witness_text(v.error);
          },
          [](const fe::Backend& v) { return "backend: " + v.text; },
          [](const fe::Unsupported& v) {
            return fill(
                "directory ops proxy: method {} has no DirectoryOp — the consumer needs it; add "
                "the op in persist (FENRAPersist#329)",
                {v.method});
          },
          [](const fe::NodeIdentityUnset& v) {
            return fill(
                "{} must re-derive authority against this node's own trust root, but this "
                "directory has no node identity — call set_node_key_id() (needed for: {})",
                {v.method, v.needed_for});
          },
      },
      payload);
}

// ---- debug form ----

// Indents every line after the first by one level, for a value nested in the alternate form.
std::string nest(std::string_view value) {
  std::string out;
  for (char ch : value) {
    out.push_back(ch);
    if (ch == '\n') out += "    ";
  }
  return out;
}

class Debug {
 public:
  explicit Debug(bool alternate) : alternate_(alternate) {}

  std::string text(std::string_view v) const { return quoted(v); }
  std::string number(std::uint64_t v) const { return std::to_string(v); }
  std::string number(std::int64_t v) const { return std::to_string(v); }
  std::string flag(bool v) const { return v ? "true" : "false"; }
  std::string instant(const base::Instant& v) const { return base::format_rfc3339(v); }
  // A float keeps a fractional part, so a whole number prints as "1.0".
  std::string real(double v) const {
    std::string out = display_double(v);
    if (out.find('.') == std::string::npos && out.find("inf") == std::string::npos &&
        out.find("nan") == std::string::npos) {
      out += ".0";
    }
    return out;
  }
  std::string list(const std::vector<std::string>& items) const {
    if (items.empty()) return "[]";
    std::vector<std::string> rendered;
    rendered.reserve(items.size());
    for (const auto& item : items) rendered.push_back(text(item));
    return enclose("[", rendered, "]");
  }
  std::string optional(const std::optional<std::string>& v) const {
    return v ? tuple("Some", {text(*v)}) : "None";
  }

  std::string tuple(std::string_view name, std::vector<std::string> values) const {
    if (values.empty()) return std::string(name);
    return std::string(name) + enclose("(", values, ")");
  }

  std::string structure(std::string_view name,
                        std::vector<std::pair<std::string_view, std::string>> fields) const {
    if (fields.empty()) return std::string(name);
    std::string out(name);
    if (alternate_) {
      out += " {\n";
      for (const auto& [field, value] : fields) {
        out += "    ";
        out += field;
        out += ": ";
        out += nest(value);
        out += ",\n";
      }
      out += "}";
    } else {
      out += " { ";
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ", ";
        out += fields[i].first;
        out += ": ";
        out += fields[i].second;
      }
      out += " }";
    }
    return out;
  }

 private:
  std::string enclose(std::string_view open, const std::vector<std::string>& values,
                      std::string_view close) const {
    std::string out(open);
    if (alternate_) {
      out += "\n";
      for (const auto& value : values) {
        out += "    ";
        out += nest(value);
        out += ",\n";
      }
    } else {
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += values[i];
      }
    }
    out += close;
    return out;
  }

  bool alternate_;
};

std::string debug_consent_gate(const Debug& d, const ConsentGateRefused& r) {
  return d.structure("ConsentGateRefused", {{"family", "Capacity"},
                                            {"dimension", d.text(r.dimension)},
                                            {"subject_key_id", d.text(r.subject_key_id)},
                                            {"attester_key_id", d.text(r.attester_key_id)},
                                            {"stance", std::string(by_enum(kStances, r.stance))}});
}

std::string debug_write_scope(const Debug& d, const WriteScopeRefusal& r) {
  const auto name = by_enum(kWriteScopeNames, r.kind);
  if (r.kind == WriteScopeRefusal::Kind::InvalidCohortScope) {
    return d.tuple(name, {d.text(r.cohort_scope)});
  }
  return std::string(name);
}

std::string debug_witness(const Debug& d, const WitnessAdmitError& e) {
  using K = WitnessAdmitError::Kind;
  const auto name = by_enum(kWitnessNames, e.kind);
  switch (e.kind) {
    case K::HybridVerify:
    case K::MalformedKey:
    case K::MalformedSignature:
      return d.tuple(name, {d.text(e.detail)});
    case K::UnsupportedVersion:
      return d.structure(name, {{"got", d.number(std::uint64_t{e.got})},
                                {"supported", d.number(std::uint64_t{e.supported})}});
    default:
      return std::string(name);
  }
}

std::string debug_payload(const FederationError::Payload& payload, bool alternate) {
  const Debug d(alternate);
  const std::string_view name = kKinds[payload.index()].name;
  using F = std::vector<std::pair<std::string_view, std::string>>;
  auto s = [&](F fields) { return d.structure(name, std::move(fields)); };
  auto t = [&](std::string value) { return d.tuple(name, {std::move(value)}); };
  return std::visit(
      Overloaded{
          [&](const fe::InvalidArgument& v) { return t(d.text(v.text)); },
          [&](const fe::SignatureInvalid& v) { return t(d.text(v.text)); },
          [&](const fe::RateLimited& v) {
            return s({{"retry_after_seconds", d.number(v.retry_after_seconds)},
                      {"reason", std::string(by_enum(kRateLimitReasons, v.reason).debug)}});
          },
          [&](const fe::ConsentGateRefused& v) { return t(debug_consent_gate(d, v.refusal)); },
          [&](const fe::ConsentScopeTokenInvalid& v) {
            return s({{"token", d.text(v.token)}, {"reason", d.text(v.reason)}});
          },
          [&](const fe::MediaSourceInvalid& v) {
            return s({{"member", d.text(v.member)}, {"reason", d.text(v.reason)}});
          },
          [&](const fe::Conflict& v) { return t(d.text(v.text)); },
          [&](const fe::AdminActionUnattributed& v) {
            return s({{"reason", std::string(by_enum(kAdminReasons, v.reason).debug)}});
          },
          [&](const fe::RevocationBoundInvalid& v) {
            return s({{"reason", std::string(by_enum(kBoundReasons, v.reason).debug)}});
          },
          [&](const fe::RevocationEnvelopeUnbound& v) {
            return s({{"revocation_id", d.text(v.revocation_id)},
                      {"field", d.text(v.field)},
                      {"detail", d.text(v.detail)}});
          },
          [&](const fe::RevocationSubjectRefused& v) {
            return s({{"revocation_id", d.text(v.revocation_id)},
                      {"reason", d.text(v.reason)},
                      {"detail", d.text(v.detail)}});
          },
          [&](const fe::EnvelopeTooLarge& v) {
            return s({{"bytes", d.number(v.bytes)}, {"cap", d.number(v.cap)}});
          },
          [&](const fe::TraceDimensionInvalid& v) {
            return s({{"detail", d.text(v.detail)}});
          },
          [&](const fe::TrustRootHeadStale& v) {
            return s({{"root_key_id", d.text(v.root_key_id)}, {"detail", d.text(v.detail)}});
          },
          [&](const fe::TrustRootHeadUnnamed& v) {
            return s({{"root_key_id", d.text(v.root_key_id)}, {"detail", d.text(v.detail)}});
          },
          [&](const fe::CharterInvalid& v) {
            return s({{"detail", d.text(v.detail)}});
          },
          [&](const fe::GenesisBundleInvalid& v) {
            return s({{"detail", d.text(v.detail)}});
          },
          [&](const fe::NoConstitutionalRootYet& v) {
            return s({{"operation", d.text(v.operation)},
                      {"leg", std::string(by_enum(kLegs, v.leg).debug)},
                      {"fault_kind", d.text(v.fault_kind)},
                      {"detail", d.text(v.detail)}});
          },
          [&](const fe::ConstitutionalFamilyReserved& v) {
            return s({{"family_key_id", d.text(v.family_key_id)},
                      {"attesting_key_id", d.text(v.attesting_key_id)}});
          },
          [&](const fe::GenesisAttestationReserved& v) {
            return s({{"attestation_id", d.text(v.attestation_id)},
                      {"attesting_key_id", d.text(v.attesting_key_id)},
                      {"field", d.text(v.field)},
                      {"detail", d.text(v.detail)}});
          },
          [&](const fe::AccordDimensionRequiresAccordHolder& v) {
            return s(
                {{"dimension", d.text(v.dimension)}, {"identity_type", d.text(v.identity_type)}});
          },
          [&](const fe::AccordRootUnnamed& v) {
            return s({{"attestation_id", d.text(v.attestation_id)},
                      {"namespace", d.text(v.namespace_)},
                      {"key", d.text(v.key)}});
          },
          [&](const fe::AccordRootDisagrees& v) {
            return s({{"attestation_id", d.text(v.attestation_id)},
                      {"envelope_root", d.text(v.envelope_root)},
                      {"attested_key_id", d.text(v.attested_key_id)},
                      {"dimension", d.text(v.dimension)},
                      {"key", d.text(v.key)}});
          },
          [&](const fe::LocationAuthorityUnauthorized& v) {
            return s({{"subject_key_id", d.text(v.subject_key_id)},
                      {"offered_authority_key_id", d.text(v.offered_authority_key_id)},
                      {"rule", d.text(v.rule)}});
          },
          [&](const fe::RosterAuthorityUnauthorized& v) {
            return s({{"group_key_id", d.text(v.group_key_id)},
                      {"offered_authority_key_id", d.text(v.offered_authority_key_id)},
                      {"rule", d.text(v.rule)}});
          },
          [&](const fe::GroupDissolved& v) {
            return s({{"group_key_id", d.text(v.group_key_id)},
                      {"dissolved_at", d.instant(v.dissolved_at)}});
          },
          [&](const fe::MembershipAcceptanceRefused& v) {
            return s({{"group_key_id", d.text(v.group_key_id)},
                      {"member_key_id", d.text(v.member_key_id)},
                      {"rule", d.text(v.rule)}});
          },
          [&](const fe::DeviceRekeyRefused& v) {
            return s({{"community_key_id", d.text(v.community_key_id)},
                      {"member_key_id", d.text(v.member_key_id)},
                      {"occurrence_key_id", d.text(v.occurrence_key_id)},
                      {"rule", d.text(v.rule)}});
          },
          [&](const fe::MembershipListingRefused& v) {
            return s({{"community_key_id", d.text(v.community_key_id)},
                      {"offered_authority_key_id", d.text(v.offered_authority_key_id)},
                      {"rule", d.text(v.rule)}});
          },
          [&](const fe::DimensionRejected& v) {
            return s({{"dimension", d.text(v.dimension)}, {"reason", d.text(v.reason)}});
          },
          [&](const fe::DeprecatedAttestationLadderForm& v) {
            return s({{"dimension", d.text(v.dimension)}, {"canonical", d.list(v.canonical)}});
          },
          [&](const fe::ReservedPrefixEmitterMismatch& v) {
            return s({{"dimension", d.text(v.dimension)},
                      {"prefix", d.text(v.prefix)},
                      {"required", d.list(v.required)},
                      {"got_identity_type", d.text(v.got_identity_type)}});
          },
          [&](const fe::NamespaceFamilyUnregistered& v) {
            return s({{"namespace", d.text(v.namespace_)},
                      {"family_stem", d.text(v.family_stem)},
                      {"reason", d.text(v.reason)}});
          },
          [&](const fe::NamespacePrivateUseNotFederatable& v) {
            return s({{"namespace", d.text(v.namespace_)},
                      {"family_stem", d.text(v.family_stem)},
                      {"reason", d.text(v.reason)}});
          },
          [&](const fe::AttestationTypeUnregistered& v) {
            return s(
                {{"attestation_type", d.text(v.attestation_type)}, {"reason", d.text(v.reason)}});
          },
          [&](const fe::CarrierRowMalformed& v) {
            return s(
                {{"attestation_type", d.text(v.attestation_type)}, {"reason", d.text(v.reason)}});
          },
          [&](const fe::CapacitySelfEmissionRejected& v) {
            return s(
                {{"key_id", d.text(v.key_id)}, {"attestation_type", d.text(v.attestation_type)}});
          },
          [&](const fe::AgeAssuranceSelfEmissionRejected& v) {
            return s(
                {{"key_id", d.text(v.key_id)}, {"attestation_type", d.text(v.attestation_type)}});
          },
          [&](const fe::EnvelopeSchemaViolation& v) {
            return s({{"dimension", d.text(v.dimension)},
                      {"axis", d.text(v.axis)},
                      {"violations", d.list(v.violations)}});
          },
          [&](const fe::AccordHolderRequiresAttestationEvidence& v) {
            return s({{"key_id", d.text(v.key_id)}, {"detail", d.text(v.detail)}});
          },
          [&](const fe::HardwareTypeNotAccepted& v) {
            return s({{"got", d.text(v.got)}, {"accepted", d.list(v.accepted)}});
          },
          [&](const fe::AttestationEvidenceIncomplete& v) {
            return s({{"hardware_type", d.text(v.hardware_type)},
                      {"missing_fields", d.list(v.missing_fields)}});
          },
          [&](const fe::AttestationEvidenceStale& v) {
            return s({{"captured_at", d.instant(v.captured_at)},
                      {"max_age_secs", d.number(v.max_age_secs)}});
          },
          [&](const fe::PeerNotFound& v) {
            return s({{"key_id", d.text(v.key_id)}});
          },
          [&](const fe::HardRemoveWithActiveAttestations& v) {
            return s({{"key_id", d.text(v.key_id)},
                      {"attestation_count", d.number(v.attestation_count)}});
          },
          [&](const fe::TrustBelowThreshold& v) {
            return s({{"key_id", d.text(v.key_id)},
                      {"score", d.real(v.score)},
                      {"threshold", d.real(v.threshold)}});
          },
          [&](const fe::CohortScopeRejected& v) {
            return s({{"cohort_scope", d.text(v.cohort_scope)}});
          },
          [&](const fe::RegionRejected& v) {
            return s({{"observed_region", d.text(v.observed_region)}});
          },
          [&](const fe::RevocationRollback& v) {
            return s({{"revoked_key_sha256_ed25519_raw", d.text(v.revoked_key_sha256_ed25519_raw)},
                      {"existing_signed_timestamp", d.instant(v.existing_signed_timestamp)},
                      {"submitted_signed_timestamp", d.instant(v.submitted_signed_timestamp)}});
          },
          [&](const fe::RevocationScrubSkew& v) {
            return s({{"revoked_key_sha256_ed25519_raw", d.text(v.revoked_key_sha256_ed25519_raw)},
                      {"submitted_signed_timestamp", d.instant(v.submitted_signed_timestamp)},
                      {"ahead_seconds", d.number(v.ahead_seconds)},
                      {"tolerance_seconds", d.number(v.tolerance_seconds)}});
          },
          [&](const fe::DeviceClassRejected& v) {
            return s({{"device_class", d.text(v.device_class)}});
          },
          [&](const fe::ConsensusProtocolMalformed& v) {
            return s({{"consensus_protocol", d.text(v.consensus_protocol)}});
          },
          [&](const fe::WriteScopeRefused& v) { return t(debug_write_scope(d, v.refusal)); },
          [&](const fe::ClockSkewViolation& v) {
            return s({{"asserted_at", d.text(v.asserted_at)}, {"now", d.text(v.now)}});
          },
          [&](const fe::PaymentProcessorIdentifier& v) {
            return s({{"matched_prefix", d.text(v.matched_prefix)}});
          },
          [&](const fe::OperationalAuthority& v) { return t(d.text(v.text)); },
          [&](const fe::OperationalEnvelopeUnbound& v) {
            return s({{"plane", d.text(v.plane)},
                      {"attestation_id", d.text(v.attestation_id)},
                      {"field", d.text(v.field)},
                      {"detail", d.text(v.detail)}});
          },
          [&](const fe::PartnerRecordRollback& v) {
            return s({{"license_id", d.text(v.license_id)},
                      {"submitted", d.number(v.submitted)},
                      {"existing", d.number(v.existing)}});
          },
          [&](const fe::SetSemanticsUnsorted& v) { return t(d.text(v.text)); },
          [&](const fe::WithdrawsNotAdmitted& v) {
            return s({{"issuer", d.text(v.issuer)},
                      {"target_attestation_id", d.text(v.target_attestation_id)},
                      {"beyond_delegation_depth_cap", d.flag(v.beyond_delegation_depth_cap)}});
          },
          [&](const fe::DelegatedScopeUnauthorized& v) {
            return s({{"signer", d.text(v.signer)},
                      {"on_behalf_of", d.text(v.on_behalf_of)},
                      {"scope", d.text(v.scope)}});
          },
          [&](const fe::NodeAgencyForbidden& v) {
            return s({{"attested_key_id", d.text(v.attested_key_id)},
                      {"offending_scopes", d.list(v.offending_scopes)}});
          },
          [&](const fe::NodeAlreadyOwned& v) {
            return s({{"node_key_id", d.text(v.node_key_id)},
                      {"incumbent_owner", d.text(v.incumbent_owner)},
                      {"attempted_owner", d.text(v.attempted_owner)}});
          },
          [&](const fe::AmbiguousNodeOwner& v) {
            return s({{"node_key_id", d.text(v.node_key_id)}, {"owners", d.list(v.owners)}});
          },
          [&](const fe::OwnershipReclaimRefused& v) {
            return s({{"node_key_id", d.text(v.node_key_id)},
                      {"owner_binding_id", d.text(v.owner_binding_id)},
                      {"reason", std::string(by_enum(kReclaimReasons, v.reason).debug)},
                      {"detail", d.text(v.detail)}});
          },
          [&](const fe::CanonicalRoleNotAccordConferred& v) {
            return s({{"key_id", d.text(v.key_id)},
                      {"scrub_key_id", d.text(v.scrub_key_id)},
                      {"reason", d.text(v.reason)}});
          },
          [&](const fe::InfraAttestRoleNotAccordConferred& v) {
            return s({{"key_id", d.text(v.key_id)},
                      {"scrub_key_id", d.text(v.scrub_key_id)},
                      {"reason", d.text(v.reason)}});
          },
          [&](const fe::InfraAttestRoleWithdrawn& v) {
            return s(
                {{"key_id", d.text(v.key_id)}, {"superseded_by", d.optional(v.superseded_by)}});
          },
          [&](const fe::CanonicalRoleWithdrawn& v) {
            return s(
                {{"key_id", d.text(v.key_id)}, {"superseded_by", d.optional(v.superseded_by)}});
          },
          [&](const fe::RoleNotAccordConferred& v) {
            return s({{"role", d.text(v.role)},
                      {"key_id", d.text(v.key_id)},
                      {"scrub_key_id", d.text(v.scrub_key_id)},
                      {"reason", d.text(v.reason)}});
          },
          [&](const fe::RoleWithdrawn& v) {
            return s({{"role", d.text(v.role)},
                      {"key_id", d.text(v.key_id)},
                      {"superseded_by", d.optional(v.superseded_by)}});
          },
          [&](const fe::CanonicalWithdrawalAuthorityInvalid& v) {
            return s({{"key_id", d.text(v.key_id)}, {"reason", d.text(v.reason)}});
          },
          [&](const fe::AccordEvidenceUnverified& v) {
            return s(
                {{"proposal_digest", d.text(v.proposal_digest)}, {"reason", d.text(v.reason)}});
          },
          [&](const fe::AccordEvidenceCarrierMalformed& v) {
            return s({{"proposal_digest", d.text(v.proposal_digest)},
                      {"participations", d.number(v.participations)},
                      {"roster_seats", d.number(v.roster_seats)},
                      {"reason", d.text(v.reason)}});
          },
          [&](const fe::FederationTierUnverified& v) {
            return s({{"attestation_id", d.text(v.attestation_id)},
                      {"attesting_key_id", d.text(v.attesting_key_id)},
                      {"reason", d.text(v.reason)}});
          },
          [&](const fe::UnstewardedCommunityMember& v) {
            return s({{"community_key_id", d.text(v.community_key_id)},
                      {"member_key_id", d.text(v.member_key_id)},
                      {"member_role", d.text(v.member_role)}});
          },
          [&](const fe::LineageVersionDisagreesWithFold& v) {
            return s({{"lineage_key_id", d.text(v.lineage_key_id)}, {"keys", d.list(v.keys)}});
          },
          [&](const fe::CommunityConsensusProtocolViolation& v) {
            return s({{"community_key_id", d.text(v.community_key_id)},
                      {"rule", d.text(v.rule)},
                      {"detail", d.text(v.detail)}});
          },
          [&](const fe::NodeIdentityNotExclusive& v) {
            return s({{"key_id", d.text(v.key_id)}, {"identity_type", d.text(v.identity_type)}});
          },
          [&](const fe::NodeIdentityImmutable& v) {
            return s({{"key_id", d.text(v.key_id)},
                      {"stored", d.text(v.stored)},
                      {"offered", d.text(v.offered)}});
          },
          [&](const fe::UserTargetStewardBindingForbidden& v) {
            return s({{"target_key_id", d.text(v.target_key_id)}, {"reason", d.text(v.reason)}});
          },
          [&](const fe::CommunityHasNoModerator& v) {
            return s({{"community_key_id", d.text(v.community_key_id)}});
          },
          [&](const fe::CohortStandingRefused& v) {
            return s({{"cohort_scope", d.text(v.cohort_scope)},
                      {"producer_key_id", d.text(v.producer_key_id)},
                      {"foreign_key_id", d.text(v.foreign_key_id)},
                      {"reason", std::string(by_enum(kStandingBases, v.reason).debug)}});
          },
          [&](const fe::NoActorSignature& v) {
            return s({{"attestation_id", d.text(v.attestation_id)},
                      {"attesting_key_id", d.text(v.attesting_key_id)}});
          },
          [&](const fe::CustodyIsNotTheActor& v) {
            return s({{"attestation_id", d.text(v.attestation_id)},
                      {"attesting_key_id", d.text(v.attesting_key_id)},
                      {"scrub_key_id", d.text(v.scrub_key_id)}});
          },
          [&](const fe::PromotionMovedThePreimage& v) {
            return s({{"attestation_id", d.text(v.attestation_id)},
                      {"stored_hash", d.text(v.stored_hash)},
                      {"offered_hash", d.text(v.offered_hash)}});
          },
          [&](const fe::ContextualIntegrityMismatch& v) {
            return s({{"attestation_id", d.text(v.attestation_id)},
                      {"axis", d.text(v.axis)},
                      {"stated", d.text(v.stated)},
                      {"row", d.text(v.row)}});
          },
          [&](const fe::AudienceNotWider& v) {
            return s({{"prior_attestation_id", d.text(v.prior_attestation_id)},
                      {"prior", d.text(v.prior)},
                      {"requested", d.text(v.requested)}});
          },
          [&](const fe::WideningReAuthors& v) {
            return s({{"prior_attestation_id", d.text(v.prior_attestation_id)},
                      {"member", d.text(v.member)}});
          },
          [&](const fe::WideningMalformed& v) {
            return s({{"prior_attestation_id", d.text(v.prior_attestation_id)},
                      {"reason", d.text(v.reason)}});
          },
          [&](const fe::KeyGrantRefused& v) {
            return s({{"reason", d.text(v.reason)}, {"detail", d.text(v.detail)}});
          },
          [&](const fe::WitnessAdmit& v) { return t(debug_witness(d, v.error)); },
          [&](const fe::Backend& v) { return t(d.text(v.text)); },
          [&](const fe::Unsupported& v) {
            return s({{"method", d.text(v.method)}});
          },
          [&](const fe::NodeIdentityUnset& v) {
            return s({{"method", d.text(v.method)}, {"needed_for", d.text(v.needed_for)}});
          },
      },
      payload);
}

// The one text of the variants that carry a single unnamed text.
const std::string* single_text(const FederationError::Payload& payload) {
  return std::visit(
      [](const auto& v) -> const std::string* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, fe::InvalidArgument> ||
                      std::is_same_v<V, fe::SignatureInvalid> || std::is_same_v<V, fe::Conflict> ||
                      std::is_same_v<V, fe::OperationalAuthority> ||
                      std::is_same_v<V, fe::SetSemanticsUnsorted> ||
                      std::is_same_v<V, fe::Backend>) {
          return &v.text;
        } else {
          return nullptr;
        }
      },
      payload);
}

}  // namespace

FederationError::FederationError(Payload payload)
    : base::Error(display_message(payload)), payload_(std::move(payload)) {
  const std::string* text = single_text(payload_);
  detail_ = text ? *text : message_;
}

FederationError FederationError::invalid_argument(std::string message) {
  return FederationError(fe::InvalidArgument{std::move(message)});
}

FederationError FederationError::signature_invalid(std::string message) {
  return FederationError(fe::SignatureInvalid{std::move(message)});
}

FederationError FederationError::conflict(std::string message) {
  return FederationError(fe::Conflict{std::move(message)});
}

FederationError FederationError::backend(std::string message) {
  return FederationError(fe::Backend{std::move(message)});
}

FederationError FederationError::unsupported(std::string method) {
  return FederationError(fe::Unsupported{std::move(method)});
}

std::string_view FederationError::kind_token() const noexcept {
  if (const auto* witness = std::get_if<fe::WitnessAdmit>(&payload_)) {
    return by_enum(kWitnessTokens, witness->error.kind);
  }
  return kKinds[payload_.index()].token;
}

std::string FederationError::debug(bool alternate) const {
  return debug_payload(payload_, alternate);
}

std::string_view kind_name(FederationError::Kind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

}  // namespace fenra::records
