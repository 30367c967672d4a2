#pragma once

// The repository statistics read of the engine: the filter's JSON form, the read through the
// engine's read cache and the JSON form of the answer. The per-trace rows come from the store
// the engine was built on (SQLite or PostgreSQL), the figures from the one shared rollup, so
// both stores answer the same text for the same traces.
//
// Threads: any caller thread. The cache is locked only inside each lookup and each insertion;
// two identical requests that both miss both read, and the later insertion replaces the earlier.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/store/common/read_query/repository_statistics.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::lens {

// The JSON object (or the array of its six values in member order) of a RepositoryFilter;
// only white space may follow it. Throws the reader's base::json::ParseError or
// codecs::ValueReadError; the caller words it.
store::read_query::RepositoryFilter read_repository_filter(std::string_view json_text);

// Resolves the caller (EngineError kInvalidArgument "caller admission resolution failed: {}"),
// answers from the read cache when an equal request under the same scope was computed within
// the cache's lifetime (cache_hit true, every other member as computed then), else reads the
// rows (ReadError kind backend, nothing cached), computes, caches and writes the statistics.
// "RepositoryStatistics encode: {}" should the writer fail; the entry stays cached.
std::string get_repository_statistics(const EngineParts& parts,
                                      const store::read_query::RepositoryFilter& filter,
                                      const std::optional<std::string>& caller_occurrence_key_id);

// Compact JSON, members in declaration order, maps in ascending key order.
std::string write_json(const store::read_query::RepositoryStatistics& statistics);

}  // namespace fenra::engine::lens
