#pragma once

// The pointer by which a consent row that ends a grant names it: the envelope member
// `consent_supersedes` of a row on a "consent:state:" dimension other than a grant's
// ("consent:state:revoked", "consent:state:expired", ...). Every consent fold reads the pointer
// here, so that all of them link rows to grants alike.
//
// Pure; any thread.

#include <set>
#include <string>
#include <string_view>

#include "fenra/records/attestation.hpp"

namespace fenra::records {

struct ConsentSupersedes {
  enum class Kind {
    none,       // not a superseding consent row, or no pointer (absent or JSON null)
    names,      // `attestation_id` is the grant this row supersedes
    malformed,  // a pointer that is not text, is empty, or names the row itself
  };
  Kind kind = Kind::none;
  std::string attestation_id;  // set for names

  bool operator==(const ConsentSupersedes&) const = default;
};

// The row's pointer. A row whose envelope is not an object, whose `dimension` is not text
// beginning "consent:state:", or whose dimension begins "consent:state:granted" has none.
ConsentSupersedes consent_supersedes_target(const Attestation& row);

// Whether the row's pointer reaches outside `known_grant_ids`: false without a pointer, true
// for a malformed one, and for names(id) true exactly when id is not known.
bool consent_pointer_dangles(const Attestation& row,
                             const std::set<std::string, std::less<>>& known_grant_ids);

}  // namespace fenra::records
