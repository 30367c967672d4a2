#pragma once

// The JSON form of a trusted grant: `root_key_id`, `grant_attestation_id` and `verdict`
// required, `conferral_plane` "Delegation" when missing and always written. The array form
// holds three or four values. Where a grant may be absent (the directory's answer) null stands
// for no grant.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/trust_root_verdict.hpp"
#include "fenra/codecs/verdicts.hpp"
#include "fenra/records/trusted_grant.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::TrustedGrant> = table<records::TrustedGrant>(
    "TrustedGrant", required("root_key_id", &records::TrustedGrant::root_key_id),
    required("grant_attestation_id", &records::TrustedGrant::grant_attestation_id),
    required("verdict", &records::TrustedGrant::verdict),
    defaulted("conferral_plane", &records::TrustedGrant::conferral_plane));

// Readers throw json::ParseError; a whole document, null reading as no grant.
std::optional<records::TrustedGrant> read_trusted_grant_text(std::string_view text);

// The grant, or null for none.
void write_trusted_grant(const std::optional<records::TrustedGrant>& grant, std::string& out);
std::string write_trusted_grant(const std::optional<records::TrustedGrant>& grant);

}  // namespace fenra::codecs
