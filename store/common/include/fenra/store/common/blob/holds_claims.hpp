#pragma once

// Reading the envelopes of holds_bytes claims and of their retractions, as both relational
// stores list a blob's holders: an envelope column that does not parse is skipped by the caller,
// never refused.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::store::blob {

// The JSON document of an envelope column, or none when it does not parse.
std::optional<base::json::Value> parsed_envelope(const std::string& text);

// Whether the envelope's "evidence_refs" array holds the string `sha256_hex` byte for byte.
bool cites_hash(const base::json::Value& envelope, std::string_view sha256_hex);

// Whether the envelope's string "references_attestation_id" is `attestation_id`.
bool names_attestation(const base::json::Value& envelope, std::string_view attestation_id);

}  // namespace fenra::store::blob
