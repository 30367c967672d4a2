#pragma once

// An identity occurrence binds one device, which has a key record of its own, to the identity
// it speaks for, with the keys through which peers reach it and seal content to it. Base64
// members are carried as text: the byte lengths noted below are what producers write and what
// consumers check, not something this record enforces.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// The hybrid key-exchange public keys peers seal content to.
struct EncryptionPubkeys {
  std::string x25519_base64;      // 32 bytes
  std::string ml_kem_768_base64;  // 1,184 bytes (the encapsulation key)

  bool operator==(const EncryptionPubkeys&) const = default;
};

// Enough of the occurrence's Reticulum destination for a peer to recompute and dial it.
struct OccurrenceTransportBinding {
  std::string reticulum_x25519_pubkey_base64;   // 32 bytes
  std::string reticulum_ed25519_pubkey_base64;  // 32 bytes
  std::string destination_hash_base64;          // 16 bytes, from app_name, aspects and the keys
  std::string app_name;
  std::vector<std::string> aspects;  // in order; may be empty

  bool operator==(const OccurrenceTransportBinding&) const = default;
};

// Fields in their wire order.
struct IdentityOccurrence {
  std::string identity_key_id;    // the identity (the owner) this occurrence speaks for
  std::string occurrence_key_id;  // the occurrence's own key record
  // phone, laptop, server, embedded, agent or service; the directory's write path refuses
  // other words, the record keeps whatever it was given.
  std::string device_class;
  std::optional<std::string> hardware_attestation;  // base64 evidence, carried opaquely
  base::Instant asserted_at;
  std::optional<base::Instant> valid_until;  // none: no stated end
  std::optional<EncryptionPubkeys> encryption_pubkeys;
  std::optional<OccurrenceTransportBinding> transport_binding;
  std::string persist_row_hash;

  bool operator==(const IdentityOccurrence&) const = default;
};

}  // namespace fenra::records
