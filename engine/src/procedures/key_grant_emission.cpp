// The per-axis key grant emission, the re-emission door's body and the pending pass (see
// key_grant_emission.hpp).

#include "fenra/engine/key_grant_emission.hpp"

#include <exception>
#include <string>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/key_grants/assembly.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

namespace {

namespace kg = federation::key_grants;
using federation::BlobError;
using records::FederationError;

constexpr std::string_view kLogTarget = "fenra_persist::federation::key_grant";
constexpr std::string_view kEngineTarget = "fenra_persist::engine";

// A ledger failure as the emitters report it.
BlobError ledger_error(const base::Error& error) {
  return BlobError::backend("key_grant ledger: key_grant: " + std::string(error.what()));
}

// The no-moderator gate: true when the emission's refusal is the community's lack of a live
// moderator, which is "no set emitted" rather than a failure (logged, never marked).
bool refused_for_no_moderator(const FederationError& error) {
  // Any other refusal returns false without a log line, which leaves the caller to raise it as a
  // real failure.
  const auto* refusal = error.get<records::federation_error::CommunityHasNoModerator>();
  if (refusal == nullptr) return false;
  base::log::warn(kLogTarget,
                  "key_grant set not emitted: the community has no live moderator and may not "
                  "federate at moderated capability (VR 4.5.4); nothing outside this node can be "
                  "party to its content until one is appointed",
                  {{"community", std::string_view(refusal->community_key_id)}});
  return true;
}

// Watermark first, assemble, emit, mark last with the watermark read first. `emit` signs and
// stores the unsigned attestation and returns its id; `wrap_emit_failure` turns any other
// emission failure into the caller's error.
template <typename Emit, typename OnAssemblyError, typename OnLedgerError>
std::optional<std::string> emit_one(const federation::BlobStorage& storage,
                                    const kg::KeyGrantAxis& axis, Emit&& emit,
                                    OnAssemblyError&& on_assembly_error,
                                    OnLedgerError&& on_ledger_error) {
  try {
    kg::check_key_grant_axis(axis);  // a malformed axis is the assembly's refusal
  } catch (const BlobError& error) {
    on_assembly_error(error);
  }
  std::optional<base::Instant> watermark;
  try {
    // Read before assembly, so the later mark claims no more than the ledger held at this point.
    // Taking it after the emission could mark a change that the emitted set does not contain.
    watermark = kg::key_grant_watermark(storage, axis);
  } catch (const BlobError& error) {
    on_ledger_error(error);
  }
  std::optional<kg::KeyGrant> set;
  try {
    set = kg::assemble_key_grant_set(storage, axis);
  } catch (const BlobError& error) {
    on_assembly_error(error);
  }
  if (!set) return std::nullopt;
  std::optional<std::string> attestation_id = emit(kg::build_key_grant_attestation(*set));
  // Marking needs both an emitted attestation and a watermark. A failure to mark is still raised
  // although the attestation has already gone out, so an error from here does not mean that
  // nothing was emitted.
  if (attestation_id && watermark) {
    try {
      kg::mark_key_grant_emitted(storage, axis, *watermark);
    } catch (const BlobError& error) {
      on_ledger_error(error);
    }
  }
  return attestation_id;
}

}  // namespace

std::optional<std::string> emit_key_grant_set(const KeyGrantEmitter& emitter,
                                              const kg::KeyGrantAxis& axis) {
  // The hook is optional, but when present it must succeed before the axis is looked at, since its
  // failure ends the call.
  if (emitter.resolve_minter_sentinel) {
    try {
      emitter.resolve_minter_sentinel();
    } catch (const base::Error& error) {
      throw BlobError::backend("V145 minter sentinel (#848): " + std::string(error.what()));
    }
  }
  return emit_one(
      emitter.storage, axis,
      [&](records::EmitAttestationInput input) -> std::optional<std::string> {
        try {
          // A null signer selects the engine's own identity. The choice has to agree with the one
          // in emit_pending_key_grants, which lists the dirty axes under the id of the same
          // signer.
          return emitter.signer != nullptr
                     ? emit_attestation(emitter.services, *emitter.signer, std::move(input), {})
                     : emit_attestation_self(emitter.services, std::move(input), {});
        } catch (const FederationError& error) {
          // The empty id makes emit_one return before it marks the axis, so the set is not
          // recorded as sent.
          if (refused_for_no_moderator(error)) return std::nullopt;
          throw BlobError::attestation_emission_failed(
              "key_grant set for " + kg::key_grant_axis_debug(axis) +
              " could not be emitted — the bytes are stored, the key cannot follow them until "
              "this succeeds (" + error.what() + ")");
        } catch (const base::Error& error) {
          throw BlobError::attestation_emission_failed(
              "key_grant set for " + kg::key_grant_axis_debug(axis) +
              " could not be emitted — the bytes are stored, the key cannot follow them until "
              "this succeeds (" + error.what() + ")");
        }
      },
      [](const BlobError& error) { throw error; },
      [](const BlobError& error) { throw ledger_error(error); });
}

