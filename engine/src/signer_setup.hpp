#pragma once

// The engine's signers at construction: the key store under the bootstrap lock, and the node's
// own hybrid identity from the identity arguments.

#include <memory>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::engine {

// The bootstrap lock file: <key_dir>/.persist-bootstrap.lock when the engine is given a key
// directory, else $FENRA_DATA_DIR/.persist-bootstrap.lock when the variable is set (even
// empty), else /tmp/fenra-persist-bootstrap.lock.
std::string bootstrap_lock_path(const EngineConfig& config);

// Opens the key store for config.signing_key_id under the bootstrap lock, retrying transient
// failures, and logs where its key lives (hardware_backed and variant tell a hardware-held key
// from a software one). The lock is waited for at most a minute and the
// waits end at config.stop. Throws EngineError kEnvironment ("bootstrap lock: ",
// "fenra-keyring: ") or EngineError::interrupted().
std::shared_ptr<const keyring::HardwareSigner> open_key_store(const EngineConfig& config);

// The identity arguments' pairing rules, checked before anything is opened. Throws EngineError
// kInvalidArgument.
void check_identity_arguments(const EngineConfig& config);

// The node's LocalSigner from the identity arguments, or null when none are given: the sealed
// identity of identity_dir + keystore_alias (its Ed25519 seed held by the keystore alias's
// secure blob storage in identity_dir, its ML-DSA-65 seed in identity_dir/ml_dsa_65.seed, key
// ids keystore_alias and keystore_alias + "-pqc"), or the local_* seed files. Throws
// EngineError kInvalidArgument for inconsistent arguments, kEnvironment for an unusable
// identity, or records::LocalSignerError from the signer load.
std::shared_ptr<const records::LocalSigner> build_local_signer(const EngineConfig& config,
                                                               Runtime& runtime);

// The federation key id of the identity's Ed25519 key under its key id as label.
std::string node_key_id_of(const records::LocalSigner& signer);

}  // namespace fenra::engine
