// store::page_reads (see fenra/store/page_reads.hpp): a relational backend's own page reads,
// else the one-by-one form over the backend's stores.

#include "fenra/store/page_reads.hpp"

#include <memory>

#include "fenra/store/backend.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/page_reads.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/page_reads.hpp"

namespace fenra::store {

std::unique_ptr<PageReads> page_reads(const std::shared_ptr<Backend>& backend) {
  if (auto sqlite = std::dynamic_pointer_cast<sqlite::SqliteBackend>(backend)) {
    return sqlite::make_page_reads(sqlite);
  }
  if (auto postgres = std::dynamic_pointer_cast<postgres::PostgresBackend>(backend)) {
    return postgres::make_page_reads(postgres);
  }
  return one_by_one_page_reads(*backend);
}

}  // namespace fenra::store
