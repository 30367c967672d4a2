/*
 * Picks the incident store for a backend through relational_store, and throws an error built by
 * kIncidentErrors when neither factory yields a store, instead of returning null.
 */
#include "fenra/store/incidents.hpp"

#include <memory>

#include "fenra/store/postgres/incident_store.hpp"
#include "fenra/store/sqlite/incident_store.hpp"
#include "relational_store.hpp"

namespace fenra::store::incidents {

std::unique_ptr<IncidentStore> incident_store(std::shared_ptr<Backend> backend) {
  if (auto store =
          relational_store(backend, &sqlite::make_incident_store, &postgres::make_incident_store))
    return store;
  throw kIncidentErrors.backend("this store keeps no incidents");
}

}  // namespace fenra::store::incidents
