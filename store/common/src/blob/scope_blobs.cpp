/*
 * Moves federation_scope_blobs columns between their stored form and the in-memory types, checking
 * ranges and lengths on the way. A value that cannot be written is reported as an invalid
 * argument, while a stored value that does not fit its type is reported as a backend error. A
 * negative stored epoch is the exception and reads as 0.
 */
#include "fenra/store/common/blob/scope_blobs.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace fenra::store::blob {

namespace {

// N comes from the caller's array type. The size test has to precede the copy, because a longer
// blob would overrun `out` and a shorter one would leave zero bytes at its end.
template <std::size_t N>
std::array<std::uint8_t, N> exact_bytes(std::span<const std::uint8_t> stored,
                                        std::string_view column) {
  if (stored.size() != N) {
    throw federation::BlobError::backend("federation_scope_blobs." + std::string(column) + " is " +
                                         std::to_string(stored.size()) + " bytes, expected " +
                                         std::to_string(N));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(stored.begin(), stored.end(), out.begin());
  return out;
}

}  // namespace

// 2^63 - 1 is the largest epoch that passes; 2^63 throws instead of wrapping to a negative number.
// `column` changes the wording alone.
std::int64_t scope_blob_epoch_to_i64(std::uint64_t epoch, federation::SizeColumn column) {
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw federation::BlobError::invalid_argument(
        column == federation::SizeColumn::SqliteInteger
            ? "group_dek_epoch exceeds i64 \u2014 federation_scope_blobs.group_dek_epoch is INTEGER"
            : "group_dek_epoch exceeds i64 \u2014 federation_scope_blobs.group_dek_epoch is "
              "BIGINT");
  }
  return static_cast<std::int64_t>(epoch);
}

std::uint16_t stored_scope_symbol_index(std::int64_t stored) {
  // 65535 passes, while 65536 would wrap to 0 in the cast below if it were let through.
  if (stored < 0 || stored > std::numeric_limits<std::uint16_t>::max()) {
    throw federation::BlobError::backend("federation_scope_blobs.symbol_index out of u16 range: " +
                                         std::to_string(stored));
  }
  return static_cast<std::uint16_t>(stored);
}

federation::ScopeBlobNonce stored_scope_nonce(std::span<const std::uint8_t> stored) {
  return exact_bytes<std::tuple_size_v<federation::ScopeBlobNonce>>(stored, "nonce");
}

federation::ScopeBlobTag stored_scope_tag(std::span<const std::uint8_t> stored) {
  return exact_bytes<std::tuple_size_v<federation::ScopeBlobTag>>(stored, "tag");
}

// Cannot throw, so it clamps: -1 gives 0, where a bare cast would give 2^64 - 1.
std::uint64_t stored_scope_epoch(std::int64_t stored) noexcept {
  return stored < 0 ? 0 : static_cast<std::uint64_t>(stored);
}

}  // namespace fenra::store::blob
