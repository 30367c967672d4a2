#pragma once

// The rules of the scope-blob table (federation_scope_blobs) that every relational store shares:
// the epoch as the signed column binds it, and the checks of a stored row's columns as the row
// decoders read them. Each check refuses with the fixed text of its column as BlobError backend;
// a decoder calls them in column order so that the first column out of shape is the one named.
// Pure; any thread.

#include <cstdint>
#include <span>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::blob {

// The epoch as stored; above 2^63 - 1: BlobError invalid argument "group_dek_epoch exceeds i64
// — federation_scope_blobs.group_dek_epoch is INTEGER" (BIGINT for PostgreSQL).
std::int64_t scope_blob_epoch_to_i64(std::uint64_t epoch, federation::SizeColumn column);

// "federation_scope_blobs.symbol_index out of u16 range: {stored}" outside 0 to 65535.
std::uint16_t stored_scope_symbol_index(std::int64_t stored);
// "federation_scope_blobs.nonce is {n} bytes, expected 24".
federation::ScopeBlobNonce stored_scope_nonce(std::span<const std::uint8_t> stored);
// "federation_scope_blobs.tag is {n} bytes, expected 16".
federation::ScopeBlobTag stored_scope_tag(std::span<const std::uint8_t> stored);
// A negative stored epoch (which the column's CHECK keeps out) reads as 0.
std::uint64_t stored_scope_epoch(std::int64_t stored) noexcept;

}  // namespace fenra::store::blob
