// The engine's own binding of the consent sweep's steps, and the one entry every trigger calls
// (a trace-ingest batch, an emitted consent grant, the server's reconcile tick, the on-demand
// method). The sweep itself (consent_sweep.cpp) knows nothing of the store's crossing rules;
// this file is where they meet it.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "fenra/engine/consent_sweep.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/mesh_entry.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/crossing/describe.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/cohort_target.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/local_signer_adapter.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::engine {

namespace {

CrossingResult result_of(const records::MeshCrossingOutcome& outcome) {
  namespace o = records::mesh_crossing_outcome;
  if (std::holds_alternative<o::AlreadyInMesh>(outcome)) return CrossingResult::AlreadyInMesh;
  if (std::holds_alternative<o::AlreadyWidened>(outcome)) return CrossingResult::AlreadyWidened;
  if (std::holds_alternative<o::AwaitingActor>(outcome)) return CrossingResult::AwaitingActor;
  return CrossingResult::Crossed;
}

}  // namespace

ConsentSweepSteps engine_consent_sweep_steps(const EngineServices& services) {
  ConsentSweepSteps steps;
  steps.dimension_conforms = dimension_conforms_to_registry;
  steps.steward_bindings_of = [&services](std::string_view key_id) {
    return federation::admission::steward_bindings_of(*services.directory, key_id);
  };
  steps.describe = [](const records::Attestation& row, const records::PlacedCohortScope& scope,
                      std::string_view grant_attestation_id) {
    return std::make_shared<const records::ContextualIntegrity>(federation::crossing::describe(
        row, federation::crossing::parse_cohort_scope_with_target(scope.scope, scope.target),
        records::crossing_basis::ConsentGrant{std::string(grant_attestation_id)}));
  };
  // No actor signer: the sweep carries only what this node may vouch for; a row of another key
  // that no one signed at write waits for its author.
  steps.enter_mesh = [&services](std::string_view attestation_id,
                                 const CrossingDescription& description) {
    return result_of(engine::enter_mesh(services, attestation_id, *description, nullptr));
  };
  steps.widen_audience = [&services](std::string_view prior_attestation_id,
                                     const CrossingDescription& description,
                                     const std::vector<std::string>& strip) {
    return result_of(
        engine::widen_audience(services, prior_attestation_id, *description, strip, nullptr));
  };
  return steps;
}

ConsentSweepReport run_consent_sweep(const EngineServices& services) {
  if (!services.local_signer) {
    throw EngineError(EngineError::Kind::kEnvironment, std::string(kSweepNeedsLocalSigner));
  }
  // The sweep acts as the node's software identity throughout: the grants it looks up, the
  // rows it vouches for as their author and the widenings it signs all stand under the key id
  // the emit doors sign this node's rows with. The engine's key store may be another key (a
  // P-256 platform key), under which none of those would be found.
  EngineServices as_node = services;
  as_node.classical_signer =
      std::make_shared<records::LocalSignerHardwareAdapter>(services.local_signer);
  return promote_consented_backlog(as_node, engine_consent_sweep_steps(as_node));
}

std::function<void()> emission_consent_sweep(const EngineServices& services) {
  if (!services.local_signer) return {};
  return [&services] { run_consent_sweep(services); };
}

}  // namespace fenra::engine
