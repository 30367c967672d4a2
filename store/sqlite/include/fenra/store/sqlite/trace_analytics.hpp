#pragma once

// The analytics statements (fenra/store/trace_analytics.hpp) over a SQLite backend.

#include <memory>

namespace fenra::store::trace {
class TraceAnalytics;
}

namespace fenra::store::sqlite {

class SqliteBackend;

std::unique_ptr<trace::TraceAnalytics> make_trace_analytics(std::shared_ptr<SqliteBackend> backend);

}  // namespace fenra::store::sqlite
