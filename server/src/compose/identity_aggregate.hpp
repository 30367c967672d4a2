#pragma once

// The node's local identity aggregate: every public key it answers to with a hash over them,
// plus its key ids and process instance, assembled once per boot and served unchanged at
// GET /v1/identity.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::server::compose {

struct LocalIdentityAggregate {
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  std::string ed25519_pubkey_b64;
  std::optional<std::string> ml_dsa_65_pubkey_b64;
  std::optional<std::string> reticulum_x25519_pubkey_b64;
  std::optional<std::string> reticulum_ed25519_pubkey_b64;
  std::optional<std::string> content_x25519_pubkey_b64;
  std::optional<std::string> content_ml_kem_768_pubkey_b64;
  std::int64_t evaluated_at_unix_ms = 0;
};

// SHA-256 over the domain tag and the six labelled keys, lower-case hex.
std::string identity_hash(const LocalIdentityAggregate& aggregate);

// Both-or-neither transport keys, 32 bytes each, never the content X25519 key.
void check_transport_keys(const std::optional<std::string>& transport_x25519_b64,
                          const std::optional<std::string>& transport_ed25519_b64,
                          const std::optional<std::string>& content_x25519_b64);

struct IdentityDocumentKeys {
  std::string node_key_id;
  std::string federation_key_id;
  std::optional<std::string> identity_type;
  std::optional<std::string> actor_key_id;
};

// The served document: the aggregate's members and the key ids and instance, members in
// ascending byte order of their names.
std::string identity_document(const LocalIdentityAggregate& aggregate,
                              const IdentityDocumentKeys& keys);

}  // namespace fenra::server::compose
