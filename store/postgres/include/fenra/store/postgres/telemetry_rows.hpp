#pragma once

// The telemetry rows (fenra/store/telemetry.hpp) over a PostgreSQL backend.

#include <memory>

namespace fenra::store::telemetry {
class TelemetryRows;
}

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<telemetry::TelemetryRows> make_telemetry_rows(
    std::shared_ptr<PostgresBackend> backend);

}  // namespace fenra::store::postgres
