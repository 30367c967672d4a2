#include "fenra/engine/lens/derived_reads.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/postgres/derived_reads.hpp"
#include "fenra/store/sqlite/derived_reads.hpp"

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
  if (parts.sqlite) return store::sqlite::put_edge_detection_event(*parts.sqlite, event);
  store::postgres::put_edge_detection_event(parts.postgres->pool(), event);
}

std::string get_edge_detection_events(const EngineParts& parts, std::string_view filter_json) {
  const auto filter = read_argument<store::EdgeEventFilter>(filter_json, "EdgeEventFilter");
  return store::write_edge_detection_events(
      parts.sqlite ? store::sqlite::get_edge_detection_events(*parts.sqlite, filter)
                   : store::postgres::list_edge_detection_events(parts.postgres->pool(), filter));
}

std::optional<std::string> get_current_calibration_bundle(const EngineParts& parts) {
  return written(parts.sqlite
                     ? store::sqlite::get_current_calibration_bundle(*parts.sqlite)
                     : store::postgres::get_current_calibration_bundle(parts.postgres->pool()));
}

std::optional<std::string> get_calibration_bundle_by_version(const EngineParts& parts,
                                                             std::int32_t version) {
  return written(
      parts.sqlite
          ? store::sqlite::get_calibration_bundle_by_version(*parts.sqlite, version)
          : store::postgres::get_calibration_bundle_by_version(parts.postgres->pool(), version));
}

}  // namespace fenra::engine::lens
