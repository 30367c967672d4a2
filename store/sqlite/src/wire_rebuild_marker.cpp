/*
 * Builds the pair of callbacks with which a caller reads the reasons why the index needs a rebuild
 * and later deletes them, both run as write operations on the backend.
 */
#include "fenra/store/sqlite/wire_rebuild_marker.hpp"

#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {
constexpr std::string_view kPrefix = "signed_wire_index_rebuild_due: ";
}

WireRebuildMarker wire_rebuild_marker(SqliteBackend& backend) {
  WireRebuildMarker marker;
  // Both callbacks hold the backend by reference, so it must outlive the marker.
  marker.due = [&backend] {
    // On the writer: the boot reads what it is about to clear, never a reader's older snapshot.
    return backend.write_operation(kPrefix, [](Connection& db) {
      std::vector<std::string> reasons;
      Statement select =
          db.prepare("SELECT reason FROM signed_wire_index_rebuild_due ORDER BY reason");
      while (select.step()) reasons.push_back(select.column_text(0));
      return reasons;
    });
  };
  marker.clear = [&backend](const std::vector<std::string>& reasons) {
    backend.write_operation(kPrefix, [&](Connection& db) {
      // Deletes just the reasons it is given, so a reason recorded after due() was read survives
      // and still asks for a rebuild.
      for (const std::string& reason : reasons) {
        Statement remove = db.prepare("DELETE FROM signed_wire_index_rebuild_due WHERE reason = ?1");
        remove.bind(1, reason);
        remove.run();
      }
    });
  };
  return marker;
}

}  // namespace fenra::store::sqlite
