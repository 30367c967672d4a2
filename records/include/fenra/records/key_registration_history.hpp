#pragma once

// One row of a key's registration history: the claim a rebind replaced, kept whole so the
// replaced registration can still be shown and re-verified. A key's history is appended in the
// order of its rebinds and read oldest first.

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

struct KeyRegistrationHistoryRow {
  std::string key_id;
  base::json::Value registration_envelope;  // the replaced claim's envelope, parsed
  std::string original_content_hash;        // lower-case hexadecimal of the stored 32 bytes
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  base::Instant scrub_timestamp;  // the replaced claim's own timestamp
  base::Instant replaced_at;      // this node's instant of the replacement
  std::string replaced_by_hash;   // row hash of the record that replaced the claim

  bool operator==(const KeyRegistrationHistoryRow&) const = default;
};

}  // namespace fenra::records
