// The bodies behind the rows of persist_engine.toml and persist_module.toml.

#include "persist/engine_methods.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "binding/errors.hpp"
#include "binding/frame.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/contract_hashes.hpp"
#include "fenra/federation/namespaces/conformance.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/namespaces/supersets.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/storage_descriptor.hpp"

namespace fenra::py {

namespace {

// The contract the build pins under `name`; every name asked for here is one of the build's.
const engine::ContractHash& pinned_contract(std::string_view name) {
  for (const engine::ContractHash& contract : engine::contract_hashes()) {
    if (contract.contract == name) return contract;
  }
  // Both callers in this file pass a literal name, so arriving here means the literal and the
  // build's contract table no longer agree. That is a programming error rather than a bad
  // argument, hence logic_error and not EngineError.
  throw std::logic_error("no pinned contract " + std::string(name));
}

}  // namespace

namespace persist_engine {

void close(engine::EngineHandle& h, bool force) { h.close(force); }

std::string_view close_blocking(engine::EngineHandle& h, double timeout_seconds, bool force) {
  // The caller's seconds pass through clamp_timeout before any wait starts, and check_interrupts
  // is handed in as a callback for the wait. The module functions reset_engine and
  // engine_teardown_wait follow the same pattern.
  return engine::close_result_token(
      h.close_blocking(engine::clamp_timeout(timeout_seconds), force, check_interrupts));
}

engine::EngineHandle engine_handle(engine::EngineHandle& h) { return h.share(); }

std::optional<std::string> keyring_path(engine::EngineHandle& h) {
  // Reads the same storage descriptor that keyring_storage_kind classifies, so the path and the
  // kind describe one key store.
  return engine::keyring_path(h.parts().key_store->storage_descriptor());
}

std::string_view keyring_storage_kind(engine::EngineHandle& h) {
  return engine::keyring_storage_kind(h.parts().key_store->storage_descriptor());
}

std::optional<std::string> self_key_id(engine::EngineHandle& h) { return h.self_key_id(); }

void set_self_key_id(engine::EngineHandle& h, const std::optional<std::string>& key_id) {
  // The view borrows key_id's text and is good only while that string lives. None becomes nullopt,
  // so it stays distinct from an empty id.
  h.set_self_key_id(key_id ? std::optional<std::string_view>(*key_id) : std::nullopt);
}

void set_trust_threshold(engine::EngineHandle& h, double threshold) {
  h.set_trust_threshold(threshold);
}

PinnedManifestText envelope_vocabulary(engine::EngineHandle&) {
  // Manifest and pin are both taken from this one entry, so the returned pair cannot mix two
  // contracts.
  const engine::ContractHash& contract = pinned_contract("envelope_vocabulary_sha256");
  // Sorted compact text: for this manifest the same bytes as its canonical form, which the pin
  // is the digest of.
  return {base::json::write_compact_sorted(contract.manifest()), std::string(contract.pinned)};
}

std::string_view cohort_scope_crypto_tier(engine::EngineHandle& /*h*/,
                                          const std::string& cohort_scope,
                                          const std::optional<std::string>& cohort_subkind) {
  // The tier depends on the two text arguments alone. An absent subkind reaches crypto_tier as
  // nullopt, an empty one as an empty view.
  return federation::crypto_tier_label(federation::at_rest::crypto_tier(
      cohort_scope, cohort_subkind ? std::optional<std::string_view>(*cohort_subkind)
                                   : std::nullopt));
}

}  // namespace persist_engine

namespace persist_module {

std::string_view reset_engine(double timeout_seconds) {
  // Answers with the same tokens as close_blocking, but takes neither a handle nor a force flag.
  return engine::close_result_token(
      engine::reset_engine(engine::clamp_timeout(timeout_seconds), check_interrupts));
}

std::string_view engine_teardown_wait(double timeout_seconds) {
  const bool drained =
      engine::wait_for_teardowns(engine::clamp_timeout(timeout_seconds), check_interrupts);
  // Running out of time is an ordinary answer here, not an exception: a false from the wait
  // becomes "timed_out".
  return drained ? "drained" : "timed_out";
}

std::size_t engine_teardowns_in_flight() { return engine::teardowns_in_flight(); }

std::string namespace_manifest_version() {
  return federation::namespaces::namespace_manifest_version();
}

std::vector<std::string> persist_field_conformance() {
  return federation::namespaces::persist_field_conformance();
}

std::string transform_algebra_hash() {
  // Copies the pin so that the result owns its text. Unlike envelope_vocabulary, the manifest
  // itself is not returned.
  return std::string(pinned_contract("transform_algebra_sha256").pinned);
}

}  // namespace persist_module

}  // namespace fenra::py
