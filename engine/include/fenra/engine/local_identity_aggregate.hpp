#pragma once

// The node's local identity aggregate: every public key it answers to, by role (signing,
// Reticulum transport, content key encapsulation), with one hash that names the whole set. The
// host's Engine method and the server's identity document are both built from it.

#include <cstdint>
#include <optional>
#include <string>

namespace fenra::engine {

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

// SHA-256, lower-case hex, over the domain tag "LocalIdentityAggregate:v1.0" and its zero byte,
// the version 1 as four little-endian bytes and the six labelled keys (label, zero byte, then
// 01 with an 8-byte little-endian length and the base64 text, or 00 when absent). Key ids and
// the evaluation time are not hashed.
std::string identity_hash(const LocalIdentityAggregate& aggregate);

// Why the transport keys cannot join the aggregate, or none: both or neither, each standard
// base64 of 32 bytes, and the X25519 key never the content X25519 key (one key, two protocols).
// The text is the full refusal ("local_identity_aggregate: ...").
std::optional<std::string> transport_pubkeys_refusal(
    const std::optional<std::string>& transport_x25519_b64,
    const std::optional<std::string>& transport_ed25519_b64,
    const std::optional<std::string>& content_x25519_b64);

// The aggregate as its published JSON text: compact, members in declared order (version first,
// `did_key` null in this version), absent values null.
std::string local_identity_aggregate_json(const LocalIdentityAggregate& aggregate);

}  // namespace fenra::engine