void require_attester_signer(const records::LocalSigner& signer, std::string_view node_identity) {
  // The comparison uses the derived id, not the signer's bare key_id(), which may lack the
  // fingerprint part. derive_key_id leaves an id that already matches its public key unchanged, so
  // both naming styles compare correctly.
  const std::string signer_id = derive_key_id(signer);
  const std::string node_id(node_identity);
  if (signer_id != node_id) {
    throw BlobError::attestation_emission_failed(
        "hybrid-only: this engine's LocalSigner (" + signer_id + ") is not its node identity (" +
        node_id +
        "); the holder claim is signed as the LocalSigner's OWN derived id, so announcing "
        "through a foreign key would record the wrong node as holder. An announcing engine "
        "signs its claims, its key grants and its cascades with ONE key (FenraPersist#851 "
        "§20.5)");
  }
  // Tested after the identity, so a signer that fails both checks is reported as the wrong
  // identity.
  if (!signer.local_pqc_public_key_b64()) {
    throw BlobError::attestation_emission_failed(
        "hybrid-only: this engine's LocalSigner (" + signer_id +
        ") has no ML-DSA-65 key, so nothing it announces would be admitted at federation tier "
        "(VR 5.3.2.4.3.1); refused BEFORE any cascade writes, so no blob is stored whose key "
        "cannot follow it (FenraPersist#851 §20.5)");
  }
}

// Shares emit_one with emit_key_grant_set but reports failures differently. Emission errors pass
// through unchanged, assembly refusals become a FederationError, and ledger errors leave as the
// BlobError they were, without the ledger prefix. A caller therefore has to expect both error
// types.
std::optional<std::string> emit_key_grant(const EngineServices& services,
                                          const federation::BlobStorage& storage,
                                          const records::LocalSigner& signer,
                                          const kg::KeyGrantAxis& axis) {
  return emit_one(
      storage, axis,
      [&](records::EmitAttestationInput input) -> std::optional<std::string> {
        try {
          return emit_attestation(services, signer, std::move(input), {});
        } catch (const FederationError& error) {
          // As in emit_key_grant_set, a community without a moderator gives an empty result and no
          // mark, not an exception.
          if (refused_for_no_moderator(error)) return std::nullopt;
          throw;
        }
      },
      [](const BlobError& error) {
        throw FederationError::backend("key_grant: " + std::string(error.what()));
      },
      [](const BlobError& error) { throw error; });
}

// Returns how many sets were emitted, which can be lower than the number of dirty axes. An error
// on one axis ends the pass; the axes emitted before it have already been through their own mark
// step, because each one is marked as it is sent and not at the end.
std::uint64_t emit_pending_key_grants(const KeyGrantEmitter& emitter) {
  if (emitter.resolve_minter_sentinel) {
    try {
      emitter.resolve_minter_sentinel();
    } catch (const base::Error& error) {
      throw BlobError::backend("V145 minter sentinel (#848): " + std::string(error.what()));
    }
  }
  std::string node_key_id;
  try {
    // The listing below is made for this id, so it must belong to the key that will sign: the
    // given signer if there is one, otherwise the engine's federation key.
    node_key_id = emitter.signer != nullptr ? derive_key_id(*emitter.signer)
                                            : federation_key_id_of(emitter.services);
  } catch (const base::Error& error) {
    throw BlobError::backend("emit_pending_key_grants: " + std::string(error.what()));
  }
  // The sweep has to come before the listing, or the wraps it writes would wait for a later pass.
  // It is best effort: any standard exception is logged and the pass goes on.
  if (emitter.rewrap_own_epochs_to_member_devices) {
    try {
      emitter.rewrap_own_epochs_to_member_devices(emitter.services.clock());
    } catch (const std::exception& error) {
      // New wraps written before the failure are dirty and carried by this same pass.
      base::log::warn(kEngineTarget, "member-device re-wrap sweep failed (#916)",
                      {{"error", std::string_view(error.what())}});
    }
  }
  std::vector<kg::KeyGrantAxis> dirty;
  try {
    dirty = kg::list_key_grant_dirty(emitter.storage, node_key_id);
  } catch (const BlobError& error) {
    throw ledger_error(error);
  }
  std::uint64_t emitted = 0;
  for (const kg::KeyGrantAxis& axis : dirty) {
    // Each call runs the sentinel hook again, so the hook must tolerate repetition: with three
    // dirty axes it runs four times in one pass, once above and once per axis. An axis that yields
    // no id is not counted.
    if (emit_key_grant_set(emitter, axis)) ++emitted;
  }
  return emitted;
}

}  // namespace fenra::engine
