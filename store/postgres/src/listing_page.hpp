#pragma once

// The keyset page of one read-API listing on PostgreSQL, shared by the directory listings (key
// records, revocations, attestations): the cursor's keyset after the predicates the listing has
// built, ids ordered and compared by their bytes (COLLATE "C") whatever the database's
// collation, the page size last, and the next cursor exactly when the page is full.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/postgres/paged_reads.hpp"

namespace fenra::store::postgres {

// What one listing is made of: its table, its ordering columns (an instant, then an id compared
// by its bytes) and the texts its failures carry.
struct Listing {
  std::string_view select;      // "SELECT {columns} FROM {table}"
  std::string_view ordered_at;  // the instant column
  std::string_view ordered_id;  // the id as text
  std::string_view cursor_name;
  std::string_view query_label;
  std::string_view decode_label;
};

// The page of `listing` under the predicates already in `q`: the cursor's keyset after them,
// the page size last. `decode` turns a row into an item; `key` gives an item's ordering key.
template <typename Page, typename Cursor, typename Decode, typename Key>
Page page_of(PgPool::Client& client, const Listing& listing, PagedQuery& q,
             const std::optional<Cursor>& cursor, std::int64_t limit, Decode&& decode, Key&& key) {
  const std::string id = std::string(listing.ordered_id) + " COLLATE \"C\"";
  if (cursor) {
    check_cursor_version(listing.cursor_name, cursor->version);
    const auto& [version, last_at, last_id] = *cursor;
    const std::string a = q.bind(last_at);
    const std::string b = q.bind(last_id);
    q.where("(" + std::string(listing.ordered_at) + ", " + id + ") < (" + a + ", " + b +
            " COLLATE \"C\")");
  }
  const std::string limit_placeholder = q.bind(limit);
  const std::string sql = std::string(listing.select) + " " + q.where_clause() + " ORDER BY " +
                          std::string(listing.ordered_at) + " DESC, " + id + " DESC LIMIT " +
                          limit_placeholder;
  const PgResult rows = [&] {
    try {
      return client->exec(sql, q.params());
    } catch (const PgError& error) {
      throw read_query::ReadError::backend(std::string(listing.query_label) + ": " + error.what());
    }
  }();

  Page page;
  page.items.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    try {
      page.items.push_back(decode(rows, row));
    } catch (const std::exception& error) {
      throw read_query::ReadError::backend(std::string(listing.decode_label) + ": " + error.what());
    }
  }
  if (!page.items.empty() && page.items.size() == static_cast<std::size_t>(limit)) {
    auto [last_at, last_id] = key(page.items.back());
    page.next_cursor = read_query::cursor_v1<Cursor>(last_at, std::move(last_id));
  }
  return page;
}

}  // namespace fenra::store::postgres
