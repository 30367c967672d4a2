#pragma once

// The withdrawal of one occurrence of an identity, without its signature (the envelope-signed
// wrapper in envelope_signed.hpp carries that).

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// Fields in their wire order.
struct IdentityOccurrenceRevocation {
  std::string identity_key_id;
  std::string occurrence_key_id;
  base::Instant revoked_at;
  base::Instant effective_at;
  std::optional<std::string> reason;     // free text
  std::vector<std::string> witness_set;  // one string per witness
  std::string persist_row_hash;

  bool operator==(const IdentityOccurrenceRevocation&) const = default;
};

}  // namespace fenra::records
