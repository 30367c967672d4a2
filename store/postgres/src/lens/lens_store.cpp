// The lens-derived tables on PostgreSQL: the store's detection-event, calibration and
// repository-row statements, each on a client of the backend's pool.

#include <memory>
#include <utility>

#include "fenra/store/lens.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/calibration_put.hpp"
#include "fenra/store/postgres/derived_reads.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/repository_rows.hpp"

namespace fenra::store::postgres {

namespace {

// Adapts the LensStore interface to free functions that take a pool. It keeps no state but the
// backend, whose shared ownership keeps the pool alive as long as the store; errors from those
// functions pass through unchanged.
class PostgresLensStore final : public LensStore {
 public:
  explicit PostgresLensStore(std::shared_ptr<PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  void put_edge_detection_event(const EdgeDetectionEvent& event) const override {
    // The qualification is needed: inside the class the bare name finds this member, which takes
    // no pool, and hides the free function.
    postgres::put_edge_detection_event(backend_->pool(), event);
  }
  std::vector<EdgeDetectionEvent> get_edge_detection_events(
      const EdgeEventFilter& filter) const override {
    return postgres::list_edge_detection_events(backend_->pool(), filter);
  }
  void put_calibration_bundle(const CalibrationBundle& bundle) const override {
    postgres::put_calibration_bundle(backend_->pool(), bundle);
  }
  std::optional<CalibrationBundle> get_current_calibration_bundle() const override {
    return postgres::get_current_calibration_bundle(backend_->pool());
  }
  std::optional<CalibrationBundle> get_calibration_bundle_by_version(
      std::int32_t version) const override {
    return postgres::get_calibration_bundle_by_version(backend_->pool(), version);
  }
  std::vector<read_query::RepositoryTraceRow> repository_trace_rows(
      const read_query::RepositoryFilter& filter,
      const read_query::CallerScope& scope) const override {
    return postgres::repository_trace_rows(backend_->pool(), filter, scope);
  }

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

// The backend must not be null. Nothing checks it here, and it is first dereferenced when a method
// runs. The store is handed out as const, which still allows the put calls because they are const
// members.
std::shared_ptr<const LensStore> make_lens_store(std::shared_ptr<PostgresBackend> backend) {
  return std::make_shared<PostgresLensStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
