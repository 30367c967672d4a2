// Genesis and rooting doors (see genesis_methods.hpp). Each opens the directory of the engine's
// backend for the call and runs the one shared procedure over it.

#include "persist/genesis_methods.hpp"

#include <string>
#include <variant>

#include "binding/pending_error.hpp"
#include "fenra/codecs/provenance.hpp"
#include "fenra/federation/genesis/bake.hpp"
#include "fenra/federation/rooting/provenance_chain.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

std::string bake_assembled_genesis(engine::EngineHandle& h, const std::string& bundle_json) {
  const EngineStore store = engine_store(h);
  return federation::genesis::bake_report_json(
      federation::genesis::bake_assembled_genesis(*store.services.directory, bundle_json));
}

std::string provenance_chain(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  const federation::rooting::ChainOutcome outcome =
      federation::rooting::provenance_chain(*store.services.directory, key_id);
  if (const auto* refused = std::get_if<federation::rooting::RootingRejection>(&outcome)) {
    throw PendingError{ExcClass::kLensQueryError, "provenance_chain: " +
                                                      std::string(refused->kind()) + ": " +
                                                      refused->render()};
  }
  return codecs::write_provenance_chain_text(std::get<records::ProvenanceChain>(outcome));
}

}  // namespace fenra::py::persist_engine
