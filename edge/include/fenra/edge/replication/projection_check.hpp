#pragma once

// The determinism check of the per-record projection: the plane on which replication offers a
// row must be a pure function of the row, or two sweeps (or two peers) would offer the same row
// on different planes. The check computes the projection twice and reports a difference.
//
// Threads: any; pure apart from the WARN line a violation logs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/admission/row_projection.hpp"

namespace fenra::edge::replication {

// Runs `project` twice. Equal answers: none. Different ones: the violation "per-record
// projection for {record} is non-deterministic ({first} vs {second})", the projections in their
// debug forms (`Capability(InfraServe)`), which is also logged at WARN.
std::optional<std::string> check_projection_determinism(
    std::string_view record, const std::function<federation::admission::Projection()>& project);

// The check for an attestation of `dimension` at `cohort_scope`, not a retraction: each of the
// two computations resolves the dimension's row type in the namespace registry afresh.
std::optional<std::string> check_row_projection_determinism(
    std::string_view dimension, std::string_view cohort_scope = "federation");

}  // namespace fenra::edge::replication
