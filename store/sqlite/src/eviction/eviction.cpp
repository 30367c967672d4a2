// The eviction sweep's reads on SQLite. The usage sum runs on the writer under its lock, so it
// counts every committed write; the other reads run on a reader (the writer for a database with
// none). Access stamps live in federation_blob_access, which the candidate statement reads.

#include <memory>
#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/eviction.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using federation::BlobError;
using eviction::BlobAddress;
using eviction::BudgetDocumentErrors;
using eviction::InstalledBudget;
using eviction::InstalledBudgetColumns;
using eviction::SweepCandidate;

// SUM over an empty table gives NULL, which COALESCE turns into 0, so an empty store reads as 0
// bytes.
constexpr std::string_view kUsage = "SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs";
constexpr std::string_view kAuthored =
    "SELECT sha256 FROM federation_blobs WHERE author_key_id = ?1 ORDER BY sha256 ASC";
// decode_row reads these columns by position, so a change of order here must be matched there. The
// two budget reads append their own ORDER BY or WHERE, so the text has to end right after the
// table name.
constexpr std::string_view kBudgetColumns =
    "SELECT node_id, revision, epoch_id, scopes, pinned_class, wire, installed_at FROM "
    "storage_budget_installed";

// A bare cast would turn -1 into 18446744073709551615; a negative value is read as 0 instead.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Runs `fn`; a SQLite or row failure becomes the BlobError backend "{operation}: {cause}".
template <typename F>
auto blob_read(std::string_view operation, F&& fn) -> decltype(fn()) {
  // Exceptions of other types pass through without the operation in front.
  try {
    return fn();
  } catch (const SqliteError& e) {
    throw BlobError::backend(std::string(operation) + ": " + e.what());
  } catch (const RowError& e) {
    throw BlobError::backend(std::string(operation) + ": " + e.what());
  }
}

// Columns 0..6 of kBudgetColumns, in the decoder's order.
InstalledBudget decode_row(const Statement& row) {
  InstalledBudgetColumns columns;
  columns.node_id = row.column_text(0);
  columns.revision = row.column_int64(1);
  columns.epoch_id = row.column_text(2);
  columns.wire = row.column_text(5);
  // Each JSON column is parsed under its own try, so unreadable scopes do not stop pinned_class
  // from being parsed. The decoder gets the failure text in errors beside a null pointer for that
  // column.
  BudgetDocumentErrors errors;
  std::optional<base::json::Value> scopes;
  std::optional<base::json::Value> pinned;
  try {
    scopes = base::json::parse_bytes(row.column_text(3));
  } catch (const base::Error& e) {
    errors.scopes = e.what();
  }
  try {
    pinned = base::json::parse_bytes(row.column_text(4));
  } catch (const base::Error& e) {
    errors.pinned_class = e.what();
  }
  // These pointers refer to the local optionals above, so columns is valid only until this
  // function returns.
  columns.scopes = scopes ? &*scopes : nullptr;
  columns.pinned_class = pinned ? &*pinned : nullptr;
  const std::string installed_at = row.column_text(6);
  // The stamp is parsed only when the decoder calls this, so an unreadable installed_at fails at
  // that point and not before the other columns are looked at. The capture is by reference to a
  // local, so the decoder must call it before returning.
  columns.installed_at = [&installed_at] {
    try {
      return base::parse_rfc3339_strict(installed_at);
    } catch (const base::Error& e) {
      throw StoreError::backend(std::string("decode budget installed_at: ") + e.what());
    }
  };
  return eviction::decode_installed_budget(columns, errors);
}

// A statement failure is "{operation}: {cause}"; a decoder refusal keeps its own text.
template <typename F>
auto budget_read(SqliteBackend& backend, std::string_view operation, F&& fn) {
  try {
    return backend.run_reader_task(std::forward<F>(fn));
  } catch (const SqliteError& e) {
    throw StoreError::backend(std::string(operation) + ": " + e.what());
  } catch (const RowError& e) {
    throw StoreError::backend(std::string(operation) + ": " + e.what());
  }
}

// Each read opens its task inside blob_read or budget_read, which decides whether a SQLite failure
// surfaces as a BlobError or a StoreError. Deletion is handed to a blob storage built over the
// same backend.
class SqliteEvictionStore final : public eviction::EvictionStore {
 public:
  // blobs_ is built from the member backend_, since the parameter has been moved from by then.
  // This holds only while backend_ is declared before blobs_, because members are initialised in
  // declaration order.
  explicit SqliteEvictionStore(std::shared_ptr<SqliteBackend> backend)
      : backend_(std::move(backend)), blobs_(backend_) {}

