#pragma once

// The registration of an agent's trace-signing key, so that trace ingest can verify the
// agent's signatures: stored in accord_public_keys under the id the agent names on its traces,
// idempotent, and never a rotation (a known id with another key is reported, not replaced).

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::trace {

struct PublicKeyRegistration {
  std::string signature_key_id;
  std::string public_key_b64;  // stored as given: neither decoded nor checked
  std::string algorithm = "Ed25519";
  std::optional<std::string> description;
  std::optional<base::Instant> expires_at;
  std::optional<std::string> added_by;
};

// Runs the registration on the engine's store and answers the compact JSON object
// {"status", "key_id"[, "existing_key_sha256_of_pubkey_base64_text"]}: "registered" for a new
// row, "already_registered" when the id holds the same key text (its other columns keep their
// first values), "rotation_collision" when it holds another, with the lower-case hex SHA-256 of
// the stored text. A store failure throws base::Error "register: {store error}".
std::string register_public_key(const EngineParts& parts, const PublicKeyRegistration& key);

}  // namespace fenra::engine::trace
