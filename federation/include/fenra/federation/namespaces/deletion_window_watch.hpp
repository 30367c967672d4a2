#pragma once

// The deletion-window judgment: where a row stands against the deletion deadline its producer
// stated in the envelope member `deletion_window`. The watch that walks the node's rows and
// records breaches as evidence applies this judgment to each row; the field-conformance harness
// pins its outcome over every window state.
//
// Pure; any thread may call it.

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::federation::namespaces {

enum class DeletionWindowStatus {
  NoWindow,       // not an object, no `deletion_window`, or one that is not a string
  Malformed,      // a string that does not read as an RFC 3339 instant
  WithinWindow,   // the deadline is at or after `now`
  Breach,         // the deadline has passed and the content is still present
  DeletedInTime,  // the deadline has passed and the content is gone
};

// The judgment of `envelope` at `now`. A deadline equal to `now` is still within the window.
DeletionWindowStatus deletion_window_status(const base::json::Value& envelope,
                                            bool content_present, base::Instant now);

}  // namespace fenra::federation::namespaces
