/*
 * Gives callers two functions over the table of pending rebuild reasons: due lists the reasons and
 * clear deletes the ones passed to it. Each call borrows a pool client for its own duration and
 * reports a PgError as a FederationError with a common prefix.
 */
#include "fenra/store/postgres/wire_rebuild_marker.hpp"

#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

namespace {

constexpr std::string_view kPrefix = "signed_wire_index_rebuild_due: ";

template <typename F>
decltype(auto) on_client(PostgresBackend& backend, F&& fn) {
  try {
    PgPool::Client client = backend.pool().get();
    return fn(*client);
  } catch (const PgError& error) {
    throw records::FederationError::backend(std::string(kPrefix) + error.what());
  }
}

}  // namespace

WireRebuildMarker wire_rebuild_marker(PostgresBackend& backend) {
  WireRebuildMarker marker;
  // Both functions hold the backend by reference, so it must outlive the marker.
  marker.due = [&backend] {
    return on_client(backend, [](PgConnection& db) {
      // The "C" collation orders reasons by bytes, whatever the database's locale.
      const PgResult rows = db.exec(
          "SELECT reason FROM fenralens.signed_wire_index_rebuild_due ORDER BY reason COLLATE "
          "\"C\"");
      std::vector<std::string> reasons;
      for (int row = 0; row < rows.rows(); ++row) reasons.push_back(rows.text(row, 0));
      return reasons;
    });
  };
  marker.clear = [&backend](const std::vector<std::string>& reasons) {
    on_client(backend, [&](PgConnection& db) {
      // Deleting by name leaves a reason recorded since the caller's due() in place. An empty list
      // sends no statement.
      for (const std::string& reason : reasons) {
        db.exec("DELETE FROM fenralens.signed_wire_index_rebuild_due WHERE reason = $1",
                {PgParam(reason)});
      }
      return 0;
    });
  };
  return marker;
}

}  // namespace fenra::store::postgres
