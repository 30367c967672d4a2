/*
 * Describes in constant tables how each outcome type maps to JSON, and declares the functions that
 * write and read those forms. Word tables give the enums their spellings, refusal tables wrap a
 * reason in an object, and the tagged constants join plain words and refusal tables into one
 * description per outcome. The accord admission is a plain record that nests one of these tagged
 * forms as a member. The text does not say which outcome type it came from: "unchanged" is a word
 * of several, so a caller has to know the type and pick its reader.
 */
#pragma once

// JSON forms of the directory's write outcomes. Inside a directory capsule result each is the
// payload of the result variant of the same name; the engine's methods that apply a replicated
// community or attestation, accept a lineage co-signature or admit accord evidence return the
// same text.
//
// Externally tagged outcomes write a payload-less variant as its word ("inserted") and the
// refusal as {"refused":{"reason":R}}; they read the word, a one-member object with the word and
// null, and the refusal as an object holding `reason` or a one-element array. The lineage
// co-signature outcome and the accord admission effect are internally tagged (`outcome`,
// `kind`): the tag may stand anywhere among the members. Words are matched exactly.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::codecs {

// These words are capitalised, unlike those of the other outcomes here. As matching is exact,
// "Inserted" reads as this type and "inserted" does not.
template <>
inline constexpr auto enum_words<records::AttestationOutcome> =
    word_table<records::AttestationOutcome>("AttestationOutcome", EnumForm::external,
                                            {{records::AttestationOutcome::Inserted, "Inserted"},
                                             {records::AttestationOutcome::AlreadyHeld,
                                              "AlreadyHeld"}});

// The reason words are specialised ahead of the refusal tables because C++ wants an explicit
// specialisation declared before the first use that would instantiate the primary template.
template <>
inline constexpr auto enum_words<records::CommunityApplyRefusal> =
    word_table<records::CommunityApplyRefusal>(
        "CommunityApplyRefusal", EnumForm::external,
        {{records::CommunityApplyRefusal::conflicting_record, "conflicting_record"},
         {records::CommunityApplyRefusal::degrades_conformance, "degrades_conformance"}});

template <>
inline constexpr auto enum_words<records::AttestationApplyRefusal> =
    word_table<records::AttestationApplyRefusal>(
        "AttestationApplyRefusal", EnumForm::external,
        {{records::AttestationApplyRefusal::conflicting_attestation, "conflicting_attestation"},
         {records::AttestationApplyRefusal::already_present_identical, "already_present_identical"},
         {records::AttestationApplyRefusal::store_conflict, "store_conflict"}});

// C++ does not supply enumerator names as text, so a new reason needs its own row here as well as
// its enumerator. Renaming a word changes the wire form, and peers that still send the old
// spelling would no longer match.
template <>
inline constexpr auto enum_words<records::KeyApplyRefusal> = word_table<records::KeyApplyRefusal>(
    "KeyApplyRefusal", EnumForm::external,
    {{records::KeyApplyRefusal::pubkey_swap, "pubkey_swap"},
     {records::KeyApplyRefusal::downgrade, "downgrade"},
     {records::KeyApplyRefusal::conflicting_version, "conflicting_version"},
     {records::KeyApplyRefusal::re_scrub, "re_scrub"},
     {records::KeyApplyRefusal::already_anchored_identical, "already_anchored_identical"},
     {records::KeyApplyRefusal::unverifiable_signature, "unverifiable_signature"},
     {records::KeyApplyRefusal::rebind_changes_record, "rebind_changes_record"},
     {records::KeyApplyRefusal::record_absent, "record_absent"},
     {records::KeyApplyRefusal::not_self_signed, "not_self_signed"},
     {records::KeyApplyRefusal::owner_absent, "owner_absent"},
     {records::KeyApplyRefusal::owner_ambiguous, "owner_ambiguous"},
     {records::KeyApplyRefusal::store_conflict, "store_conflict"},
     {records::KeyApplyRefusal::node_identity_fused, "node_identity_fused"},
     {records::KeyApplyRefusal::node_identity_changed, "node_identity_changed"}});

// These reasons appear beside the tag, not under a "refused" key, because the outcome that carries
// them is internally tagged.
template <>
inline constexpr auto enum_words<records::LineageCosignRefusal> =
    word_table<records::LineageCosignRefusal>(
        "LineageCosignRefusal", EnumForm::external,
        {{records::LineageCosignRefusal::witness_not_registered, "witness_not_registered"},
         {records::LineageCosignRefusal::witness_not_witness_type, "witness_not_witness_type"},
         {records::LineageCosignRefusal::witness_not_valid_at, "witness_not_valid_at"},
         {records::LineageCosignRefusal::witness_is_founder, "witness_is_founder"},
         {records::LineageCosignRefusal::signature_invalid, "signature_invalid"},
         {records::LineageCosignRefusal::head_instant_mismatch, "head_instant_mismatch"},
         {records::LineageCosignRefusal::prior_not_ancestor, "prior_not_ancestor"},
         {records::LineageCosignRefusal::skew, "skew"},
         {records::LineageCosignRefusal::malformed, "malformed"},
         {records::LineageCosignRefusal::head_lags_roster, "head_lags_roster"}});

