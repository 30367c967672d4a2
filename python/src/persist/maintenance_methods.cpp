// The vocabulary tightening door: the target decoded on the calling thread, then the engine's
// run over this node's store, whose report comes back as JSON text for every run that got past
// the target check and the scan (a no-op included).

#include <string>

#include "fenra/base/error.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/engine/lens/lens_service_error.hpp"
#include "fenra/engine/maintenance/vocabulary.hpp"
#include "fenra/federation/vocabulary/tightening.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

std::string maintenance_tighten_vocabulary(engine::EngineHandle& h, const std::string& target_json,
                                           bool dry_run) {
  federation::vocabulary::VocabularyTightening target;
  try {
    target = federation::vocabulary::read_vocabulary_tightening(target_json);
  } catch (const base::Error& error) {  // the reader's ParseError or ValueReadError
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("VocabularyTightening JSON decode: ") + error.what());
  }
  const EngineStore store = engine_store(h);
  engine::ensure_node_key_id(store.services, node_key_id_setter(h));
  try {
    // No consent sweep is bound here: a replaced consent grant waits for the sweep's next
    // trigger, as after the emit doors.
    return engine::maintenance::tighten_vocabulary(store.services, target, dry_run, {});
  } catch (const engine::lens::LensServiceError& error) {
    if (error.kind() == engine::lens::LensServiceError::Kind::Internal) {
      throw engine::EngineError(engine::EngineError::Kind::kEnvironment, error.detail());
    }
    // maintenance_backend is Transient, maintenance_invalid_argument Permanent.
    throw lens_error_to_py(error.code(), error.what());
  }
}

}  // namespace fenra::py::persist_engine
