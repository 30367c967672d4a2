#pragma once

// Trust grants as the audit chain carries them: an entry whose subject_kind is "trust_grant"
// holds a TrustGrantPayload, and its projection keeps federation_trust_grants current, one row
// per (grantee, granter, purpose, scope). The granter is the entry's actor; a revocation is a
// re-issue of the quadruple with an expiry of now.
//
// Threads: pure functions, apart from project_trust_grant, which writes through `rows`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::engine::audit {

using store::TrustGrantFilter;
using store::TrustGrantRow;
using store::TrustPurpose;

struct TrustGrantPayload {
  std::string grantee_key;
  TrustPurpose purpose = TrustPurpose::Technical;
  std::string scope;
  std::optional<base::Instant> expires_at;
  std::string rationale;
  bool operator==(const TrustGrantPayload&) const = default;
};

// grantee_key, purpose, scope, expires_at (only when present), rationale.
base::json::Value trust_grant_payload_value(const TrustGrantPayload& payload);
// "grantee_key", "purpose", "scope", "rationale" required, "expires_at" optional; repeats
// refused ("duplicate field `...`"). Throws base::Error with the decoder's text.
TrustGrantPayload decode_trust_grant_payload(const base::json::Value& payload);

// The subject kind that makes an entry a trust grant, compared byte for byte.
inline constexpr std::string_view kTrustGrantSubjectKind = "trust_grant";

// Projects a stored trust-grant entry into the grant table. `now` decides the revocation: an
// expiry present and not later than now marks the row revoked by the granter (on both backends,
// the first grant of a quadruple included); otherwise the row is live. Throws AuditError of the
// trust_grant kind ("payload deserialize: ...", "self-grant rejected (granter == grantee)",
// "UPSERT federation_trust_grants: ...").
void project_trust_grant(store::AuditRows& rows, const store::AuditEntry& entry, base::Instant now);

// The twelve fields in order; chain_event_hash as padded base64; an absent expires_at,
// revoked_at or revoked_by is left out.
std::string write_trust_grant_row(const TrustGrantRow& row);
// A JSON array of write_trust_grant_row objects in list order ("[]" when empty).
std::string write_trust_grant_rows(const std::vector<TrustGrantRow>& rows);

// Every member optional: an absent or null text or purpose sets no condition, an absent boolean
// is false; unknown members are skipped; the purpose must be one of its four lower-case words.
// Throws base::json::ParseError.
TrustGrantFilter read_trust_grant_filter(std::string_view text);

}  // namespace fenra::engine::audit

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<store::TrustPurpose> =
    word_table<store::TrustPurpose>("TrustPurpose", EnumForm::bare,
                                    {{store::TrustPurpose::Technical, "technical"},
                                     {store::TrustPurpose::Deferral, "deferral"},
                                     {store::TrustPurpose::Contribution, "contribution"},
                                     {store::TrustPurpose::Service, "service"}});

template <>
inline constexpr auto fields<store::TrustGrantFilter> = table<store::TrustGrantFilter>(
    // The array form carries the first four values (each may be null); the flags may be left off.
    "TrustGrantFilter",
    in_array_required(optional_omitted("grantee_key", &store::TrustGrantFilter::grantee_key)),
    in_array_required(optional_omitted("granter_key", &store::TrustGrantFilter::granter_key)),
    in_array_required(optional_omitted("purpose", &store::TrustGrantFilter::purpose)),
    in_array_required(optional_omitted("scope_prefix", &store::TrustGrantFilter::scope_prefix)),
    defaulted("include_revoked", &store::TrustGrantFilter::include_revoked),
    defaulted("include_expired", &store::TrustGrantFilter::include_expired));

}  // namespace fenra::codecs