// Not an outcome or a refusal reason: these words serve the two binding provenance functions at
// the end of the header.
template <>
inline constexpr auto enum_words<records::BindingProvenance> =
    word_table<records::BindingProvenance>("BindingProvenance", EnumForm::external,
                                           {{records::BindingProvenance::rooted, "rooted"},
                                            {records::BindingProvenance::advisory, "advisory"}});

namespace outcome_tables {

// Builds the one-member table shared by the refusals, differing only in the reason's type and the
// name. The name is a view and does not keep its characters alive; the callers below pass string
// literals, which last for the whole program.
template <typename Reason>
constexpr auto refused(std::string_view name) {
  return table<records::Refused<Reason>>(name,
                                         required("reason", &records::Refused<Reason>::reason));
}

// The reason here is free text, whereas the other refusals take a word from a fixed table. Code
// that handles this refusal cannot rely on a closed set of reasons.
inline constexpr auto kTransportDestinationRefused =
    refused<std::string>("variant TransportDestinationApplyOutcome::refused");
inline constexpr auto kCommunityRefused =
    refused<records::CommunityApplyRefusal>("variant ReplicatedCommunityOutcome::refused");
inline constexpr auto kAttestationRefused =
    refused<records::AttestationApplyRefusal>("variant ReplicatedAttestationOutcome::refused");
inline constexpr auto kKeyRefused =
    refused<records::KeyApplyRefusal>("variant ReplicatedKeyOutcome::refused");
inline constexpr auto kLineageCosignRefused =
    refused<records::LineageCosignRefusal>("variant LineageCosignOutcome::refused");
// The tag `kind` is written beside these members in the same object, so no member added here may
// be called `kind`.
inline constexpr auto kSupplied = table<records::AccordEffectSupplied>(
    "variant AccordAdmissionEffect::supplied",
    required("novel_proposal", &records::AccordEffectSupplied::novel_proposal),
    required("novel_participations", &records::AccordEffectSupplied::novel_participations));

}  // namespace outcome_tables

// The kinds of the outcomes, for records and results that carry them.
inline constexpr auto kTransportDestinationApplyOutcome =
    tagged<records::TransportDestinationApplyOutcome>(
        "TransportDestinationApplyOutcome", EnumForm::external, {}, unit("inserted"),
        unit("superseded"), unit("unchanged"),
        struct_variant("refused", outcome_tables::kTransportDestinationRefused));
// A unit entry is given only its word and no type, so its place in the list is what can tie it to
// an alternative of the record type. Keep the order in step with that type: here "unchanged" comes
// before "superseded", while the transport destination outcome has them the other way round.
inline constexpr auto kReplicatedCommunityOutcome = tagged<records::ReplicatedCommunityOutcome>(
    "ReplicatedCommunityOutcome", EnumForm::external, {}, unit("inserted"), unit("unchanged"),
    unit("superseded"), struct_variant("refused", outcome_tables::kCommunityRefused));
inline constexpr auto kReplicatedAttestationOutcome = tagged<records::ReplicatedAttestationOutcome>(
    "ReplicatedAttestationOutcome", EnumForm::external, {}, unit("inserted"), unit("unchanged"),
    unit("deduplicated"), struct_variant("refused", outcome_tables::kAttestationRefused));
// "superseded" stands after the refusal, so do not assume that "refused" is the last entry. A
// refusal for a swapped key is written as {"refused":{"reason":"pubkey_swap"}}.
inline constexpr auto kReplicatedKeyOutcome = tagged<records::ReplicatedKeyOutcome>(
    "ReplicatedKeyOutcome", EnumForm::external, {}, unit("inserted"), unit("upgraded"),
    unit("rebound"), unit("unchanged"), struct_variant("refused", outcome_tables::kKeyRefused),
    unit("superseded"));
// With the internal form a plain variant is an object too: "inserted" becomes
// {"outcome":"inserted"}, and a refusal for skew becomes {"outcome":"refused","reason":"skew"},
// with no nested object.
inline constexpr auto kLineageCosignOutcome = tagged<records::LineageCosignOutcome>(
    "LineageCosignOutcome", EnumForm::internal, "outcome", unit("inserted"), unit("unchanged"),
    unit("held_for_unknown_head"),
    struct_variant("refused", outcome_tables::kLineageCosignRefused));
