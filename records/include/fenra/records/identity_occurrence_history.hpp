#pragma once

// One row of the identity occurrence history: a binding of a device key (the occurrence) to an
// identity as it was asserted, kept after the live binding moved on.

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

struct IdentityOccurrenceHistoryRow {
  std::string identity_key_id;
  std::string occurrence_key_id;
  base::Instant asserted_at;
  std::optional<base::Instant> valid_until;
  std::optional<std::string> attesting_key_id;  // the key that attested the binding

  bool operator==(const IdentityOccurrenceHistoryRow&) const = default;
};

}  // namespace fenra::records
