#pragma once

// The few facts the crossing code reads out of a row the same way everywhere: the envelope's
// dimension, the audience a row names (its cohort_scope word with the cohort target its envelope
// names), whether a dimension lies in a grant's families, and the millisecond text of a stamped
// instant. Pure functions of their arguments; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/crossing/describe.hpp"
#include "fenra/federation/crossing/families.hpp"
#include "fenra/federation/crossing/restriction_ops.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_policy.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::federation::crossing {

// The `dimension` member of an object envelope when it is a JSON string (the empty text
// included); none otherwise. A view into the envelope.
std::optional<std::string_view> payload_dimension(const base::json::Value& envelope);

// The instant cut down to whole milliseconds, as RFC 3339 in UTC with three fractional digits
// and "Z" (2026-05-01T12:30:45.120Z). The same instant gives the same text on every backend.
std::string rfc3339_millis(base::Instant instant);

// The cohort a payload names under the aliases `community_id`, `community_key_id`,
// `cohort_key_id`, `family_key_id` (read in that order; only a non-empty JSON string counts).
// None when no alias counts or the payload is not an object. Throws FederationError (invalid
// argument) when two counting aliases disagree: a row names ONE cohort. A view into the payload.
std::optional<std::string_view> cohort_target_of_payload(const base::json::Value& payload);
// The target views the payload, so a temporary payload, gone before it is read, is refused.
std::optional<std::string_view> cohort_target_of_payload(base::json::Value&& payload) = delete;

// The audience a row stands at: its cohort_scope word with the cohort target of its envelope.
// Throws FederationError (invalid argument) when the envelope's cohort aliases disagree, and the
// refusals of parse_cohort_scope_with_target.
records::Audience row_audience(const records::Attestation& row);

// Accepts a payload without a `delivery_mode` member (or that is not an object) and one whose
// member is exactly the string "mandatory". Throws FederationError (invalid argument) for any
// other value, which delivery would otherwise demote silently to best effort.
void check_delivery_mode(const base::json::Value& payload);

}  // namespace fenra::federation::crossing
