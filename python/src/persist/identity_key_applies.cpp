// The key-plane applies of the host: the local rebind door and the self-heal rebind, and the
// replicated applies of key records and attestations another node sent. Each parses its
// argument first (a malformed one never reaches the store), runs one decision and at most one
// write on the engine's store, and answers the outcome as compact JSON: a bare word
// ("inserted", "unchanged" ...) or {"refused":{"reason":R}}; the two rebind doors answer the
// rebind's own form, {"outcome":"rebound"}, {"outcome":"unchanged"} or
// {"outcome":"refused","reason":R}. A refusal is an outcome so a replication loop over a batch
// runs to its end; only malformed input, store failures and internal faults raise.

#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"
#include "persist/keys_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// A rebind outcome as the rebind doors answer it; `door` names the method in an encoding failure.
std::string rebind_json(const engine::RebindOutcome& outcome, std::string_view door) {
  try {
    return engine::rebind_outcome_json(outcome);
  } catch (const base::json::JcsError& error) {
    throw invalid(std::string(door) + " outcome encode: " + error.what());
  }
}

}  // namespace

records::SignedKeyRecord parse_signed_key_record(const std::string& text) {
  try {
    return codecs::read_signed_key_record_text(text);
  } catch (const base::Error& error) {
    throw invalid(std::string("SignedKeyRecord JSON decode: ") + error.what());
  }
}

std::string rebind_key_record(engine::EngineHandle& h, const std::string& signed_key_record_json) {
  const records::SignedKeyRecord offered = parse_signed_key_record(signed_key_record_json);
  const EngineStore store = engine_store(h);
  engine::ensure_node_key_id(store.services, node_key_id_setter(h));
  return rebind_json(engine::rebind_key_record(store.services, engine::plan_key_record, offered),
                     "rebind_key_record");
}

std::string rebind_self_federation_key(engine::EngineHandle& h, const std::string& identity_type) {
  const EngineStore store = engine_store(h);
  engine::ensure_node_key_id(store.services, node_key_id_setter(h));
  return rebind_json(
      engine::rebind_self_federation_key(store.services, engine::plan_key_record, identity_type),
      "rebind_self_federation_key");
}

std::string apply_replicated_key_record(engine::EngineHandle& h,
                                        const std::string& signed_key_record_json) {
  const records::SignedKeyRecord offered = parse_signed_key_record(signed_key_record_json);
  const EngineStore store = engine_store(h);
  return codecs::write_outcome(store.services.directory->apply_replicated_key_record(offered));
}

std::string apply_replicated_attestation(engine::EngineHandle& h,
                                         const std::string& signed_attestation_json) {
  records::SignedAttestation offered;
  try {
    offered = codecs::read_signed_attestation_text(signed_attestation_json);
  } catch (const base::Error& error) {
    throw invalid(std::string("SignedAttestation JSON decode: ") + error.what());
  }
  const EngineStore store = engine_store(h);
  return codecs::write_outcome(
      store.services.directory->apply_replicated_attestation(std::move(offered)));
}

}  // namespace fenra::py::persist_engine
