#pragma once

// The node's local identity aggregate: every public key it answers to with a hash over them,
// plus its key ids and process instance, assembled once per boot and served unchanged at
// GET /v1/identity.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/local_identity_aggregate.hpp"

namespace fenra::server::compose {

using engine::identity_hash;
using engine::LocalIdentityAggregate;

// Both-or-neither transport keys, 32 bytes each, never the content X25519 key; a refusal is a
// NodeError carrying its text.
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
