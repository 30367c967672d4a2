// The doors that complete or move a stored attestation: the post-quantum attach of a
// hybrid-pending attestation or revocation, mesh entry over the row's unchanged bytes, and the
// widening of a mesh row's audience by a superseding row its author signs.
//
// The attach trusts its caller with the signature (it stores the text as given); the directory's
// guarded update is what keeps a row from being completed twice. The crossing description is
// read before the store is touched, so a malformed one reads and writes nothing.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/contextual_integrity.hpp"
#include "fenra/codecs/mesh_crossing.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/engine/mesh_entry.hpp"
#include "fenra/federation/crossing/describe.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/mesh_crossing.hpp"
#include "persist/engine_store.hpp"
#include "persist/feed_methods.hpp"
#include "persist/identity_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

records::ContextualIntegrity read_description(const std::string& text) {
  try {
    return codecs::read_contextual_integrity(text);
  } catch (const base::json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("contextual_integrity: ") + error.what());
  }
}

}  // namespace

void attach_attestation_pqc_signature(engine::EngineHandle& h, const std::string& attestation_id,
                                      const std::string& scrub_signature_pqc) {
  engine_store(h).services.directory->attach_attestation_pqc_signature(attestation_id,
                                                                       scrub_signature_pqc);
}

void attach_revocation_pqc_signature(engine::EngineHandle& h, const std::string& revocation_id,
                                     const std::string& scrub_signature_pqc) {
  engine_store(h).services.directory->attach_revocation_pqc_signature(revocation_id,
                                                                      scrub_signature_pqc);
}

// The actor signer of these doors is the engine's own LocalSigner: a row of its key is signed
// by it, and another key's unsigned row is refused as not this node's to sign. An engine without
// one lets such a row wait for its actor.
std::string enter_mesh(engine::EngineHandle& h, const std::string& attestation_id,
                       const std::string& contextual_integrity) {
  const records::ContextualIntegrity description = read_description(contextual_integrity);
  const EngineStore store = engine_store(h);
  engine::ensure_node_key_id(store.services, node_key_id_setter(h));
  return codecs::write_mesh_crossing_outcome(engine::enter_mesh(
      store.services, attestation_id, description, h.parts().local_signer.get()));
}

std::string widen_audience(engine::EngineHandle& h, const std::string& prior_attestation_id,
                           const std::string& contextual_integrity,
                           const std::vector<std::string>& strip) {
  const records::ContextualIntegrity description = read_description(contextual_integrity);
  const EngineStore store = engine_store(h);
  engine::ensure_node_key_id(store.services, node_key_id_setter(h));
  return codecs::write_mesh_crossing_outcome(engine::widen_audience(
      store.services, prior_attestation_id, description, strip, h.parts().local_signer.get()));
}

std::string describe_crossing(engine::EngineHandle& h, const std::string& attestation_id,
                              const std::string& scope,
                              const std::optional<std::string>& cohort_target,
                              const std::string& basis) {
  records::CrossingBasis principle;
  try {
    principle = codecs::read_crossing_basis(basis);
  } catch (const base::json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("basis: ") + error.what());
  }
  const EngineStore store = engine_store(h);
  engine::ensure_node_key_id(store.services, node_key_id_setter(h));
  const std::optional<records::Attestation> row =
      store.services.directory->get_attestation(attestation_id);
  if (!row) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              "row " + attestation_id + " does not exist");
  }
  records::Audience audience =
      federation::crossing::parse_cohort_scope_with_target(scope, cohort_target);
  return codecs::write_contextual_integrity(
      federation::crossing::describe(*row, std::move(audience), std::move(principle)));
}

}  // namespace fenra::py::persist_engine
