#pragma once

// The steps every PostgreSQL directory operation shares: taking its client, running a
// statement under a label, and wording each failure as the directory's backend error.
//
//   client_once      one pool request, its failure "<label>: <pool error>".
//   take_client      pool_get_with_retry; after the fourth failure the backend case carries
//                    the StoreError's whole display text ("backend: pool get (after 4
//                    attempts): ..."), so the directory error shows "backend: " twice.
//   run_labelled     a PgError thrown by `step` becomes "<label>: <client error>"; every other
//                    error (a decoder's FederationError above all) passes unchanged.
//   PgTransaction    BEGIN on construction ("begin tx: {}", or the operation's own label),
//                    COMMIT by commit() under the operation's own label, ROLLBACK when dropped
//                    uncommitted, adding no message.
//
// Threads: the client belongs to the calling operation until it is destroyed.

#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

inline PgPool::Client take_client(const PostgresBackend& backend) {
  try {
    return backend.client();
  } catch (const StoreError& error) {
    throw records::FederationError::backend(error.what());
  }
}

// One client from one pool request (no retries), its failure "<label>: <pool error>".
inline PgPool::Client client_once(const PostgresBackend& backend, std::string_view label) {
  try {
    return backend.pool().get();
  } catch (const PgError& error) {
    throw records::FederationError::backend(std::string(label) + ": " + error.what());
  } catch (const StoreError& error) {
    throw records::FederationError::backend(std::string(label) + ": " + error.what());
  }
}

template <typename Step>
auto run_labelled(std::string_view label, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const PgError& error) {
    throw records::FederationError::backend(std::string(label) + ": " + error.what());
  }
}

class PgTransaction {
 public:
  explicit PgTransaction(PgConnection& connection, std::string_view begin_label = "begin tx")
      : connection_(connection) {
    run_labelled(begin_label, [&] { connection_.exec("BEGIN"); });
  }
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;
  ~PgTransaction() {
    if (open_) {
      try {
        connection_.exec("ROLLBACK");
      } catch (const PgError&) {
        // A connection that cannot roll back has lost its link; the pool closes it, which ends
        // the transaction on the server all the same.
      }
    }
  }
  void commit(std::string_view label) {
    run_labelled(label, [&] { connection_.exec("COMMIT"); });
    open_ = false;
  }

 private:
  PgConnection& connection_;
  bool open_ = true;
};

// The serve position for a new or rewritten row of a cursor-served table, whose greatest
// position `greatest_sql` selects (one row, one TIMESTAMPTZ or NULL): the current instant cut to
// the microseconds the database keeps, or one microsecond after the greatest when that is not
// earlier. Cutting first keeps two positions taken within one microsecond from tying.
// A failure is the backend case "<label>: <client error>".
base::Instant next_serve_position(PgConnection& connection, std::string_view greatest_sql,
                                  std::string_view label);

}  // namespace fenra::store::postgres
