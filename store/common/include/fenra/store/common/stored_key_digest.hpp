#pragma once

// The name a revocation gives a key by, worked out from a key record's stored public key: the
// lower-case hex SHA-256 of the raw Ed25519 key. Every store applies this one rule wherever it
// matches revocations to key records (listings, the revoked filter, the SQLite digest backfill),
// so a key is revoked on one store exactly when it is revoked on the others.
//
// The stored text is read with the Unicode White_Space at its ends trimmed away, then as
// strict standard base64 (padding required, non-canonical trailing bits refused) of exactly 32
// bytes. Anything else has no digest: such a key is never named by a revocation's digest.

#include <optional>
#include <string>
#include <string_view>

namespace fenra::store {

std::optional<std::string> stored_key_digest(std::string_view pubkey_base64);

}  // namespace fenra::store
