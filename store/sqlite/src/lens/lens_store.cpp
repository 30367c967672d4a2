// The lens-derived tables on SQLite: the store's detection-event, calibration and repository-row
// statements over one backend.

#include <memory>
#include <utility>

#include "fenra/store/lens.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/calibration_put.hpp"
#include "fenra/store/sqlite/derived_reads.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/repository_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// Each override passes its arguments, with the backend, to the free function of the same name, so
// the class holds no state beyond the backend pointer. The writes are const like the reads: what
// they change is the database, and a const shared_ptr still yields a non-const SqliteBackend&.
class SqliteLensStore final : public LensStore {
 public:
  explicit SqliteLensStore(std::shared_ptr<SqliteBackend> backend) : backend_(std::move(backend)) {}

  void put_edge_detection_event(const EdgeDetectionEvent& event) const override {
    // The sqlite:: qualifier is needed: inside the class the bare name finds this member first,
    // which hides the free function.
    sqlite::put_edge_detection_event(*backend_, event);
  }
  std::vector<EdgeDetectionEvent> get_edge_detection_events(
      const EdgeEventFilter& filter) const override {
    return sqlite::get_edge_detection_events(*backend_, filter);
  }
  void put_calibration_bundle(const CalibrationBundle& bundle) const override {
    sqlite::put_calibration_bundle(*backend_, bundle);
  }
  std::optional<CalibrationBundle> get_current_calibration_bundle() const override {
    return sqlite::get_current_calibration_bundle(*backend_);
  }
  std::optional<CalibrationBundle> get_calibration_bundle_by_version(
      std::int32_t version) const override {
    return sqlite::get_calibration_bundle_by_version(*backend_, version);
  }
  std::vector<read_query::RepositoryTraceRow> repository_trace_rows(
      const read_query::RepositoryFilter& filter,
      const read_query::CallerScope& scope) const override {
    return sqlite::repository_trace_rows(*backend_, filter, scope);
  }

 private:
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace

// Handed out as a pointer to const, which is why the put methods are const too. The store shares
// ownership of the backend and keeps it alive.
std::shared_ptr<const LensStore> make_lens_store(std::shared_ptr<SqliteBackend> backend) {
  return std::make_shared<SqliteLensStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
