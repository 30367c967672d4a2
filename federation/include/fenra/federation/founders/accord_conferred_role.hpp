#pragma once

// Whether the accord conferred a role on a key: the key record claims the role on either role
// surface (its identity_type set or its roles list), and its registration scrubs re-verify to the
// accord's m-of-n over the accord-holder anchor set. The anchors are passed in: the built-in seed
// is empty on this build, and the callers that take the seed refuse "no constitutional root yet"
// before they get here (require_accord_anchors).
//
// The m-of-n: the anchors that resolve to a key record qualify; the floor is a strict majority of
// them (n / 2 + 1); the distinct qualifying anchors whose bound hybrid scrub over the record's
// canonical registration envelope verifies must reach it.
//
// Reads only (the anchors' key records); threads: the caller's.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/records/key_record.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::founders {

// Nothing when the record's scrub set meets the accord's m-of-n over `anchors`, else the reason:
// "registration envelope does not bind the record: ...", "registration_envelope canonicalize
// failed: ...", "roster resolve failed for <anchor>: ...", "accord quorum unreachable: floor <f>
// exceeds the <n> qualifying roster member(s)" or "accord family m-of-n not met (<k>-of-<f>):
// <cause>".
std::optional<std::string> verify_registration_scrub_quorum(const FederationDirectory& directory,
                                                            const records::KeyRecord& record,
                                                            std::span<const std::string> anchors);

// key_claims_role, then the scrub quorum; a failed verification answers false, never an error.
bool is_anchor_conferred_role(const FederationDirectory& directory,
                              const records::KeyRecord& record, std::string_view role,
                              std::span<const std::string> anchors);

// The same for the record the directory holds under `key_id`; no record answers false. A lookup
// error passes unchanged.
bool has_accord_conferred_role(const FederationDirectory& directory, std::string_view key_id,
                               std::string_view role, std::span<const std::string> anchors);

// The built-in accord-holder seats, or FederationError NoConstitutionalRootYet naming `operation`
// when the build carries none.
std::span<const std::string> require_accord_anchors(std::string_view operation);

}  // namespace fenra::federation::founders
