#pragma once

// The JSON bodies of signed envelopes that several writers build alike, and the typed members
// that several readers take out of one: built and read here once, so every writer puts the same
// members and every reader refuses a missing or ill-typed one with the same words. Envelopes are
// signed through their canonical form, so member order is immaterial. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/touch_claim.hpp"

namespace fenra::federation::admission {

// {"target_key_id", "target_kind", "fresh_as_of" (RFC 3339, "+00:00", 0/3/6/9 fraction digits as
// the instant needs), "signer_form", "attesting_key_id", "cohort_scope"} of the claim.
base::json::Object touch_claim_envelope(const records::SignedTouchClaim& claim);

// A JSON array of the strings, in order.
base::json::Value strings_to_json_array(const std::vector<std::string>& strings);

// The string elements of an array, in order, others skipped; none when `array` is absent or is
// no array.
std::optional<std::vector<std::string>> json_array_strings(const base::json::Value* array);

// The text `references_attestation_id` of a "recants", "withdraws" or "supersedes" row's
// envelope; none for any other type, a non-object envelope, a missing or non-string member.
std::optional<std::string> referenced_attestation_id(const records::Attestation& row);

// The raw lengths of the members of a record's `encryption_pubkeys`.
inline constexpr std::size_t kX25519PubkeyBytes = 32;
inline constexpr std::size_t kMlKem768PubkeyBytes = 1184;

// One member of `encryption_pubkeys` (standard base64), decoded and held to its raw length:
// "encryption_pubkeys.<name> not valid base64: <decoder's text>" or "encryption_pubkeys.<name>
// must be <expected> raw bytes, got <actual>" (invalid argument).
std::vector<std::uint8_t> decode_encryption_pubkey(std::string_view name, std::string_view text,
                                                   std::size_t expected);

}  // namespace fenra::federation::admission
