#pragma once

// The checks every store makes, before it touches anything, on the two registers that sit beside
// the signed records: the known wire hashes peers advertised, and the peers that announced
// themselves without rooting in the directory. The stores keep the rows; these rules hold no
// state.
//
// Threads: pure functions.

#include <string_view>

namespace fenra::federation::rules {

// True when `content_hash` is exactly 64 characters of 0-9 and a-f.
bool is_canonical_content_hash(std::string_view content_hash) noexcept;

// Refuses a known wire hash that is not canonical with FederationError (invalid argument)
// "insert_known_wire_hash: "<hash>" is not a canonical content hash ...", the hash in its
// quoted debug form. Nothing is normalised: an upper-case or short value is refused, never
// lower-cased or padded.
void check_known_wire_hash(std::string_view content_hash);

// Refuses an announce with an empty key id or Ed25519 key (length zero) with FederationError
// (invalid argument) "record_announced_peer: key_id and pubkey_ed25519_base64 must be non-empty".
void check_announced_peer_arguments(std::string_view key_id,
                                    std::string_view pubkey_ed25519_base64);

// The refusal of an announce whose key id is recorded with another Ed25519 key: a key id keeps
// the first key it was announced with. FederationError (conflict).
[[noreturn]] void refuse_announced_peer_conflict(std::string_view key_id);

}  // namespace fenra::federation::rules
