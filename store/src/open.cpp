// store::open (see fenra/store/backend.hpp): the one place a connection string picks a backend.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/store/backend.hpp"
#include "fenra/store/common/connection_string.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/genesis_open.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store {

namespace {

// The connection string and the pool (no connection yet), then the migration phase on a dedicated connection, which is
// the first contact with the database, then the genesis seed.
std::shared_ptr<Backend> open_postgres(std::string_view dsn) {
  std::shared_ptr<postgres::PostgresBackend> backend;
  try {
    backend = postgres::PostgresBackend::open(dsn);
  } catch (const StoreError& e) {
    throw BackendOpenError(e.detail());  // "dsn parse: ..." or "pool create: ..."
  }
  try {
    postgres::run_migrations(*backend);
  } catch (const StoreError& e) {
    throw BackendOpenError(std::string("migrations: ") + e.what());
  }
  try {
    postgres::install_genesis_on_open(backend);
  } catch (const StoreError& e) {
    throw BackendOpenError(e.what());
  }
  return backend;
}

}  // namespace

std::shared_ptr<Backend> open(std::string_view dsn) {
  const std::optional<RecognizedDsn> recognized = recognize_dsn(dsn);
  if (recognized && recognized->form == DsnForm::kPostgres) return open_postgres(dsn);
  // Recognition, migrations, repairs and the genesis seed; an unrecognized string is refused
  // there before anything is opened.
  return sqlite::open_backend(dsn);
}

}  // namespace fenra::store
