#pragma once

// One reachable address of an identity occurrence, and the hybrid signature member of the
// envelope-signed wrappers. A destination is a directory row per (occurrence_key_id,
// transport_kind): a higher `epoch`, or the same epoch and a later `asserted_at`, replaces it;
// a retired row stays as a tombstone and keeps replicating. Keys and addresses are carried as
// given: the codec neither decodes nor length-checks them.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::records {

// Fields in their wire order.
struct TransportDestination {
  std::string occurrence_key_id;
  std::string transport_kind;  // "reticulum", "websocket", "https" or an operator's word
  // In the transport's own form; for "reticulum" the 16-byte hash as 32 lower-case hex digits.
  std::string destination;
  base::Instant asserted_at;
  std::optional<base::Instant> last_seen_at;
  std::optional<std::string> transport_ed25519_pubkey_base64;  // 32 bytes
  std::optional<std::string> transport_x25519_pubkey_base64;   // 32 bytes
  // `rooted`: the binding is authoritative; `advisory`: a hint only.
  BindingProvenance binding_provenance = BindingProvenance::rooted;
  std::uint64_t epoch = 0;
  std::optional<base::Instant> retired_at;  // set: the row is a tombstone

  bool operator==(const TransportDestination&) const = default;
};

// The attesting key's signatures over the RFC 8785 form of a wrapper's `signed_envelope`.
struct TransportBindingSignature {
  std::string ed25519_signature_base64;                 // 64 bytes
  std::optional<std::string> mldsa65_signature_base64;  // absent while it has none

  bool operator==(const TransportBindingSignature&) const = default;
};

}  // namespace fenra::records
