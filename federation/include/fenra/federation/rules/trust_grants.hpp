#pragma once

// The rules every store applies to a directory trust grant before it writes one: the pinned
// signing forms of a grant and of its revocation, the proof that the granter (or revoker)
// signed them with the hybrid keys its own directory record holds, the shape of a grant, and
// the listing's filter over read rows. Written once here so that the three backends check the
// same things in the same order; only the single write differs per store.
//
// A key the caller names proves nothing: the proof looks the signer up in the directory, under
// the strict policy, so a grant without its ML-DSA-65 half never passes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/public_key_lookup.hpp"
#include "fenra/records/trust_grant.hpp"

namespace fenra::federation::rules {

// "temporary", "partnered", "anonymous"; "direct", "registry".
std::string_view trust_word(records::TrustType type) noexcept;
std::string_view trust_word(records::TrustRelationship relationship) noexcept;
// The word's value, or none for any other text (exact, case-sensitive).
std::optional<records::TrustType> parse_trust_type(std::string_view word) noexcept;
std::optional<records::TrustRelationship> parse_trust_relationship(std::string_view word) noexcept;

// A stored row's two words read back; a word outside the vocabularies is the backend error
// "{label}unknown trust_type: {word}" (or "unknown trust_relationship: {word}"), type first.
std::pair<records::TrustType, records::TrustRelationship> stored_trust_words(
    std::string_view type, std::string_view relationship, std::string_view label);

// RFC 8785 bytes of {"domain": "fenra.trust.grant.v1", "grant": {key, trust_type,
// trust_relationship, trust_domains when present, trusted_by, expires_at when present (UTC, "Z",
// 0/3/6/9 fraction digits)}}. A failure is invalid_argument "trust grant canonicalize: {}".
std::string trust_grant_signing_bytes(const records::TrustGrant& grant);

// RFC 8785 bytes of {"domain": "fenra.trust.revocation.v1", key, revoked_at (UTC, exactly six
// fraction digits, cut, "Z"), revoked_by}. A failure is invalid_argument "trust revocation
// canonicalize: {}".
std::string trust_revocation_signing_bytes(std::string_view key, std::string_view revoked_by,
                                           base::Instant revoked_at);

// The granter (trusted_by) or revoker (revoked_by) proved the signing form with both halves of
// its directory-pinned hybrid key, else invalid_argument naming it and the verifier's message.
void check_trust_grant_authority(const records::PublicKeyLookup& directory,
                                 const records::SignedTrustGrant& grant);
void check_trust_revocation_authority(const records::PublicKeyLookup& directory,
                                      const records::SignedTrustRevocation& revocation);

// The shape a stored grant must have; the first failing check, as invalid_argument: an empty
// key or granter, self-trust, a registry grant without domains, a direct grant with a domain
// list (an empty one too). The expiry is not checked.
void validate_trust_grant(const records::TrustGrant& grant);

// The stored granter of `key` must be the revoker when one is stored, else invalid_argument.
void check_trust_revoker(std::string_view key, const std::optional<std::string>& stored_granter,
                         std::string_view revoked_by);

// Whether a granted row stays in a listing: live at `now` (expiry unset or strictly later)
// unless expired ones are asked for, of the filter's type and relationship, holding its domain.
bool trust_row_listed(const records::TrustRow& row, const records::TrustFilter& filter,
                      base::Instant now);
// Newest trusted_at first, ties by key id descending (byte order).
void sort_trust_rows(std::vector<records::TrustRow>& rows);

}  // namespace fenra::federation::rules
