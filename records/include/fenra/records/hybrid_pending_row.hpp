#pragma once

// A signed directory row whose post-quantum signature is still to be attached: what the sweep
// needs to sign it (the canonical bytes of the envelope followed by the classical signature).

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

struct HybridPendingRow {
  std::string id;                         // key id, attestation id or revocation id
  base::json::Value envelope;             // the row's signed envelope, parsed from its stored text
  std::string scrub_signature_classical;  // base64, as stored

  bool operator==(const HybridPendingRow&) const = default;
};

}  // namespace fenra::records
