#pragma once

// One entry of the census of stored attestations: every tier counted, one entry per
// attestation type.

#include <cstdint>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

struct AttestationTypeCensusRow {
  std::string attestation_type;
  std::uint64_t count = 0;
  base::Instant oldest;  // earliest asserted_at of the type's rows, UTC
  base::Instant newest;  // latest asserted_at of the type's rows, UTC

  bool operator==(const AttestationTypeCensusRow&) const = default;
};

}  // namespace fenra::records
