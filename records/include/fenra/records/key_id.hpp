#pragma once

// The federation key id: a slug of a human label, a hyphen, and ten characters of the key's
// fingerprint, e.g. "node-7-ab3xq2m4kd" for "Node 7". The fingerprint part is the first ten
// characters of the base32 (RFC 4648, no padding) SHA-256 of the 32-byte Ed25519 key, lower
// case; the slug keeps the ASCII letters and digits of the Unicode lower-cased label and turns
// every run of anything else into one hyphen. A label with no such character gives "id-".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fenra::records {

// Cannot fail. Bytes of `label` that are not valid UTF-8 count as separators.
std::string format_key_id(std::string_view label, std::span<const std::uint8_t, 32> public_key);

// Whether `key_id` names `public_key`: its part after the last hyphen must be the ten-character
// fingerprint format_key_id gives that key, byte for byte (another case, a character more or
// less, or a key id without any hyphen does not match). The label in front of the last hyphen is
// not examined (it may itself hold hyphens, or be empty). Used when an announce's attestation is
// validated, after its self-signature has verified.
bool key_id_matches_pubkey(std::string_view key_id, std::span<const std::uint8_t, 32> public_key);

}  // namespace fenra::records
