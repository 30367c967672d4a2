#pragma once

// The telemetry rows (fenra/store/telemetry.hpp) over a SQLite backend.

#include <memory>

namespace fenra::store::telemetry {
class TelemetryRows;
}

namespace fenra::store::sqlite {

class SqliteBackend;

std::unique_ptr<telemetry::TelemetryRows> make_telemetry_rows(
    std::shared_ptr<SqliteBackend> backend);

}  // namespace fenra::store::sqlite
