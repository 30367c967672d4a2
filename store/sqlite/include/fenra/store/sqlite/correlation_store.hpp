#pragma once

// The correlation store (fenra/store/correlations.hpp) over a SQLite backend.

#include <memory>

namespace fenra::store::correlations {
class CorrelationStore;
}  // namespace fenra::store::correlations

namespace fenra::store::sqlite {

class SqliteBackend;

std::unique_ptr<correlations::CorrelationStore> make_correlation_store(
    std::shared_ptr<SqliteBackend> backend);

}  // namespace fenra::store::sqlite