// A duplicate is {"kind":"duplicate"} with nothing beside it; only "supplied" carries the two
// novelty members.
inline constexpr auto kAccordAdmissionEffect = tagged<records::AccordAdmissionEffect>(
    "AccordAdmissionEffect", EnumForm::internal, "kind",
    struct_variant("supplied", outcome_tables::kSupplied), unit("duplicate"));

// Two members name their form explicitly: `effect` uses the tagged description above, so a
// duplicate appears as "effect":{"kind":"duplicate"}, and the withdrawals are a list of text
// pairs. The list is required, so an admission that projects no withdrawals still carries an empty
// one.
template <>
inline constexpr auto fields<records::AccordEvidenceAdmission> =
    table<records::AccordEvidenceAdmission>(
        "AccordEvidenceAdmission",
        required("proposal_digest", &records::AccordEvidenceAdmission::proposal_digest),
        required("yes", &records::AccordEvidenceAdmission::yes),
        required("threshold", &records::AccordEvidenceAdmission::threshold),
        required("roster_size", &records::AccordEvidenceAdmission::roster_size),
        required("effect", &records::AccordEvidenceAdmission::effect, kAccordAdmissionEffect),
        required("withdrawals_projected", &records::AccordEvidenceAdmission::withdrawals_projected,
                 list_of(pair_of(Text{}, Text{}))));

// Writers append the compact form and never fail. Readers take one value where `reader` stands
// and throw json::ParseError; the _text readers take a whole document.
void write_outcome(records::AttestationOutcome outcome, std::string& out);
void write_outcome(const records::TransportDestinationApplyOutcome& outcome, std::string& out);
void write_outcome(const records::ReplicatedCommunityOutcome& outcome, std::string& out);
void write_outcome(const records::ReplicatedAttestationOutcome& outcome, std::string& out);
void write_outcome(const records::ReplicatedKeyOutcome& outcome, std::string& out);
void write_outcome(const records::LineageCosignOutcome& outcome, std::string& out);
void write_outcome(const records::AccordEvidenceAdmission& admission, std::string& out);
// The two-argument call finds its overload by ordinary lookup from this point, since
// argument-dependent lookup searches the namespaces of the record types and not this one. Declare
// a new overload above this template, or the string form will not see it. The differing argument
// count keeps the template from calling itself.
template <typename T>
std::string write_outcome(const T& outcome) {
  // The overloads append without clearing, so starting from an empty string makes the result the
  // outcome alone. AttestationOutcome::Inserted gives ten characters, the word with its JSON
  // quotes.
  std::string out;
  write_outcome(outcome, out);
  return out;
}

// Functions that differ only in return type cannot be overloaded, so each reader carries the name
// of its type where the writers share one. Use these inside the reader of an enclosing value.
records::AttestationOutcome read_attestation_outcome(base::json::Reader& reader);
records::TransportDestinationApplyOutcome read_transport_destination_apply_outcome(
    base::json::Reader& reader);
records::ReplicatedCommunityOutcome read_replicated_community_outcome(base::json::Reader& reader);
records::ReplicatedAttestationOutcome read_replicated_attestation_outcome(
    base::json::Reader& reader);
records::ReplicatedKeyOutcome read_replicated_key_outcome(base::json::Reader& reader);
records::LineageCosignOutcome read_lineage_cosign_outcome(base::json::Reader& reader);
records::AccordEvidenceAdmission read_accord_evidence_admission(base::json::Reader& reader);

// The text must be JSON, not a bare word: "Inserted" has to arrive with its double quotes.
records::AttestationOutcome read_attestation_outcome_text(std::string_view text);
records::TransportDestinationApplyOutcome read_transport_destination_apply_outcome_text(
    std::string_view text);
records::ReplicatedCommunityOutcome read_replicated_community_outcome_text(std::string_view text);
records::ReplicatedAttestationOutcome read_replicated_attestation_outcome_text(
    std::string_view text);
records::ReplicatedKeyOutcome read_replicated_key_outcome_text(std::string_view text);
records::LineageCosignOutcome read_lineage_cosign_outcome_text(std::string_view text);
records::AccordEvidenceAdmission read_accord_evidence_admission_text(std::string_view text);

// The `binding_provenance` word, for the transport destination's reader and writer.
records::BindingProvenance read_binding_provenance(base::json::Reader& reader);
// The returned view is the bare word without JSON quotes and owns no characters.
std::string_view binding_provenance_word(records::BindingProvenance provenance);

}  // namespace fenra::codecs
