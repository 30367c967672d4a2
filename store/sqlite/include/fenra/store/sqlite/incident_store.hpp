#pragma once

// The incident store of the SQLite store (fenra/store/incidents.hpp), over the backend it is
// given.

#include <memory>

namespace fenra::store::incidents {
class IncidentStore;
}

namespace fenra::store::sqlite {

class SqliteBackend;

std::unique_ptr<incidents::IncidentStore> make_incident_store(
    std::shared_ptr<SqliteBackend> backend);

}  // namespace fenra::store::sqlite
