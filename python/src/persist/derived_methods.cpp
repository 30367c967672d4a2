// The lens-derived doors (derived_methods.hpp).

#include "persist/derived_methods.hpp"

#include <string_view>

#include "fenra/engine/lens/derived_reads.hpp"
#include "fenra/store/common/derived_error.hpp"

namespace fenra::py::persist_engine {

namespace {

// An argument that did not read keeps its own text as a ValueError; every other derived error
// leaves as is, for the converter to raise as its kind's token.
template <typename Body>
auto converted(Body&& body) {
  try {
    return body();
  } catch (const store::DerivedError& e) {
    const std::string_view text = e.what();
    if (e.kind() == store::DerivedError::Kind::kInvalidArgument &&
        text.find(" JSON decode: ") != std::string_view::npos) {
      throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::string(text));
    }
    throw;
  }
}

}  // namespace

void put_edge_detection_event(engine::EngineHandle& h, const std::string& event_json) {
  converted([&] { engine::lens::put_edge_detection_event(h.parts(), event_json); });
}

std::string get_edge_detection_events(engine::EngineHandle& h,
                                      const std::optional<std::string>& filter_json) {
  return converted([&] {
    return engine::lens::get_edge_detection_events(h.parts(), filter_json.value_or("{}"));
  });
}

void put_calibration_bundle(engine::EngineHandle& h, const std::string& bundle_json) {
  converted([&] { engine::lens::put_calibration_bundle(h.parts(), bundle_json); });
}

std::optional<std::string> get_current_calibration_bundle(engine::EngineHandle& h) {
  return converted([&] { return engine::lens::get_current_calibration_bundle(h.parts()); });
}

std::optional<std::string> get_calibration_bundle_by_version(engine::EngineHandle& h,
                                                             std::int32_t version) {
  return converted(
      [&] { return engine::lens::get_calibration_bundle_by_version(h.parts(), version); });
}

}  // namespace fenra::py::persist_engine
