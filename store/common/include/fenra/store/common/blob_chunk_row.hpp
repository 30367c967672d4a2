#pragma once

// One chunk row as the relational stores write a chunk DAG's chunks.
//
// Threads: a plain value.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store {

// One chunk blob of a DAG; media type NULL, scope, tier and author the column defaults.
struct BlobChunkRow {
  federation::BlobHash sha256{};
  std::string storage_kind;
  std::optional<federation::BlobBytes> bytes_inline;
  std::optional<std::string> external_ref;
  std::int64_t size_bytes = 0;
};

}  // namespace fenra::store
