/*
 * Runs the genesis seed install against a backend as it is opened. It creates a PostgresDirectory
 * over the backend and gives the installer a callback that writes the seed's rows through that
 * directory, or nothing when there is no seed. A failure text returned by the installer is thrown
 * as a StoreError.
 */
#include "fenra/store/postgres/genesis_open.hpp"

#include <optional>
#include <string>

#include "fenra/federation/genesis/install.hpp"
#include "fenra/federation/genesis/seed_rows.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

void install_genesis_on_open(const std::shared_ptr<PostgresBackend>& backend) {
  const std::shared_ptr<PostgresDirectory> owned = PostgresDirectory::create(backend);
  const PostgresDirectory& directory = *owned;
  const std::optional<std::string> failure =
      federation::genesis::install_genesis_seed_on_open(directory, [&] {
        if (const auto seed = federation::genesis::accord_holder_seed()) {
          federation::genesis::write_accord_holder_seed(
              *seed, [&](const records::KeyRecord& row) {
                return directory.insert_genesis_seed_row(row);
              });
        }
      });
  if (failure) throw StoreError::backend(*failure);
}

}  // namespace fenra::store::postgres
