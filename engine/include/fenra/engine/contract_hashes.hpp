#pragma once

// The built-in contract documents the engine pins by digest: the envelope vocabulary, the
// trace-summary extraction manifest, the consent grammar manifest and the transform algebra
// manifest. The pins are generated from the manifests' canonical bytes by
// tools/gen_contract_pins.py (a CTest keeps them current); a node whose pins do not match its own
// manifests must not come up, since it would publish digests it cannot reproduce.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::engine {

struct ContractHash {
  std::string_view contract;         // e.g. "consent_grammar_sha256"
  std::string_view pinned;           // 64 lower-case hexadecimal digits
  base::json::Value (*manifest)();   // the live manifest
  std::string (*recompute)();        // its digest, recomputed over the live manifest
};

// The four contracts in the order they are checked. Static storage.
std::span<const ContractHash> contract_hashes();

// The fatal message for the first contract whose recomputed digest is not byte for byte its pin;
// nothing when every pin holds. Later contracts are not recomputed after a mismatch.
std::optional<std::string> contract_hash_drift(std::span<const ContractHash> contracts);

// Logs the drift message and ends the process when `contracts` drift; returns otherwise.
void enforce_contract_hashes(std::span<const ContractHash> contracts);

// Once per process (thread-safe): the first call enforces contract_hashes(); later calls return
// at once. Run while the node is composed, before it serves its health fingerprint.
void check_contract_hash_drift();

}  // namespace fenra::engine
