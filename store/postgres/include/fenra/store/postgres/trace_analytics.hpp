#pragma once

// The analytics statements (fenra/store/trace_analytics.hpp) over a PostgreSQL backend.

#include <memory>

namespace fenra::store::trace {
class TraceAnalytics;
}

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<trace::TraceAnalytics> make_trace_analytics(
    std::shared_ptr<PostgresBackend> backend);

}  // namespace fenra::store::postgres