  std::uint64_t federation_blob_bytes() const override {
    return blob_read("federation_blob_bytes", [&] {
      return backend_->run_writer_task([](Connection& db) {
        Statement sum = db.prepare(kUsage);
        // An aggregate without GROUP BY yields one row even over an empty table, so the 0 branch
        // is only a fallback.
        return sum.step() ? non_negative(sum.column_int64(0)) : std::uint64_t{0};
      });
    });
  }

  std::vector<SweepCandidate> sweep_candidates(std::int64_t limit, double) const override {
    // SQLite has no exp(): the rows come by last access, and the sweep orders them by score.
    return blob_read("sweep_candidates", [&] {
      return backend_->run_reader_task([&](Connection& db) {
        std::vector<SweepCandidate> out;
        // The sqlite:: qualifier is needed: inside the class the plain name would find this member
        // function and hide the free one. The loop variable is not const so that its strings can
        // be moved out.
        for (BlobSweepCandidate& row : sqlite::sweep_candidates(db, limit)) {
          out.push_back(SweepCandidate{row.sha256, row.size_bytes, row.access_count,
                                       row.last_accessed_at, std::move(row.media_type),
                                       std::move(row.author_key_id)});
        }
        return out;
      });
    });
  }

  std::uint64_t pinned_blob_bytes(const std::vector<std::string>& media_types) const override {
    return blob_read("pinned_blob_bytes", [&] {
      return backend_->run_reader_task(
          [&](Connection& db) { return sqlite::pinned_blob_bytes(db, media_types); });
    });
  }

  std::vector<InstalledBudget> list_installed_storage_budgets() const override {
    return budget_read(*backend_, "list_installed_storage_budgets", [](Connection& db) {
      // Ordering by node_id makes the listing repeatable. A row that fails to decode fails the
      // whole list.
      Statement select = db.prepare(std::string(kBudgetColumns) + " ORDER BY node_id ASC");
      std::vector<InstalledBudget> out;
      while (select.step()) out.push_back(decode_row(select));
      return out;
    });
  }

  std::optional<InstalledBudget> get_installed_storage_budget(
      std::string_view node_id) const override {
    constexpr std::string_view kOperation = "get_installed_storage_budget";
    try {
      return budget_read(
          *backend_, kOperation, [&](Connection& db) -> std::optional<InstalledBudget> {
            Statement select = db.prepare(std::string(kBudgetColumns) + " WHERE node_id = ?1");
            select.bind(1, node_id);
            // A node with no installed budget is an empty result, not an error.
            if (!select.step()) return std::nullopt;
            return decode_row(select);
          });
    } catch (const StoreError& e) {
      // The one read of a door: its decoder refusals carry the operation too.
      if (e.detail().starts_with(kOperation)) throw;
      // A SQLite failure already starts with the operation from budget_read and was rethrown as it
      // is. A decoder refusal is prefixed here, so "decode budget installed_at: x" becomes
      // "get_installed_storage_budget: decode budget installed_at: x".
      throw StoreError::backend(std::string(kOperation) + ": " + e.detail());
    }
  }

  std::vector<BlobAddress> blobs_authored_by(std::string_view author_key_id) const override {
    return blob_read("blobs_authored_by", [&] {
      return backend_->run_reader_task([&](Connection& db) {
        Statement select = db.prepare(kAuthored);
        select.bind(1, author_key_id);
        std::vector<BlobAddress> out;
        while (select.step()) {
          // A row whose column gives no address is left out without an error, so the list can be
          // shorter than the number of matching rows.
          if (std::optional<BlobAddress> sha = hash_column(select, 0)) {
            out.push_back(*sha);
          }
        }
        return out;
      });
    });
  }

  bool delete_blob(const BlobAddress& sha256) const override { return blobs_.delete_blob(sha256); }
  std::string_view log_target() const override { return "fenra_persist::store::sqlite"; }

 private:
  std::shared_ptr<SqliteBackend> backend_;
  SqliteBlobStorage blobs_;
};

}  // namespace

std::shared_ptr<const eviction::EvictionStore> make_eviction_store(
    std::shared_ptr<SqliteBackend> backend) {
  return std::make_shared<SqliteEvictionStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
