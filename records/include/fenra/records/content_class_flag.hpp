#pragma once

// Whether a subject stands flagged in a content-class dimension, and by whom.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::records {

struct ContentClassFlag {
  bool flagged = false;  // exactly when `emitters` is not empty
  // Emitters whose standing marking was asserted after the effective withdrawal (all standing
  // markings when there is none), in ascending byte order of key id.
  std::vector<std::string> emitters;
  // Emitters whose standing row is a withdrawal but who lack the content-classification
  // conferral, in ascending byte order of key id.
  std::vector<std::string> refused_withdrawers;
  std::optional<std::string> withdrawn_by;  // the emitter of the effective withdrawal

  bool operator==(const ContentClassFlag&) const = default;
};

// A flag is folded for one fully-qualified dimension: the "content_class:" prefix and at least
// one byte more, compared byte for byte. Folding the bare stem would read the mandatory
// `content_class:generated` marking as a flag. Throws FederationError InvalidArgument.
void check_content_class_dimension(std::string_view dimension);

// Whether `emitter` holds the content-classification duty against this node's own trust root.
// Its errors end the fold unchanged.
using ClassifyConferral = std::function<bool(std::string_view emitter)>;

// The fold over the rows about one subject (as listed, newest first): the standing row of each
// emitter is its latest unexpired `scores` row on `dimension` (the first met on equal instants);
// a standing row whose envelope's `withdrawn` is the boolean true is a withdrawal, any other a
// marking. Withdrawals are judged one at a time, in ascending key order, with `conferred`; the
// latest conferred one is effective (the earlier key on equal instants) and clears every marking
// asserted at or before it. Checks the dimension first.
ContentClassFlag fold_content_class_flag(std::span<const Attestation> rows,
                                         std::string_view dimension, const base::Instant& now,
                                         const ClassifyConferral& conferred);

}  // namespace fenra::records
