#pragma once

// The PostgreSQL store's page reads (fenra/store/page_reads.hpp): each kind of read one
// statement for the whole page.

#include <memory>

#include "fenra/store/page_reads.hpp"

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<PageReads> make_page_reads(const std::shared_ptr<PostgresBackend>& backend);

}  // namespace fenra::store::postgres
