#pragma once

// The reads that trace verification makes of federation_keys: the Ed25519 key of one key id
// while that key is unexpired, and, after a miss, how many keys are unexpired and the smallest
// of their key ids.
//
// Unexpired: valid_until is NULL, or it reads as an instant later than now. SQLite decides it in
// the statement, comparing julianday() of valid_until with julianday('now'): valid_until is
// stored as RFC 3339 text ("...T...+00:00") while SQLite's own current-time text has a space
// where RFC 3339 has 'T', so a text comparison would keep a key alive for the rest of the day on
// which it expired. A valid_until that is not a time text gives NULL there and counts as expired.
//
// Threads: the connection's (a reader, or the writer under its lock); nothing is written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

// The stored pubkey_ed25519_base64 of `key_id` while the key is unexpired. Throws SqliteError.
std::optional<std::string> select_unexpired_pubkey(Connection& connection, std::string_view key_id);

struct PublicKeySample {
  std::uint64_t count = 0;           // unexpired keys (a negative count reads as 0)
  std::vector<std::string> key_ids;  // the first of them in key_id order, at most the limit

  bool operator==(const PublicKeySample&) const = default;
};

// Two statements one after the other on `connection`, without a transaction: the count and the
// list may disagree by a key written or expiring in between. Throws SqliteError.
PublicKeySample select_public_key_sample(Connection& connection, std::int64_t limit);

// The unexpired Ed25519 key of `key_id`, decoded: standard padded base64 of exactly 32 bytes.
// None for an unknown or expired key (not told apart). Throws StoreError (backend):
// "lookup_public_key: {error}" for a failed read, "public_key_base64 decode: {error}",
// "public_key_base64 wrong length: got {length}, expected 32". The bytes are not checked to be
// a curve point here.
std::optional<std::array<std::uint8_t, 32>> lookup_unexpired_ed25519_key(SqliteBackend& backend,
                                                                         std::string_view key_id);

// select_public_key_sample with the limit clamped to the largest signed 64-bit value. Throws
// StoreError (backend) "sample_public_keys: {error}".
PublicKeySample sample_public_keys(SqliteBackend& backend, std::uint64_t limit);

}  // namespace fenra::store::sqlite
