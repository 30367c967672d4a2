// SqliteBackend::put_installed_storage_budget (see fenra/store/backend.hpp): the anti-rollback
// rule is the upsert's WHERE, so of two racing installs for one node only the higher revision
// can win.

#include <string>
#include <string_view>

#include "fenra/store/common/storage_budget_row.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

// The comparison is strict: with revision 7 stored, an install of 8 replaces the other columns
// too, while 7 again or 6 leaves the row as it was and raises no error. A node without a row is
// inserted whatever its revision.
constexpr std::string_view kInstall =
    "INSERT INTO storage_budget_installed (node_id, revision, epoch_id, scopes, pinned_class, "
    "wire, installed_at) VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT (node_id) DO UPDATE SET "
    "revision = excluded.revision, epoch_id = excluded.epoch_id, scopes = excluded.scopes, "
    "pinned_class = excluded.pinned_class, wire = excluded.wire, installed_at = "
    "excluded.installed_at WHERE storage_budget_installed.revision < excluded.revision";

}  // namespace

std::int64_t SqliteBackend::put_installed_storage_budget(
    const InstalledStorageBudgetRow& row) const {
  try {
    // The method is const for its callers, but the writer task needs a non-const backend, hence
    // the cast.
    return const_cast<SqliteBackend*>(this)->run_writer_task([&](Connection& db) {
      Statement insert = db.prepare(kInstall);
      insert.bind_all(row.node_id, row.revision, row.epoch_id, row.scopes_json,
                      row.pinned_class_json, row.wire_json,
                      base::format_rfc3339_offset(row.installed_at));
      insert.step();
      // Read straight after the step, this is 1 for an insert or a replacement and 0 when the
      // WHERE held the older revision back.
      return db.changes();
    });
  } catch (const SqliteError& e) {
    throw StoreError::backend(std::string("put_installed_storage_budget: ") + e.what());
  }
}

}  // namespace fenra::store::sqlite
