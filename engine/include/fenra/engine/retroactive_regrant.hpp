#pragma once

// A member seated in a family, or a device an owner has just added, reads what was written
// before it arrived: the cohort's existing content is re-granted to the newcomers' admitted
// devices from this node's self-retention wraps, traced in the hard-case log, and the grown
// key-grant sets are emitted through the engine's per-axis emission so that the grants travel.
//
// Blocking: directory, store and signing calls block the calling thread; one instant (the
// services' clock, read once at the start) serves every occurrence read of a call. No lock is
// held between steps; what a failing run wrote stays, and a repeat writes only what is missing.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/at_rest/rekey_outcome.hpp"

namespace fenra::engine {

struct KeyGrantEmitter;

// Re-grants the family's content to the new member's devices. Refuses before anything is
// written: BlobError invalid argument "rekey_family_member_add names unknown family_key_id ..."
// or "rekey_family_member_add: ... is not an active member of family ...". A failed directory
// read is backend "at-rest cascade directory: {error}"; the re-key, the trace and the emissions
// fail with their own errors.
federation::at_rest::RekeyOutcome rekey_family_member_add(
    const KeyGrantEmitter& emitter, std::string_view family_key_id,
    std::string_view new_member_identity_key_id);

// Re-grants the owner's self content to the named new occurrences; names that match no active
// occurrence of the owner are ignored, and with none named nobody is served. Failures as above.
federation::at_rest::RekeyOutcome rekey_self_occurrence_add(
    const KeyGrantEmitter& emitter, std::string_view identity_key_id,
    const std::vector<std::string>& new_occurrence_key_ids);

}  // namespace fenra::engine
