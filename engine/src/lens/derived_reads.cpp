#include "fenra/engine/lens/derived_reads.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/postgres/derived_reads.hpp"
#include "fenra/store/sqlite/derived_reads.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::engine::lens {

namespace {

template <typename Record>
Record read_argument(std::string_view text, std::string_view record) {
  try {
    return codecs::detail::read_document(text, codecs::fields<Record>, true);
  } catch (const base::Error& error) {
    throw store::DerivedError::invalid_argument(std::string(record) +
                                                " JSON decode: " + error.what());
  }
}

std::optional<std::string> written(const std::optional<store::CalibrationBundle>& bundle) {
  if (!bundle) return std::nullopt;
  return store::write_calibration_bundle(*bundle);
}

}  // namespace

void put_edge_detection_event(const EngineParts& parts, std::string_view event_json) {
  const auto event = read_argument<store::EdgeDetectionEvent>(event_json, "EdgeDetectionEvent");
  if (store::sqlite::backend_of(parts.backend)) return store::sqlite::put_edge_detection_event(*store::sqlite::backend_of(parts.backend), event);
  store::postgres::put_edge_detection_event(store::postgres::backend_of(parts.backend)->pool(), event);
}

std::string get_edge_detection_events(const EngineParts& parts, std::string_view filter_json) {
  const auto filter = read_argument<store::EdgeEventFilter>(filter_json, "EdgeEventFilter");
  return store::write_edge_detection_events(
      store::sqlite::backend_of(parts.backend) ? store::sqlite::get_edge_detection_events(*store::sqlite::backend_of(parts.backend), filter)
                   : store::postgres::list_edge_detection_events(store::postgres::backend_of(parts.backend)->pool(), filter));
}

std::optional<std::string> get_current_calibration_bundle(const EngineParts& parts) {
  return written(store::sqlite::backend_of(parts.backend)
                     ? store::sqlite::get_current_calibration_bundle(*store::sqlite::backend_of(parts.backend))
                     : store::postgres::get_current_calibration_bundle(store::postgres::backend_of(parts.backend)->pool()));
}

std::optional<std::string> get_calibration_bundle_by_version(const EngineParts& parts,
                                                             std::int32_t version) {
  return written(
      store::sqlite::backend_of(parts.backend)
          ? store::sqlite::get_calibration_bundle_by_version(*store::sqlite::backend_of(parts.backend), version)
          : store::postgres::get_calibration_bundle_by_version(store::postgres::backend_of(parts.backend)->pool(), version));
}

}  // namespace fenra::engine::lens
