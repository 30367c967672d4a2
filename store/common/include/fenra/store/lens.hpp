#pragma once

// The lens-derived tables of a relational store: the edge's detection events, the calibration
// bundles (fenra/store/common/calibration_bundle.hpp, edge_detection_events.hpp hold their
// rules) and the per-trace rows the repository statistics roll up. The figures themselves, the
// bundle's signature check and the JSON forms live above the store.
//
// Errors: DerivedError for the derived tables (invalid_argument, conflict, backend), ReadError
// kind backend for the repository rows, each with the texts of the backend's statements.
// Threads: safe from any thread; each call holds one connection for its statements.

#include <cstdint>
#include <optional>
#include <vector>

#include "fenra/store/common/calibration_bundle.hpp"
#include "fenra/store/common/edge_detection_events.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/repository_statistics.hpp"

namespace fenra::store {

class LensStore {
 public:
  virtual ~LensStore() = default;

  // Idempotent by detection_id; the same id with other content is a conflict.
  virtual void put_edge_detection_event(const EdgeDetectionEvent& event) const = 0;
  virtual std::vector<EdgeDetectionEvent> get_edge_detection_events(
      const EdgeEventFilter& filter) const = 0;

  // The admitted bundle written in one transaction (its signature is checked by the caller).
  virtual void put_calibration_bundle(const CalibrationBundle& bundle) const = 0;
  // None when no bundle is current / none has the version.
  virtual std::optional<CalibrationBundle> get_current_calibration_bundle() const = 0;
  virtual std::optional<CalibrationBundle> get_calibration_bundle_by_version(
      std::int32_t version) const = 0;

  // The rows of the traces the filter and the caller's scope admit.
  virtual std::vector<read_query::RepositoryTraceRow> repository_trace_rows(
      const read_query::RepositoryFilter& filter, const read_query::CallerScope& scope) const = 0;
};

}  // namespace fenra::store
