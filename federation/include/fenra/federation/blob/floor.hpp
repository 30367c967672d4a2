#pragma once

// Rules shared by the blob writers of every store: the storage floor (which crypto tier a row
// of a given cohort may be recorded at), the shape of an at-rest envelope, and the printing of
// optional key ids in refusal texts.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::blob {

// self and family: any tier but plaintext; community and affiliations: any but
// invisible_encrypted; every other word (the commons cohorts and words outside the seven):
// plaintext only. Otherwise BlobError invalid argument "storage floor: a {cohort_scope} row
// cannot be recorded at tier {Tier} (BLOB_ENCRYPTION_AT_REST.md §11.1)", the scope as the
// caller gave it in double quotes (quoted_debug).
void check_storage_floor(std::string_view cohort_scope, CryptoTier tier);

// An at-rest envelope: the 8-byte magic ("FNBLOB" 0x01 0x00), a 12-byte nonce, then the
// ciphertext with its 16-byte tag, so a sealed body is 36 bytes longer than its plaintext.
inline constexpr std::size_t kAtRestHeaderBytes = 20;
inline constexpr std::size_t kAtRestOverheadBytes = 36;
// None when the bytes have the shape; else the refusal's cause: "body is {length} bytes, shorter
// than the 20-byte envelope header" or "body does not carry the at-rest envelope magic prefix".
std::optional<std::string> at_rest_envelope_fault(std::span<const std::uint8_t> bytes);

// None, or Some("id") with the id's quotes, backslashes and control characters escaped.
std::string optional_debug(const std::optional<std::string>& value);
// "id" with the same escapes (NUL as \0, every Unicode control escaped): the shared debug quote.
std::string quoted_debug(std::string_view value);
// A score or threshold as blob texts print it: the shortest decimal that reads back as the same
// value, never in exponent form, a whole number without a point.
std::string score_text(double value);

}  // namespace fenra::federation::blob
