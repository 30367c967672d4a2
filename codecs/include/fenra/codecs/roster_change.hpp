#pragma once

// JSON forms of the roster-change records. `RosterMember`: `key_id` and `joined_at` required,
// `role` left out when none. `AdmitSpec`: no member required (an empty object is an AdmitSpec
// with empty authority text and no cosignatures). `RevokeSpec`: only `effective_at` required;
// absent authority texts read as empty text, not as none. Nulls are refused except where a
// member is optional.

#include <string>
#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/roster_change.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::RosterMember> =
    table<records::RosterMember>("RosterMember", required("key_id", &records::RosterMember::key_id),
                                 required("joined_at", &records::RosterMember::joined_at),
                                 optional_omitted("role", &records::RosterMember::role));

template <>
inline constexpr auto fields<records::AdmitSpec> = table<records::AdmitSpec>(
    "AdmitSpec", defaulted("authority_key_id", &records::AdmitSpec::authority_key_id),
    defaulted("scrub_signature_classical", &records::AdmitSpec::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::AdmitSpec::scrub_signature_pqc),
    defaulted("cosignatures", &records::AdmitSpec::cosignatures));

template <>
inline constexpr auto fields<records::RevokeSpec> = table<records::RevokeSpec>(
    "RevokeSpec", required("effective_at", &records::RevokeSpec::effective_at),
    optional_omitted("reason", &records::RevokeSpec::reason),
    defaulted("witness_set", &records::RevokeSpec::witness_set),
    defaulted("authority_key_id", &records::RevokeSpec::authority_key_id),
    defaulted("scrub_signature_classical", &records::RevokeSpec::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::RevokeSpec::scrub_signature_pqc));

// Whole-document reads, object or positional array form; throw json::ParseError.
records::RosterMember read_roster_member_text(std::string_view text);
records::AdmitSpec read_admit_spec_text(std::string_view text);
records::RevokeSpec read_revoke_spec_text(std::string_view text);

void write_roster_member(const records::RosterMember& member, std::string& out);
void write_admit_spec(const records::AdmitSpec& admit, std::string& out);
void write_revoke_spec(const records::RevokeSpec& revoke, std::string& out);

}  // namespace fenra::codecs
