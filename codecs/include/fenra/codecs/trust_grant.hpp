#pragma once

// JSON forms of a trust grant and of its signed form. `TrustGrant`: six members in table
// order, `trust_domains` and `expires_at` optional and left out when none (an empty domain list
// is written as an empty array); the array form of six, whose optional trailing elements may be
// missing. Trust type and relationship are unit-variant words. `SignedTrustGrant`: the grant
// and the granter's two signature texts, the post-quantum one null when absent. `TrustFilter`:
// the listing filter as callers send it.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/trust_grant.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::TrustType> =
    word_table<records::TrustType>("TrustType", EnumForm::external,
                                   {{records::TrustType::temporary, "temporary"},
                                    {records::TrustType::partnered, "partnered"},
                                    {records::TrustType::anonymous, "anonymous"}});

template <>
inline constexpr auto enum_words<records::TrustRelationship> =
    word_table<records::TrustRelationship>("TrustRelationship", EnumForm::external,
                                           {{records::TrustRelationship::direct, "direct"},
                                            {records::TrustRelationship::registry, "registry"}});

template <>
inline constexpr auto fields<records::TrustGrant> = table<records::TrustGrant>(
    "TrustGrant", required("key", &records::TrustGrant::key),
    required("trust_type", &records::TrustGrant::trust_type),
    required("trust_relationship", &records::TrustGrant::trust_relationship),
    optional_omitted("trust_domains", &records::TrustGrant::trust_domains),
    required("trusted_by", &records::TrustGrant::trusted_by),
    optional_omitted("expires_at", &records::TrustGrant::expires_at));

template <>
inline constexpr auto fields<records::SignedTrustGrant> = table<records::SignedTrustGrant>(
    "SignedTrustGrant", required("grant", &records::SignedTrustGrant::grant),
    required("signature_classical_base64", &records::SignedTrustGrant::signature_classical_base64),
    optional_null("signature_pqc_base64", &records::SignedTrustGrant::signature_pqc_base64));

// The trusted-key listing's filter: every member optional, `include_expired` false when absent.
template <>
inline constexpr auto fields<records::TrustFilter> = table<records::TrustFilter>(
    "TrustFilter", optional_omitted("trust_type", &records::TrustFilter::trust_type),
    optional_omitted("trust_relationship", &records::TrustFilter::trust_relationship),
    optional_omitted("domain", &records::TrustFilter::domain),
    defaulted("include_expired", &records::TrustFilter::include_expired));

// The filter as callers send it, words unchecked; `include_expired` false when absent, null
// refused.
template <>
inline constexpr auto fields<records::TrustFilterWire> = table<records::TrustFilterWire>(
    "TrustFilter", optional_omitted("trust_type", &records::TrustFilterWire::trust_type),
    optional_omitted("trust_relationship", &records::TrustFilterWire::trust_relationship),
    optional_omitted("domain", &records::TrustFilterWire::domain),
    defaulted("include_expired", &records::TrustFilterWire::include_expired));

// The revoker's signed revocation; the post-quantum signature null when absent.
template <>
inline constexpr auto fields<records::SignedTrustRevocation> =
    table<records::SignedTrustRevocation>(
        "SignedTrustRevocation", required("key", &records::SignedTrustRevocation::key),
        required("revoked_by", &records::SignedTrustRevocation::revoked_by),
        required("revoked_at", &records::SignedTrustRevocation::revoked_at),
        required("signature_classical_base64",
                 &records::SignedTrustRevocation::signature_classical_base64),
        optional_null("signature_pqc_base64",
                      &records::SignedTrustRevocation::signature_pqc_base64));

// A stored grant as the lookup and the listing show it: `trust_domains` and `expires_at` left
// out when none.
template <>
inline constexpr auto fields<records::TrustRow> = table<records::TrustRow>(
    "TrustRow", required("key", &records::TrustRow::key_id),
    required("trust_type", &records::TrustRow::trust_type),
    required("trust_relationship", &records::TrustRow::trust_relationship),
    optional_omitted("trust_domains", &records::TrustRow::trust_domains),
    required("trusted_by", &records::TrustRow::trusted_by),
    required("trusted_at", &records::TrustRow::trusted_at),
    optional_omitted("expires_at", &records::TrustRow::expires_at));

// Whole-document reads; throw json::ParseError.
records::TrustGrant read_trust_grant_text(std::string_view text);
records::TrustFilter read_trust_filter_text(std::string_view text);
records::SignedTrustGrant read_signed_trust_grant_text(std::string_view text);
records::TrustFilterWire read_trust_filter_wire_text(std::string_view text);
records::SignedTrustRevocation read_signed_trust_revocation_text(std::string_view text);

// Compact JSON of one row, and of a list of rows as one array.
void write_trust_row(const records::TrustRow& row, std::string& out);
void write_trust_rows(const std::vector<records::TrustRow>& rows, std::string& out);

void write_trust_grant(const records::TrustGrant& grant, std::string& out);
void write_signed_trust_grant(const records::SignedTrustGrant& grant, std::string& out);

}  // namespace fenra::codecs
