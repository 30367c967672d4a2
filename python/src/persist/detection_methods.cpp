#include "persist/detection_methods.hpp"

#include "fenra/lens/detection_store.hpp"
#include "fenra/lens/trace.hpp"

namespace fenra::py::persist_engine {

namespace {

template <typename Body>
auto converted(Body&& body) {
  try {
    return body();
  } catch (const lens::LensValueError& e) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, e.what());
  } catch (const lens::LensRuntimeError& e) {
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment, e.what());
  }
}

}  // namespace

void put_detection_event(engine::EngineHandle& h, const std::string& event_json) {
  converted([&] { lens::put_detection_event(h, event_json); });
}

std::string get_detection_events(engine::EngineHandle& h, const std::string& filter_json) {
  return converted([&] { return lens::get_detection_events_json(h, filter_json); });
}

}  // namespace fenra::py::persist_engine
