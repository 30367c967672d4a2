#pragma once

// Whether a key id names a given Ed25519 public key: its part after the last hyphen must be the
// ten-character fingerprint that format_key_id gives that key. The label in front of the last
// hyphen is not examined (it may itself hold hyphens, or be empty). Used when an announce's
// attestation is validated, after its self-signature has verified.
//
// Pure; any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace fenra::persist::store::sqlite {

// Compares bytes exactly: a fingerprint in another case, with a character more or less, or a
// key id without any hyphen does not match.
bool key_id_matches_pubkey(std::string_view key_id, std::span<const std::uint8_t, 32> public_key);

}  // namespace fenra::persist::store::sqlite
