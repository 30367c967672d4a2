#pragma once

// The serialized form of a group's roster signers, keyed by the field names; optional key ids
// are left out when absent.

#include <string>
#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/roster_signers.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::RosterSigner> = table<records::RosterSigner>(
    "RosterSigner", required("member_key_id", &records::RosterSigner::member_key_id),
    required("effective_at", &records::RosterSigner::effective_at),
    optional_omitted("authority_key_id", &records::RosterSigner::authority_key_id),
    required("cosigner_key_ids", &records::RosterSigner::cosigner_key_ids));

template <>
inline constexpr auto fields<records::RosterSigners> = table<records::RosterSigners>(
    "RosterSigners",
    optional_omitted("record_authority_key_id", &records::RosterSigners::record_authority_key_id),
    required("widening_signers", &records::RosterSigners::widening_signers),
    required("revocation_signers", &records::RosterSigners::revocation_signers));

// Throws json::ParseError.
records::RosterSigners read_roster_signers_text(std::string_view text);
void write_roster_signers(const records::RosterSigners& signers, std::string& out);

}  // namespace fenra::codecs
