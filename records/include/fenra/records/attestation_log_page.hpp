#pragma once

// One page of the attestation log: the rows in the log's order after quarantined rows were
// dropped, and where the following page continues.

#include <optional>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::records {

struct AttestationLogPage {
  std::vector<Attestation> rows;
  std::optional<AttestationCursor> next_cursor;

  bool operator==(const AttestationLogPage&) const = default;
};

}  // namespace fenra::records
