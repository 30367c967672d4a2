#pragma once

// Reading single members of a signed envelope (a JSON object) for the admissions that hold a
// typed record against the envelope its signature covers. A reader looks the member up by its
// exact name, takes only the JSON type it expects, never trims or converts, and refuses naming
// the record kind and the member. An envelope that is not an object has no members.
//
// Every refusal is a FederationError of kind invalid argument.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::records {
class FederationError;
}

namespace fenra::federation::admission {

// A transport destination's optional text member: none when absent or null; "signed
// transport_destination envelope `<name>` must be a string" for any other non-text value.
std::optional<std::string> optional_envelope_string(const base::json::Value& envelope,
                                                    std::string_view name);

// An identity occurrence's required text member: "signed identity_occurrence envelope missing
// string field `<name>`" when it is absent, null or not a text.
std::string require_envelope_string(const base::json::Value& envelope, std::string_view name);

// An occurrence revocation's required instant: the missing-string-field refusal of that kind,
// or "signed identity_occurrence_revocation envelope `<name>` not RFC-3339: <parser's text>".
// Any UTC offset; the UTC instant, nanoseconds kept.
base::Instant require_envelope_instant(const base::json::Value& envelope, std::string_view name);

// A text already read from a transport destination's envelope, parsed as RFC 3339; "signed
// transport_destination envelope `<name>` not RFC-3339: <parser's text>" when it does not parse.
base::Instant parse_envelope_instant(std::string_view name, const std::string& text);

// The `subject_sha256_ed25519_raw` member of a moderation envelope: none when absent (or the
// envelope is not an object), the 32 bytes of exactly 64 lowercase hexadecimal digits, and
// otherwise "moderation_subject_digest_malformed: `subject_sha256_ed25519_raw` <member as
// compact JSON>: <reason> (FenraPersist#784)" (null is "not a string").
std::optional<std::array<std::uint8_t, 32>> moderation_subject_digest(
    const base::json::Value& envelope);

// The refusal of a canonical withdraw/supersede whose accord authority does not hold: kind
// canonical withdrawal authority invalid, carrying the subject and the reason.
records::FederationError canonical_withdrawal_authority_refusal(std::string subject,
                                                                std::string reason);

}  // namespace fenra::federation::admission
