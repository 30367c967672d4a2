// rekey_family_member_add and rekey_self_occurrence_add (see retroactive_regrant.hpp).

#include "fenra/engine/retroactive_regrant.hpp"

#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/federation/at_rest/family_member_add.hpp"
#include "fenra/federation/at_rest/self_newcomers.hpp"

namespace fenra::engine {

namespace {

// The per-axis emission; its result is not used and its error ends the run unchanged.
federation::at_rest::EmitKeyGrantSet emission_of(const KeyGrantEmitter& emitter) {
  // The emitter is captured by reference, so the returned callback must not outlive it. Both
  // callers below use it only within their own call.
  return [&emitter](const federation::key_grants::KeyGrantAxis& axis) {
    (void)emit_key_grant_set(emitter, axis);
  };
}

}  // namespace

// The emitter's directory must be set, because it is dereferenced here without a test.
federation::at_rest::RekeyOutcome rekey_family_member_add(
    const KeyGrantEmitter& emitter, std::string_view family_key_id,
    std::string_view new_member_identity_key_id) {
  // The clock is read once, before the run, so the whole rekey works with a single instant.
  const base::Instant now = emitter.services.clock();
  return federation::at_rest::rekey_family_member_add(*emitter.services.directory, emitter.storage,
                                                      family_key_id, new_member_identity_key_id,
                                                      emission_of(emitter), now);
}

// Takes several newcomers at once and goes through the same rekey_self_newcomers as the cascade in
// self_at_login, which passes in its caller's instant where this reads the emitter's clock.
federation::at_rest::RekeyOutcome rekey_self_occurrence_add(
    const KeyGrantEmitter& emitter, std::string_view identity_key_id,
    const std::vector<std::string>& new_occurrence_key_ids) {
  const base::Instant now = emitter.services.clock();
  return federation::at_rest::rekey_self_newcomers(*emitter.services.directory, emitter.storage,
                                                   identity_key_id, new_occurrence_key_ids,
                                                   emission_of(emitter), now);
}

}  // namespace fenra::engine
