// PostgresBackend::put_installed_storage_budget (see fenra/store/backend.hpp): the
// anti-rollback rule is the upsert's WHERE, so of two racing installs for one node only the
// higher revision can win.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/storage_budget_row.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

// Keeps one installed storage budget per node and tells the caller, through the affected-row
// count, whether the write took effect. The budget's wire JSON is parsed and rewritten compactly
// first, then a single upsert runs on a pooled connection. The update needs a strictly higher
// revision: with revision 5 stored, installing 5 or 4 touches nothing and returns 0, while 6
// replaces the row and returns 1.
constexpr std::string_view kInstall =
    "INSERT INTO fenralens.storage_budget_installed (node_id, revision, epoch_id, scopes, "
    "pinned_class, wire, installed_at) VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (node_id) DO "
    "UPDATE SET revision = EXCLUDED.revision, epoch_id = EXCLUDED.epoch_id, scopes = "
    "EXCLUDED.scopes, pinned_class = EXCLUDED.pinned_class, wire = EXCLUDED.wire, installed_at = "
    "EXCLUDED.installed_at WHERE storage_budget_installed.revision < EXCLUDED.revision";

}  // namespace

std::int64_t PostgresBackend::put_installed_storage_budget(
    const InstalledStorageBudgetRow& row) const {
  std::string wire_value;
  try {
    // Done before a connection is taken, so malformed JSON is refused without using the pool, and
    // the column holds compact text whatever spacing the caller sent.
    wire_value = base::json::write_compact(base::json::parse(row.wire_json));
  } catch (const base::Error& e) {
    throw StoreError::backend(std::string("parse budget wire json: ") + e.what());
  }
  PgPool::Client pooled = client();
  try {
    return pooled
        ->exec(kInstall, {row.node_id, row.revision, row.epoch_id, row.scopes_json,
                          row.pinned_class_json, wire_value, row.installed_at})
        .affected();
  } catch (const PgError& e) {
    throw StoreError::backend(std::string("put_installed_storage_budget: ") + e.what());
  }
}

}  // namespace fenra::store::postgres
