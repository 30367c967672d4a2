#pragma once

// The correlation store (fenra/store/correlations.hpp) over a PostgreSQL backend.

#include <memory>

namespace fenra::store::correlations {
class CorrelationStore;
}  // namespace fenra::store::correlations

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<correlations::CorrelationStore> make_correlation_store(
    std::shared_ptr<PostgresBackend> backend);

}  // namespace fenra::store::postgres
