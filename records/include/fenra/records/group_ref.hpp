#pragma once

// The uniform view of a group, whatever its kind: enough to name it and show it. The members,
// roster, policy and signatures of the underlying family or community are not carried; a caller
// that needs them reads the record itself.

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::records {

struct GroupRef {
  // `community` also for a group found under `affiliations`.
  RosteredCohort cohort = RosteredCohort::self;
  std::string group_key_id;                       // the identity key id for `self`
  std::optional<std::string> name;                // absent for `self`
  std::optional<std::string> consensus_protocol;  // absent for `self`
  std::optional<base::Instant> founded_at;        // absent for `self`

  bool operator==(const GroupRef&) const = default;
};

}  // namespace fenra::records
