#pragma once

// A key's provenance as the verifier reads it: the chain of key records from the key towards a
// trusted root, each with the signature of the key that signed it. Texts are carried unchecked;
// the verifier decodes the base64 and parses the times.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

struct ProvenanceLink {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string identity_type;
  std::string identity_ref;
  base::json::Value registration_envelope;  // held whole; null is a value
  std::string original_content_hash;
  std::string scrub_signature_classical;  // by scrub_key_id over the key record
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  std::string scrub_timestamp;  // text as signed, not parsed
  bool is_self_signed = false;

  bool operator==(const ProvenanceLink&) const = default;
};

struct ProvenanceChain {
  std::string key_id;
  std::vector<ProvenanceLink> chain;  // in the writer's order; may be empty
  bool terminates_at_steward_bootstrap = false;

  bool operator==(const ProvenanceChain&) const = default;
};

}  // namespace fenra::records
