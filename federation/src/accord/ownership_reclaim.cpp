/*
 * Decides whether a withdraws row may end an owner binding when its author is not the key that
 * granted the binding. The configuration functions turn environment text into a reclaim authority
 * and a quiet window, and the admission check combines these with rows read from the directory.
 * Control follows references: the withdraws names the binding and the finding, and the finding
 * names the petition. The body's quorum, the claimant's standing and, for abandonment, the window
 * are tested after that. The first failing check ends the run and supplies the reason, so
 * reordering the checks changes what a caller is told.
 */
#include "fenra/federation/accord/ownership_reclaim.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "fenra/base/json/utf8.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/family_quorum.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/touch_claim.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::accord {
namespace {

using base::json::Value;
using records::Attestation;
using Reason = records::ReclaimRefusalReason;

// Compared with the configured body key so that this family is refused as a reclaim authority even
// when it is the one published.
constexpr std::string_view kAccordFamily = "duduzavo-dizivo";
constexpr std::string_view kAbandonmentFinding = "wa_adjudication:abandonment:v1";
constexpr std::string_view kSeizureFinding = "wa_adjudication:seizure:v1";
constexpr std::string_view kPetition = "wa_adjudication:petition:v1";
constexpr std::string_view kRecoveryScope = "owner_binding_recovery";
// Identity type that a roster member's key record must include before its signature can count
// towards the quorum.
constexpr std::string_view kCardCarrying = "wise_authority";
// Kind passed to both freshness lookups, for the owner and for the node.
constexpr std::string_view kFloorKind = "ownership_binding";

// The members that would hand the node straight to a successor, in the order they are looked for.
constexpr std::string_view kSuccessorMembers[] = {"successor_owner_key_id", "successor_owner",
                                                   "claimant_key_id", "new_owner_key_id",
                                                   "replaces_owner_with"};

std::string q(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

using trust_root::detail::is_proxy_unsupported;
using trust_root::detail::string_member;

// Returns null both for an absent member and for an envelope that is not an object, so callers
// need no shape check first.
const Value* member(const Value& envelope, std::string_view name) {
  return envelope.is_object() ? envelope.find(name) : nullptr;
}

// A string member with the white space at its ends removed; empty reads as absent.
std::optional<std::string_view> text_field(const Value& envelope, std::string_view name) {
  const std::optional<std::string_view> raw = string_member(envelope, name);
  if (!raw) return std::nullopt;
  // The trimmed view refers to the same characters as the raw member and copies nothing, so it
  // must not outlive the envelope it was read from.
  const std::string_view trimmed = base::trim_unicode_white(*raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

ReclaimRefused refused(Reason reason, std::string detail) { return {reason, std::move(detail)}; }

// Turns a reason from validate_ownership_reclaim_config into its refusal text. The default arm
// words the below-floor window, the one remaining reason that function returns, so a new
// validation reason needs its own case here or it would be reported as a window problem.
ReclaimRefused config_refusal(Reason reason, const OwnershipReclaimConfig& config) {
  switch (reason) {
    case Reason::WaBodyUnknown:
      return refused(reason, "the published WA body key_id is empty");
    case Reason::AccordRosterIsNotWaAuthority:
      return refused(reason, "the published reclaim authority " + q(config.wa_body_key_id) +
                                 " is the HUMANITY_ACCORD family; FenraConstitution rc3 moved "
                                 "ownerless-reclaim authority to the VR 4.3 Wise-Authority "
                                 "quorum \u2014 the accord holder roster is NOT a WA body");
    default:
      return refused(reason, "the published owner_abandonment_window (" +
                                 std::to_string(config.owner_abandonment_window) +
                                 "s) is below VR 3.2's 90-day floor");
  }
}

// A signed decimal day count: one optional sign, then ASCII digits only.
std::optional<std::int64_t> parse_days(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches empty input and a lone sign, which the digit loop would otherwise accept as zero.
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so that the most negative count still fits.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit is subtracted, so "90" runs 0, -9, -90 and is negated to 90 at the end. Either
    // overflow rejects the whole text instead of wrapping.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (negative) return value;
  // The most negative value has no positive counterpart, so negating it would overflow. It is
  // valid only when the text carried a minus sign.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// The view points into the process environment and is valid only until that variable is changed,
// so callers must copy what they keep. Text that is not valid UTF-8 reads as unset.
std::optional<std::string_view> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::json::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

// Whether the claimant holds a live recovery delegation from the node at `now`.
bool holds_recovery_delegation(const FederationDirectory& directory, std::string_view node,
                               std::string_view claimant, const base::Instant& now) {
  // Searches the rows the node itself authored, so the delegation has to come from the node and
  // name the claimant as its subject. One matching row is enough.
  for (const Attestation& row : directory.list_attestations_by(node)) {
    if (row.attestation_type != "delegates_to" || row.attested_key_id != claimant) continue;
    // A row without an expiry does not lapse here. An expiry equal to now already counts as past,
    // because it must be strictly later.
    if (row.expires_at && !(*row.expires_at > now)) continue;
    if (admission::envelope_scope_set(row.attestation_envelope).contains(std::string(kRecoveryScope)))
      return true;
  }
  return false;
}

// `now` less the window; a window reaching past the representable range puts the cutoff at the
// earliest instant, so that nothing counts as abandoned.
base::Instant abandonment_cutoff(const base::Instant& now, std::int64_t window) {
  base::Instant cutoff = now;
  // The other part of the instant is kept from now, so only whole seconds are subtracted: with now
  // at 1000 s and a window of 300 s the cutoff is 700 s.
  if (__builtin_sub_overflow(now.seconds, window, &cutoff.seconds))
    return base::Instant{std::numeric_limits<std::int64_t>::min(), 0};
  return cutoff;
}

}  // namespace

// Yields a configuration only if every supplied part is usable. A missing or blank key, or a day
// count that is malformed, overflows or falls below the floor, gives nullopt, which the admission
// check reports as no deployment policy.
std::optional<OwnershipReclaimConfig> ownership_reclaim_config_from(
    std::optional<std::string_view> wa_body_key_id, std::optional<std::string_view> window_days) {
  if (!wa_body_key_id) return std::nullopt;
  const std::string_view key = base::trim_unicode_white(*wa_body_key_id);
  if (key.empty()) return std::nullopt;
  // Stays in force only when no day count was given. A count that is given but unusable rejects
  // the configuration and does not fall back to this default.
  std::int64_t window = kDefaultAbandonmentWindowSeconds;
  if (window_days) {
    const std::optional<std::int64_t> days = parse_days(base::trim_unicode_white(*window_days));
    // The multiplication is checked because a day count that fits in 64 bits may not fit once
    // expressed in seconds.
    if (!days || __builtin_mul_overflow(*days, kSecondsPerDay, &window)) return std::nullopt;
    if (window < kAbandonmentWindowFloorSeconds) return std::nullopt;
  }
  return OwnershipReclaimConfig{std::string(key), window};
}

std::optional<OwnershipReclaimConfig> ownership_reclaim_config() {
  const std::optional<std::string_view> key = environment(kWaBodyVariable);
  if (!key) return std::nullopt;
  // An absent window variable arrives as nullopt and selects the default window, while an absent
  // key has already ended the function. The key is copied into the result, so the configuration
  // does not depend on the environment afterwards.
  return ownership_reclaim_config_from(key, environment(kAbandonmentWindowVariable));
}

// Returns nullopt when the configuration is acceptable. The blank key and window floor are tested
// again because the admission check takes a plain struct that need not have come from
// ownership_reclaim_config_from, and the accord family is refused only here.
std::optional<Reason> validate_ownership_reclaim_config(const OwnershipReclaimConfig& config) {
  if (base::trim_unicode_white(config.wa_body_key_id).empty()) return Reason::WaBodyUnknown;
  if (config.wa_body_key_id == kAccordFamily) return Reason::AccordRosterIsNotWaAuthority;
  if (config.owner_abandonment_window < kAbandonmentWindowFloorSeconds)
    return Reason::AbandonmentWindowBelowFloor;
  return std::nullopt;
}

// The threshold comes from the family record together with the roster size, so it can change
// whenever members join or leave.
std::uint64_t wa_body_required_signatures(const records::Family& body, std::uint64_t n) {
  return trust_root::family_quorum_threshold(body, n);
}

// Returns one of three outcomes: not gated when the reclaim rules do not apply, refused with a
// reason and text, or admitted with the finding's kind and the signature counts. The instant now
// is a parameter, so delegation expiry and the abandonment cutoff are judged against the same
// moment. Directory errors other than the unsupported roster read handled below are not caught.
ReclaimOutcome check_ownerless_reclaim_admission(const FederationDirectory& directory,
                                                 const Attestation& withdraws,
                                                 const std::optional<OwnershipReclaimConfig>& config,
                                                 const base::Instant& now) {
  // Gated at all?
  if (withdraws.attestation_type != "withdraws") return ReclaimNotGated{};
  // A withdraws that names no row, or names one the directory lacks, is left ungated instead of
  // being refused.
  const std::optional<std::string_view> binding_id =
      string_member(withdraws.attestation_envelope, "references_attestation_id");
  if (!binding_id) return ReclaimNotGated{};
  const std::optional<Attestation> binding = directory.get_attestation(*binding_id);
  // An owner withdrawing its own grant needs no finding, so it leaves here. What continues is
  // another key acting against an owner binding.
  if (!binding || !admission::is_owner_binding_envelope(binding->attestation_envelope) ||
      withdraws.attesting_key_id == binding->attesting_key_id)
    return ReclaimNotGated{};
  // The binding's subject is the node and its author is the incumbent owner, while the claimant is
  // whoever authored the withdraws.
  const std::string& node = binding->attested_key_id;
  const std::string& claimant = withdraws.attesting_key_id;

  // The checks on the withdraws and the configuration alone.
  for (const std::string_view name : kSuccessorMembers) {
    // Presence is enough to refuse. The member's value is not examined, and the first name in list
    // order is the one reported.
    if (member(withdraws.attestation_envelope, name) == nullptr) continue;
    return refused(Reason::SingleActTransferAttempted,
                   "the gated withdraws names a successor owner (" + q(name) +
                       "); VR 3.2 forbids transferring incumbent \u2192 claimant in one act "
                       "\u2014 K MUST pass through the unowned state, then take a fresh "
                       "owner-binding co-signed by K");
  }
  // Tested after the gate, so a deployment without a published policy still lets ungated withdraws
  // through.
  if (!config) {
    return refused(Reason::NoDeploymentPolicy,
                   "this deployment has published no VR 4.3 Wise-Authority body (set " +
                       std::string(kWaBodyVariable) +
                       ") and no owner_abandonment_window \u2014 no reclaim is admissible here");
  }
  if (const std::optional<Reason> invalid = validate_ownership_reclaim_config(*config))
    return config_refusal(*invalid, *config);
  const std::string& body_key = config->wa_body_key_id;

  // Step 2: the finding.
  const std::optional<std::string_view> finding_ref =
      text_field(withdraws.attestation_envelope, "wa_adjudication_ref");
  if (!finding_ref) {
    return refused(Reason::WaAdjudicationRefMissing,
                   "the withdraws against owner-binding " + binding->attestation_id +
                       " carries no " + q("wa_adjudication_ref") +
                       "; VR 3.2 REQUIRES the gated withdraws to name a VR 4.3 Wise-Authority "
                       "quorum finding of abandonment or seizure \u2014 the substrate records "
                       "the finding, it never makes it");
  }
  const std::optional<Attestation> finding = directory.get_attestation(*finding_ref);
  if (!finding) {
    return refused(Reason::WaAdjudicationRefUnresolvable,
                   q("wa_adjudication_ref") + " " + q(*finding_ref) +
                       " resolves to no attestation this node holds");
  }
  const std::optional<std::string_view> finding_dimension =
      string_member(finding->attestation_envelope, "dimension");
  std::optional<AdjudicationKind> kind;
  // An absent dimension compares unequal to both names, leaving kind empty, and is refused below
  // along with any other dimension.
  if (finding_dimension == kAbandonmentFinding) kind = AdjudicationKind::abandonment;
  if (finding_dimension == kSeizureFinding) kind = AdjudicationKind::seizure;
  if (!kind || finding->attestation_type != "scores") {
    return refused(Reason::NotAWaFinding, q(*finding_ref) +
                                              " is not a VR 4.3 quorum finding \u2014 expected a "
                                              "`scores` row on " +
                                              q(kAbandonmentFinding) + " or " + q(kSeizureFinding));
  }
  // Both the binding id and the node must match, which stops a finding made for one binding from
  // being reused against another. A missing or blank id compares unequal and is refused too.
  if (text_field(finding->attestation_envelope, "target_owner_binding_id") !=
          std::string_view(binding->attestation_id) ||
      finding->attested_key_id != node) {
    return refused(Reason::FindingNotAgainstThisBinding,
                   "finding " + q(*finding_ref) + " does not adjudicate owner-binding " +
                       binding->attestation_id + " on node " + node +
                       " \u2014 a finding is scoped to one binding, never a bearer token for "
                       "every node");
  }

  // Step 1: the petition the finding rests on.
  const std::optional<std::string_view> petition_ref =
      text_field(finding->attestation_envelope, "petition_ref");
  if (!petition_ref) {
    return refused(Reason::PetitionMissing,
                   "finding " + q(*finding_ref) + " carries no " + q("petition_ref") +
                       "; the VR 3.2 ceremony is FOUR steps and MUST NOT be collapsed \u2014 step "
                       "1 is a petition naming K and the evidence");
  }
  const std::optional<Attestation> petition = directory.get_attestation(*petition_ref);
  // A petition that is missing, of another dimension, or about another binding or node gets the
  // same refusal, so the reason alone does not tell these apart.
  if (!petition || string_member(petition->attestation_envelope, "dimension") != kPetition ||
      text_field(petition->attestation_envelope, "target_owner_binding_id") !=
          std::string_view(binding->attestation_id) ||
      petition->attested_key_id != node) {
    return refused(Reason::PetitionUnresolvable,
                   q("petition_ref") + " " + q(*petition_ref) + " does not resolve to a " +
                       q(kPetition) + " row against owner-binding " + binding->attestation_id +
                       " on node " + node);
  }

  // The Wise-Authority body and its card-carrying co-signatures on the finding.
  const std::optional<records::Family> body =
      trust_root::lookup_family_if_supported(directory, body_key);
  if (!body) {
    return refused(Reason::WaBodyUnknown,
                   "the published WA body " + q(body_key) +
                       " is not a family this node can resolve \u2014 authority must be "
                       "re-derived from local verified state, and there is none");
  }
  std::vector<std::string> roster;
  try {
    for (records::FamilyMember& entry : directory.active_family_members(body_key))
      roster.push_back(std::move(entry.key_id));
  } catch (const records::FederationError& error) {
    // A directory that cannot serve the roster read is treated as having an empty roster and is
    // refused just below. Any other directory error propagates, so a failed read is not mistaken
    // for a short quorum.
    if (!is_proxy_unsupported(error)) throw;
    roster.clear();
  }
  // Must come before the threshold is computed, so that the family rule is not asked about zero
  // members.
  if (roster.empty()) {
    return refused(Reason::WaRosterEmpty, "the WA body " + q(body_key) +
                                              " has an empty active roster \u2014 no threshold "
                                              "is meetable");
  }
  const std::uint64_t n = roster.size();
  // The threshold uses the full active roster, not only the card-carrying members. With 5 active
  // members of whom 3 carry the card, n stays 5 and at most those 3 can supply signatures.
  const std::uint64_t required = wa_body_required_signatures(*body, n);
  std::vector<std::string> card_carrying;
  for (const std::string& key_id : roster) {
    const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
    // A member without a key record or without the identity type is dropped from the candidates
    // but still counts in n.
    if (record && records::identity_type_set_has(record->identity_type, kCardCarrying))
      card_carrying.push_back(record->key_id);
  }
  // The signatures are checked over the finding's envelope, not over the withdraws, so the body
  // must have signed the adjudication itself.
  const std::uint64_t verified =
      trust_root::count_roster_signers(std::move(card_carrying), directory,
                                       finding->attestation_envelope,
                                       trust_root::delegation_path(*finding), *body)
          .signers.size();
  if (verified < required) {
    return refused(Reason::WaQuorumShort,
                   "finding " + q(*finding_ref) + " carries " + std::to_string(verified) +
                       " distinct verified card-carrying co-signature(s) from the WA body " +
                       q(body_key) + ", but its own consensus_protocol demands " +
                       std::to_string(required) + " of " + std::to_string(n));
  }

  // Step 3: the claimant's standing.
  const bool standing = claimant == node ||
                        std::find(binding->subject_key_ids.begin(), binding->subject_key_ids.end(),
                                  claimant) != binding->subject_key_ids.end() ||
                        holds_recovery_delegation(directory, node, claimant, now);
  if (!standing) {
    return refused(Reason::IssuerLacksRecoveryStanding,
                   q(claimant) + " is neither the node " + q(node) +
                       " nor a named subject of the binding (VR 2.4.1.1 rule 2), and holds no "
                       "live delegates_to(" +
                       node + " \u2192 " + claimant + ") carrying " + q(kRecoveryScope) +
                       " (rule 4)");
  }

  // Built before the kinds part ways so that seizure and abandonment report the same quorum
  // figures.
  const ReclaimAdmitted admitted{*kind, verified, required, n};
  // A seizure does not depend on the owner being quiet, so it skips the freshness test.
  if (*kind == AdjudicationKind::seizure) return admitted;

  // An abandonment: the owner (and the node) must have been quiet for the whole window.
  const std::string& owner = binding->attesting_key_id;
  // Starting at the assertion time protects a recent binding whose owner and node have no touch
  // claim yet. The loop can only move the floor later, so the newest of the three instants
  // decides.
  base::Instant floor = binding->asserted_at;
  for (const std::string* key : {&owner, &node}) {
    if (const std::optional<records::SignedTouchClaim> claim =
            directory.lookup_freshness_floor(*key, kFloorKind)) {
      if (claim->fresh_as_of > floor) floor = claim->fresh_as_of;
    }
  }
  // The comparison is strict, so a floor exactly at the cutoff is still refused. With a cutoff of
  // 700 s, a floor of 699 s is admitted and one of 700 s is not.
  if (floor < abandonment_cutoff(now, config->owner_abandonment_window)) return admitted;
  return refused(Reason::NotAbandoned,
                 "incumbent owner " + owner + " (or node " + node + ") has a freshness floor of " +
                     base::utc_text(floor) + " \u2014 inside the " +
                     std::to_string(config->owner_abandonment_window) +
                     "s abandonment window; the owner is quiet, not gone");
}

}  // namespace fenra::federation::accord
