/*
 * Takes detection events in and gives them back as JSON text, running both calls through one
 * wrapper that turns the lens library's two error types into the engine's own.
 */
#include "persist/detection_methods.hpp"

#include "fenra/lens/detection_store.hpp"
#include "fenra/lens/trace.hpp"
#include "fenra/store/common/derived_error.hpp"

namespace fenra::py::persist_engine {

namespace {

// Other exception types pass through unchanged. The deduced return type lets the same wrapper
// serve the put, whose body returns nothing.
template <typename Body>
auto converted(Body&& body) {
  try {
    return body();
  } catch (const lens::LensValueError& e) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, e.what());
  } catch (const lens::LensRuntimeError& e) {
    // A failed read of the store: raised as the derived-data backend token, logged whole.
    throw store::DerivedError::backend(e.what());
  }
}

}  // namespace

void put_detection_event(engine::EngineHandle& h, const std::string& event_json) {
  converted([&] { lens::put_detection_event(h, event_json); });
}

std::string get_detection_events(engine::EngineHandle& h,
                                 const std::optional<std::string>& filter_json) {
  return converted([&] {
    // An absent filter is passed on as nullopt, not as an empty object.
    return lens::get_detection_events_json(
        h, filter_json ? std::optional<std::string_view>(*filter_json) : std::nullopt);
  });
}

}  // namespace fenra::py::persist_engine
