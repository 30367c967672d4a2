// The listing statement of the SQLite read API: one built SELECT run on the connection its
// caller holds, rows decoded by name, the next cursor taken from the last row of a full page.
// The statement is uncached (its text varies with the filter) and finalized on every path.

#include <sqlite3.h>

#include <string>
#include <utility>
#include <variant>

#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/read_listings.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rq = read_query;

rq::ReadError failed(std::string_view operation, std::string_view step, const std::exception& e) {
  return rq::ReadError::backend(std::string(operation) + " " + std::string(step) + ": " + e.what());
}

// Prepares and binds `job`, then hands each row to `take`; the first failure of a step or of a
// decode ends the run and what was taken is the caller's to drop.
template <typename Take>
void run_listing(std::string_view operation, const ListingJob& job, Connection& connection,
                 Take&& take) {
  Statement statement = [&] {
    try {
      return connection.prepare_uncached(job.sql);
    } catch (const SqliteError& error) {
      throw failed(operation, "prepare", error);
    }
  }();
  try {
    const int expected = sqlite3_bind_parameter_count(statement.handle());
    if (expected != static_cast<int>(job.values.size())) {
      throw SqliteError(SqliteError::Kind::kBind, SQLITE_RANGE,
                        "invalid parameter count: the statement takes " + std::to_string(expected) +
                            ", " + std::to_string(job.values.size()) + " given");
    }
    int index = 0;
    for (const ListingValue& value : job.values) {
      ++index;
      std::visit([&](const auto& v) { statement.bind(index, v); }, value);
    }
  } catch (const SqliteError& error) {
    throw failed(operation, "query", error);
  }
  try {
    while (statement.step()) take(statement);
  } catch (const SqliteError& error) {
    throw failed(operation, "row", error);
  } catch (const RowError& error) {
    throw failed(operation, "row", error);
  } catch (const base::Error& error) {  // a codec's refusal of a column's JSON
    throw failed(operation, "row", error);
  }
}

template <typename Page, typename Decode, typename Key>
Page listing_page(std::string_view operation, const ListingJob& job, Connection& connection,
                  Decode&& decode, Key&& key) {
  Page page;
  run_listing(operation, job, connection,
              [&](const Statement& row) { page.items.push_back(decode(row)); });
  // The statement's LIMIT keeps the page at most `limit` long: a full page says more may follow.
  if (!page.items.empty() && page.items.size() == job.limit) {
    auto [last_at, last_id] = key(page.items.back());
    page.next_cursor = rq::cursor_v1<typename decltype(page.next_cursor)::value_type>(
        last_at, std::move(last_id));
  }
  return page;
}

}  // namespace

rq::AttestationListPage attestation_listing_statement(std::string_view operation,
                                                      const ListingJob& job,
                                                      Connection& connection) {
  return listing_page<rq::AttestationListPage>(
      operation, job, connection, decode_attestation_row,
      [](const records::Attestation& a) { return std::pair(a.asserted_at, a.attestation_id); });
}

rq::FederationKeyListPage federation_key_listing_statement(const ListingJob& job,
                                                           Connection& connection) {
  return listing_page<rq::FederationKeyListPage>(
      "list_federation_keys", job, connection, decode_key_record_row,
      [](const records::KeyRecord& k) { return std::pair(k.valid_from, k.key_id); });
}

rq::RevocationListPage revocation_listing_statement(const ListingJob& job,
                                                    Connection& connection) {
  return listing_page<rq::RevocationListPage>(
      "list_revocations", job, connection, decode_revocation_row,
      [](const records::Revocation& r) { return std::pair(r.revoked_at, r.revocation_id); });
}

}  // namespace fenra::store::sqlite
