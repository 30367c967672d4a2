#pragma once

// The JSON forms of organizations and organization memberships. Optional members are left out
// when none, never written as null, so neither the written form nor the row hash computed over
// it carries a null for them; `persist_row_hash` reads as the empty text when absent (null is
// refused) and is always written. The envelope is any JSON value, written back from its tree.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/organization.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::Organization> = table<records::Organization>(
    "Organization", required("attestation_id", &records::Organization::attestation_id),
    required("org_id", &records::Organization::org_id),
    required("name", &records::Organization::name),
    required("org_type", &records::Organization::org_type),
    optional_omitted("parent_org_id", &records::Organization::parent_org_id),
    optional_omitted("partner_id", &records::Organization::partner_id),
    required("status", &records::Organization::status),
    required("asserted_at", &records::Organization::asserted_at),
    optional_omitted("valid_until", &records::Organization::valid_until),
    required("attesting_key_id", &records::Organization::attesting_key_id),
    required("signed_envelope", &records::Organization::signed_envelope),
    required("ed25519_signature_base64", &records::Organization::ed25519_signature_base64),
    optional_omitted("mldsa65_signature_base64", &records::Organization::mldsa65_signature_base64),
    optional_omitted("withdrawn_at", &records::Organization::withdrawn_at),
    defaulted("persist_row_hash", &records::Organization::persist_row_hash));

template <>
inline constexpr auto fields<records::OrgMembership> = table<records::OrgMembership>(
    "OrgMembership", required("attestation_id", &records::OrgMembership::attestation_id),
    required("user_id", &records::OrgMembership::user_id),
    required("org_id", &records::OrgMembership::org_id),
    required("role", &records::OrgMembership::role),
    required("status", &records::OrgMembership::status),
    required("asserted_at", &records::OrgMembership::asserted_at),
    optional_omitted("valid_until", &records::OrgMembership::valid_until),
    required("attesting_key_id", &records::OrgMembership::attesting_key_id),
    required("signed_envelope", &records::OrgMembership::signed_envelope),
    required("ed25519_signature_base64", &records::OrgMembership::ed25519_signature_base64),
    optional_omitted("mldsa65_signature_base64", &records::OrgMembership::mldsa65_signature_base64),
    optional_omitted("withdrawn_at", &records::OrgMembership::withdrawn_at),
    defaulted("persist_row_hash", &records::OrgMembership::persist_row_hash));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::Organization read_organization(base::json::Reader& reader);
records::Organization read_organization_bytes(std::string_view bytes);
records::Organization read_organization(const base::json::Value& value);
void write_organization(const records::Organization& record, std::string& out);
std::string write_organization(const records::Organization& record);
base::json::Value organization_value(const records::Organization& record);

records::OrgMembership read_org_membership(base::json::Reader& reader);
records::OrgMembership read_org_membership_bytes(std::string_view bytes);
records::OrgMembership read_org_membership(const base::json::Value& value);
void write_org_membership(const records::OrgMembership& record, std::string& out);
std::string write_org_membership(const records::OrgMembership& record);
base::json::Value org_membership_value(const records::OrgMembership& record);
template <>
inline constexpr auto fields<records::SignedOrganization> = table<records::SignedOrganization>(
    "SignedOrganization", required("organization", &records::SignedOrganization::organization));

template <>
inline constexpr auto fields<records::SignedOrgMembership> = table<records::SignedOrgMembership>(
    "SignedOrgMembership",
    required("org_membership", &records::SignedOrgMembership::org_membership));

// The wrappers are only read: a row is always written bare.
records::SignedOrganization read_signed_organization_bytes(std::string_view bytes);
records::SignedOrgMembership read_signed_org_membership_bytes(std::string_view bytes);

}  // namespace fenra::codecs
