#pragma once

// The lens-derived tables of fenra_persist.Engine (persist_engine_lens.toml): the edge's
// detection events, put and listed, and the calibration bundles read back. Each runs in the
// engine_runtime frame. An argument that does not read is ValueError "<Record> JSON decode:
// <reader message>"; a store's refusal or failure is its derived error's token (ValueError for
// derived_invalid_argument and derived_conflict, RuntimeError for derived_backend), with the
// detail in the log.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

void put_edge_detection_event(engine::EngineHandle& h, const std::string& event_json);
// None reads as the filter without members.
std::string get_edge_detection_events(engine::EngineHandle& h,
                                      const std::optional<std::string>& filter_json);
void put_calibration_bundle(engine::EngineHandle& h, const std::string& bundle_json);
std::optional<std::string> get_current_calibration_bundle(engine::EngineHandle& h);
std::optional<std::string> get_calibration_bundle_by_version(engine::EngineHandle& h,
                                                             std::int32_t version);

}  // namespace fenra::py::persist_engine
