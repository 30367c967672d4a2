#pragma once

// One operator blackhole rule as the federation directory keeps it: a deny-list entry for a
// mesh transport identity, keyed by that identity's 16-byte hash (a transport address, not a
// federation key id: the rule may name an identity that never bound a key). `hits` counts the
// refusals the rule caused and is not covered by `persist_row_hash`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

struct BlackholeRecord {
  std::vector<std::uint8_t> identity_hash;
  std::optional<base::Instant> until;  // none: permanent, only an explicit remove ends it
  std::optional<std::string> reason;   // free operator text, never parsed
  base::Instant added_at;              // the first upsert's instant, kept across revisions
  std::int64_t hits = 0;
  std::string persist_row_hash;

  bool operator==(const BlackholeRecord&) const = default;
};

}  // namespace fenra::records
