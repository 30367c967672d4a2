#pragma once

// The features of one trace that need no model: when each reasoning step happened, how much the
// agent looked at, which models it named and the raw blobs of its decision steps. Read from the
// trace's JSON form, so the same extraction serves a typed trace and one held as a document.
//
// Pure and total: whatever is missing or malformed leaves its feature empty. Any thread.

#include "fenra/base/json/value.hpp"
#include "fenra/records/complete_trace.hpp"
#include "fenra/records/trace_features.hpp"

namespace fenra::engine::trace {

// One pass over `trace`'s `components`; `declared` is taken over unchanged.
records::Features extract_static_features(const base::json::Value& trace,
                                          records::DeclaredCohortAxes declared);

// The declared axes of a trace: its deployment profile's six, all absent without one.
records::DeclaredCohortAxes declared_cohort_axes(const records::CompleteTrace& trace);

}  // namespace fenra::engine::trace
