#pragma once

// The incident store of the PostgreSQL store (fenra/store/incidents.hpp), over the backend it is
// given.

#include <memory>

namespace fenra::store::incidents {
class IncidentStore;
}

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<incidents::IncidentStore> make_incident_store(
    std::shared_ptr<PostgresBackend> backend);

}  // namespace fenra::store::postgres
