#pragma once

// The description a truthful caller states for a row crossing into the mesh, for callers outside
// the crossing core. Pure; any thread.

#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::federation::crossing {

// The description a truthful caller states for `row` crossing to `audience` under `basis`.
// Throws FederationError: invalid argument "crossing::describe: attestation {id} carries no
// `dimension`" for an envelope without a string dimension; the backend errors of the envelope's
// canonical hash when the row holds no original_content_hash.
records::ContextualIntegrity describe(const records::Attestation& row, records::Audience audience,
                                      records::CrossingBasis basis);

}  // namespace fenra::federation::crossing
