#pragma once

// The SQLite store's page reads (fenra/store/page_reads.hpp): each kind of read one statement
// for the whole page.

#include <memory>

#include "fenra/store/page_reads.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

std::unique_ptr<PageReads> make_page_reads(const std::shared_ptr<SqliteBackend>& backend);

}  // namespace fenra::store::sqlite
