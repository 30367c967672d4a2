#pragma once

// The JSON form of a crossing's description (records::ContextualIntegrity) and of its basis.
// Callers keep descriptions between calls and edit them by hand, so member names, variant words
// and refusal texts are fixed.
//
// Reading: the nine members in any order, or an array of the nine values in member order; a
// member the description does not name is refused, as is one inside `temporal_lifecycle`. The
// tagged axes (data subject, revocation authority, basis, content) are objects whose `kind`
// holds the variant word, anywhere among the members, with the variant's member beside it;
// other members there are ignored; an array of the word and the variant's member also reads. The audience is a bare word or a one-member object naming
// its group; receive mode and information type are bare words. Timestamps are RFC 3339 with
// any offset, kept in UTC to the nanosecond. A refusal is a base::json::ParseError whose text
// ends in " at line L column C".
//
// Writing: compact, members in member order, `kind` first in a tagged axis, no `expires_at`
// when the row does not expire. What is written reads back to an equal value. Never fails.

#include <string>
#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/mesh_crossing.hpp"
#include "fenra/codecs/record_forms.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/records/contextual_integrity.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::ReceiveMode> = word_table<records::ReceiveMode>(
    "ReceiveMode", EnumForm::external,
    {{records::ReceiveMode::BestEffort, "best_effort"},
     {records::ReceiveMode::Mandatory, "mandatory"}});

template <>
inline constexpr auto enum_words<records::InformationType> = word_table<records::InformationType>(
    "InformationType", EnumForm::external,
    {{records::InformationType::Consent, "consent"},
     {records::InformationType::Trace, "trace"},
     {records::InformationType::Scores, "scores"},
     {records::InformationType::Capacity, "capacity"},
     {records::InformationType::ContentClass, "content_class"},
     {records::InformationType::SubstrateHealth, "substrate_health"},
     {records::InformationType::Accord, "accord"},
     {records::InformationType::Moderation, "moderation"},
     {records::InformationType::ProvenanceBuildManifest, "provenance_build_manifest"},
     {records::InformationType::Chat, "chat"},
     {records::InformationType::SessionClaim, "session_claim"},
     {records::InformationType::Duty, "duty"},
     {records::InformationType::Unknown, "unknown"}});

namespace contextual_integrity_tables {

inline constexpr auto kKeys = table<records::data_subject::Keys>(
    "variant DataSubject::Keys", required("key_ids", &records::data_subject::Keys::key_ids));
inline constexpr auto kSubjects = table<records::revocation_authority::Subjects>(
    "variant RevocationAuthority::Subjects",
    required("key_ids", &records::revocation_authority::Subjects::key_ids));
inline constexpr auto kConsentGrant = table<records::crossing_basis::ConsentGrant>(
    "variant CrossingBasis::ConsentGrant",
    required("attestation_id", &records::crossing_basis::ConsentGrant::attestation_id));
inline constexpr auto kSha256Hex = table<records::content_ref::Sha256Hex>(
    "variant ContentRef::Sha256Hex", required("hash", &records::content_ref::Sha256Hex::hash));

// The variant words in declaration order, for the unknown-variant texts, where the C++ variant
// holds its alternatives in another order.
inline constexpr std::string_view kDataSubjectWords[] = {"nobody", "keys"};
inline constexpr std::string_view kRevocationWords[] = {"producer_only", "subjects"};

inline constexpr auto kLifecycleFields = table<records::Lifecycle>(
    "Lifecycle", required("asserted_at", &records::Lifecycle::asserted_at),
    optional_omitted("expires_at", &records::Lifecycle::expires_at));

}  // namespace contextual_integrity_tables

inline constexpr auto kDataSubject = [] {
  auto kind = tagged<records::DataSubject>(
      "DataSubject", EnumForm::internal, "kind",
      struct_variant("keys", contextual_integrity_tables::kKeys), unit("nobody"));
  kind.declared = contextual_integrity_tables::kDataSubjectWords;
  kind.positional = true;
  return kind;
}();

inline constexpr auto kRevocationAuthority = [] {
  auto kind = tagged<records::RevocationAuthority>(
      "RevocationAuthority", EnumForm::internal, "kind",
      struct_variant("subjects", contextual_integrity_tables::kSubjects), unit("producer_only"));
  kind.declared = contextual_integrity_tables::kRevocationWords;
  kind.positional = true;
  return kind;
}();

inline constexpr auto kCrossingBasis = [] {
  auto kind = tagged<records::CrossingBasis>(
      "CrossingBasis", EnumForm::internal, "kind", unit("producer_authority"),
      struct_variant("consent_grant", contextual_integrity_tables::kConsentGrant));
  kind.positional = true;
  return kind;
}();

inline constexpr auto kContentRef = [] {
  auto kind = tagged<records::ContentRef>(
      "ContentRef", EnumForm::internal, "kind",
      struct_variant("sha256_hex", contextual_integrity_tables::kSha256Hex));
  kind.positional = true;
  return kind;
}();

inline constexpr auto kLifecycle = closed_record(contextual_integrity_tables::kLifecycleFields);

inline constexpr auto kContextualIntegrityFields = table<records::ContextualIntegrity>(
    "ContextualIntegrity", required("sender", &records::ContextualIntegrity::sender),
    required("data_subject", &records::ContextualIntegrity::data_subject, kDataSubject),
    required("recipient_see", &records::ContextualIntegrity::recipient_see, kAudience),
    required("recipient_revoke", &records::ContextualIntegrity::recipient_revoke,
             kRevocationAuthority),
    required("recipient_receive", &records::ContextualIntegrity::recipient_receive),
    required("information_type", &records::ContextualIntegrity::information_type),
    required("transmission_principle", &records::ContextualIntegrity::transmission_principle,
             kCrossingBasis),
    required("temporal_lifecycle", &records::ContextualIntegrity::temporal_lifecycle, kLifecycle),
    required("content", &records::ContextualIntegrity::content, kContentRef));

inline constexpr auto kContextualIntegrity = closed_record(kContextualIntegrityFields);

// Whole-text readers: whitespace may surround the value, nothing else. Throw
// base::json::ParseError.
records::ContextualIntegrity read_contextual_integrity(std::string_view text);
records::CrossingBasis read_crossing_basis(std::string_view text);

// Compact text.
std::string write_contextual_integrity(const records::ContextualIntegrity& description);

}  // namespace fenra::codecs
