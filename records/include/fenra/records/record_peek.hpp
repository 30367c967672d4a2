#pragma once

// Minimal views of replicated signed-row wrappers: each names only the one fact a caller needs
// before the rows are decoded whole (an attestation's type and envelope, a key record's id, a
// signer's key id). Every other member is skipped unread.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

struct RowPeek {
  std::string attestation_type;
  base::json::Value attestation_envelope;  // kept whole: the owner-binding rule inspects it

  bool operator==(const RowPeek&) const = default;
};

struct SignedPeek {
  RowPeek attestation;
  bool operator==(const SignedPeek&) const = default;
};

struct RecordPeek {
  std::string key_id;
  bool operator==(const RecordPeek&) const = default;
};

struct KeyPeek {
  RecordPeek record;
  bool operator==(const KeyPeek&) const = default;
};

struct SignerPeek {
  std::string attesting_key_id;
  bool operator==(const SignerPeek&) const = default;
};

// Whether an attestation envelope is an owner-binding delegation: an object whose `dimension`
// is the string "ownership:responsible_party:node:v1" or, failing that, whose
// `delegation_purpose` is the string "owner_binding". Never fails.
bool is_owner_binding_envelope(const base::json::Value& envelope) noexcept;

}  // namespace fenra::records
