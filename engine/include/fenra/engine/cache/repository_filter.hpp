#pragma once

// The filter of a repository statistics read, as the read cache keys it. The type is the
// stores' own (store/common/read_query/repository_statistics.hpp): the cache digests the very
// value the statement is built from.

#include "fenra/store/common/read_query/repository_statistics.hpp"

namespace fenra::engine::cache {

using store::read_query::RepositoryFilter;

}  // namespace fenra::engine::cache
