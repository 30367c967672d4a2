#pragma once

// The registration of an agent's trace-signing key in accord_public_keys on SQLite: stored
// under its key id unless the id is taken, never overwritten (rotation is a new key id).

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

// Inserts (key_id, public_key_base64, algorithm, description, expires_at, added_by) on the
// writer, doing nothing when the key id exists; `expires_at` is stored as "+00:00" text with
// 0, 3, 6 or 9 fraction digits. None when the row was inserted, else the stored
// public_key_base64 of that key id, whatever it holds. The insert and the read run back to back
// under the writer's lock, so the stored row cannot go away between them. Throws
// StoreError::backend "register_accord_public_key: {SQLite error}".
std::optional<std::string> register_accord_public_key(
    SqliteBackend& backend, const std::string& key_id, const std::string& public_key_base64,
    const std::string& algorithm, const std::optional<std::string>& description,
    const std::optional<base::Instant>& expires_at, const std::optional<std::string>& added_by);

}  // namespace fenra::store::sqlite
