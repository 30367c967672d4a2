#pragma once

// The registration of an agent's trace-signing key in fenralens.accord_public_keys: stored
// under its key id unless the id is taken, never overwritten (rotation is a new key id).

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::store::postgres {

class PostgresBackend;

// Inserts (key_id, public_key_base64, algorithm, description, expires_at, added_by) on a client
// taken with pool_get_with_retry, doing nothing when the key id exists, then (only then) reads
// the stored public_key_base64. None when the row was inserted, else the stored text; a row
// that went away between the two statements (they share no transaction), or a NULL key, reads
// as the key given, a harmless repeat. Throws StoreError::backend: the pool's text, "register
// insert: {e}", "register read: {e}", "register read col: {e}".
std::optional<std::string> register_accord_public_key(
    const PostgresBackend& backend, const std::string& key_id, const std::string& public_key_base64,
    const std::string& algorithm, const std::optional<std::string>& description,
    const std::optional<base::Instant>& expires_at, const std::optional<std::string>& added_by);

}  // namespace fenra::store::postgres
