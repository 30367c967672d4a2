/*
 * Turns a SafetyRow into a stored local row and then tries to bring that row into the mesh. The
 * parsed envelope and keys go into the store first, and the id that returns drives the second
 * step. Each step turns its exceptions into a 500 with its own prefix, which shows how far the
 * write got.
 */
#include "routes/safety/authoring.hpp"

#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/mesh_entry.hpp"
#include "fenra/federation/crossing/describe.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/envelope_core.hpp"
#include "fenra/records/local_attestation.hpp"
#include "routes/safety/signed_request.hpp"

namespace fenra::server::routes::safety {

std::variant<std::string, http::Response> write_local_then_enter_mesh(
    const engine::EngineServices& services, const SafetyRow& row) {
  const fenra::federation::FederationDirectory& directory = *services.directory;
  records::LocalAttestationInput input;
  try {
    input.attestation_envelope = engine::parse_envelope_core(row.envelope);
  } catch (const std::exception& e) {
    return safety_refusal(500, e.what());
  }
  input.attesting_key_id = row.acting_key;
  input.attested_key_id = row.attested_key_id;
  input.attestation_type = row.attestation_type;
  input.subject_key_ids = row.subject_key_ids;
  // The local row starts at the narrow "self" scope; the federation audience appears only in the
  // crossing description below.
  input.cohort_scope = "self";

  std::string attestation_id;
  try {
    attestation_id = directory.attestation_upsert_local(input);
  } catch (const std::exception& e) {
    return safety_refusal(500, row.upsert_prefix + e.what());
  }

  records::MeshCrossingOutcome outcome;
  try {
    // The crossing is described from the row as stored, not from the input, so it is read back by
    // id. A missing row throws into the catch below and gets the promote prefix.
    const std::optional<records::Attestation> stored = directory.get_attestation(attestation_id);
    if (!stored) {
      throw records::FederationError::invalid_argument("enter_mesh: row " + attestation_id +
                                                       " does not exist");
    }
    const records::ContextualIntegrity description = fenra::federation::crossing::describe(
        *stored, records::audience::Federation{}, records::crossing_basis::ProducerAuthority{});
    outcome = engine::enter_mesh(services, attestation_id, description, nullptr);
  } catch (const std::exception& e) {
    return safety_refusal(500, row.promote_prefix + e.what());
  }
  // Waiting for the actor is not a failure: it is logged with its age, and the id is returned as
  // for the other outcomes.
  if (const auto* waiting = std::get_if<records::mesh_crossing_outcome::AwaitingActor>(&outcome)) {
    base::log::emit(row.pending_at_warn ? base::log::Level::kWarn : base::log::Level::kInfo,
                    row.log_target, row.pending_message,
                    {{"attestation_id", attestation_id},
                     {row.acting_field, row.acting_key},
                     {"age_ms", waiting->age_ms}});
  }
  return attestation_id;
}

}  // namespace fenra::server::routes::safety
