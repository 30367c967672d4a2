#pragma once

// The paging of the PostgreSQL directory's signed feeds. A feed statement binds its cursor as
// ($1 position, then the key parts, then the limit) and reads "no cursor" from a NULL position
// in its first disjunct; the builders below turn a FeedPosition into those parameters, and
// feed_page runs one page of a statement and decodes every row.
//
// Cursor ids carry a row's keys joined by line feeds:
//   one_key_cursor     the id unchanged ($2), limit $3;
//   two_key_cursor     the id splits at its first line feed ($2, $3; the second part keeps any
//                      further line feeds, an id without one binds the empty text as $3), limit
//                      $4;
//   three_part_cursor  the id splits at its first two line feeds ($2, $3 text, $4 an instant;
//                      a missing part is empty text, an instant part that does not parse as
//                      RFC 3339 binds NULL), limit $5.
// No cursor binds NULL for the position and every key part. The limit is bound unclamped.
//
// Threads: none of these keep state; feed_page holds one pooled client for its one statement,
// outside any transaction.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fenra/records/directory_op.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

std::vector<PgParam> one_key_cursor(const std::optional<records::FeedPosition>& since,
                                    std::uint32_t limit);
std::vector<PgParam> two_key_cursor(const std::optional<records::FeedPosition>& since,
                                    std::uint32_t limit);
std::vector<PgParam> three_part_cursor(const std::optional<records::FeedPosition>& since,
                                       std::uint32_t limit);

// One page: `sql` under `params` on one client, a statement failure worded "<label>: {}", every
// row through `decode` (a row that does not decode fails the page).
template <typename Decode>
auto feed_page(const PostgresBackend& backend, std::string_view label, std::string_view sql,
               const std::vector<PgParam>& params, Decode decode) {
  PgPool::Client client = take_client(backend);
  const PgResult result = run_labelled(label, [&] { return client->exec(sql, params); });
  return collect_rows(result, decode);
}

template <typename Decode>
auto two_key_feed(const PostgresBackend& backend, std::string_view label, std::string_view sql,
                  const std::optional<records::FeedPosition>& since, std::uint32_t limit,
                  Decode decode) {
  return feed_page(backend, label, sql, two_key_cursor(since, limit), decode);
}

template <typename Decode>
auto three_part_feed(const PostgresBackend& backend, std::string_view label, std::string_view sql,
                     const std::optional<records::FeedPosition>& since, std::uint32_t limit,
                     Decode decode) {
  return feed_page(backend, label, sql, three_part_cursor(since, limit), decode);
}

}  // namespace fenra::store::postgres
