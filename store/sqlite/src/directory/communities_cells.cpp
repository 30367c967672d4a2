// SqliteDirectory: the geographic containment read. The store reads every geographic community;
// the shared selection (federation/geo) keeps those whose constraint cell contains the asked one.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/geo/community_cells.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"

namespace fenra::store::sqlite {

std::vector<records::Community> SqliteDirectory::communities_containing(
    std::string_view cell) const {
  const std::string asked(cell);
  std::vector<records::Community> geographic;
  try {
    geographic = backend_->run_reader_task(
        [](Connection& connection) { return select_geographic_communities(connection); });
  } catch (const records::FederationError&) {
    throw;
  } catch (const base::Error& e) {
    throw records::FederationError::backend(std::string("communities_containing: ") + e.what());
  }
  return federation::geo::communities_containing_cell(std::move(geographic), asked);
}

}  // namespace fenra::store::sqlite
