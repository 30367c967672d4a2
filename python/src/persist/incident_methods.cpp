// The incident methods of Engine: each decodes its JSON arguments, the filter before the
// cursor, then runs one operation of the incident store of the engine's backend and writes its
// result.

#include "persist/incident_methods.hpp"

#include <exception>
#include <string>
#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/incident.hpp"
#include "fenra/engine/lens/incident.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/incidents.hpp"
#include "persist/document_args.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace incidents = store::incidents;
namespace lens = engine::lens;

// The store's failure as the exception its code token names, with its display text.
template <typename F>
decltype(auto) on_incidents(engine::EngineHandle& h, F&& fn) {
  // Opening the store and running fn share one try, so a LensServiceError from either is
  // converted. The store is looked up anew for each call, and fn should return values, not
  // references into it. Other exception types pass through.
  try {
    return std::forward<F>(fn)(*incidents::incident_store(h.parts().backend));
  } catch (const incidents::LensServiceError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

}  // namespace

std::string incident_record(engine::EngineHandle& h, const std::string& incident_json) {
  const incidents::Incident incident = decode("Incident", incident_json, codecs::read_incident);
  // The string from the store is the door's result as it stands; it does not go through encode as
  // the listing and correlation results do.
  return on_incidents(
      h, [&](incidents::IncidentStore& store) { return store.record_incident(incident); });
}

void incident_transition(engine::EngineHandle& h, const std::string& transition_json) {
  const incidents::IncidentTransition transition =
      decode("IncidentTransition", transition_json, lens::read_incident_transition);
  // The braced lambda returns nothing, and decltype(auto) in on_incidents carries that void
  // through.
  on_incidents(h, [&](incidents::IncidentStore& store) { store.transition_state(transition); });
}

std::string incident_list(engine::EngineHandle& h, const std::string& filter_json,
                          const std::optional<std::string>& cursor_json, std::int64_t limit) {
  const incidents::IncidentFilter filter =
      decode("IncidentFilter", filter_json, lens::read_incident_filter);
  // Stays empty when the caller gave no cursor, and the store receives it that way. If filter and
  // cursor are both malformed, the error names IncidentFilter.
  std::optional<incidents::IncidentCursor> cursor;
  if (cursor_json) cursor = decode("IncidentCursor", *cursor_json, lens::read_incident_cursor);
  const incidents::IncidentListPage page = on_incidents(h, [&](incidents::IncidentStore& store) {
    // The limit is handed to the store as given, with no range check on this side.
    return store.list_incidents(filter, cursor, limit);
  });
  // The page is already a complete value here, so encoding runs after the store call has ended and
  // outside its error conversion.
  return encode("IncidentListPage", [&] { return lens::write_incident_list_page(page); });
}

std::string incident_correlate(engine::EngineHandle& h, const std::string& tenant_id,
                               const std::string& key) {
  // Both arguments are plain strings, not JSON, so nothing is decoded and the first possible
  // failure is the store's.
  const std::vector<incidents::IncidentRef> refs = on_incidents(
      h, [&](incidents::IncidentStore& store) { return store.correlate(tenant_id, key); });
  return encode("Vec<IncidentRef>", [&] { return lens::write_incident_refs(refs); });
}

}  // namespace fenra::py::persist_engine
