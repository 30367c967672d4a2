// A key's capacity state for one decision domain (see steward_methods.hpp). The directory of the
// engine's backend is opened for the call and read once; nothing is cached or written. A failed
// read reaches Python as the directory's FederationError and never reads as "unknown".

#include <string>

#include "fenra/base/json/writer.hpp"
#include "fenra/federation/consent/capacity_state.hpp"
#include "fenra/records/capacity_state.hpp"
#include "persist/engine_store.hpp"
#include "persist/steward_methods.hpp"

namespace fenra::py::persist_engine {

std::string capacity_state_json(engine::EngineHandle& h, const std::string& key_id,
                                const std::string& domain) {
  const EngineStore store = engine_store(h);
  const records::CapacityState state =
      federation::consent::capacity_state(*store.services.directory, key_id, domain);
  std::string out;
  base::json::write_string(records::capacity_state_word(state), out);
  return out;
}

}  // namespace fenra::py::persist_engine
