#pragma once

// Roles the accord confers. A key record may name any role on its two surfaces (the
// `identity_type` set and the `roles` list), but a claim alone proves nothing: the role is held
// effectively only when the stored record claims it, its registration envelope carries the
// accord co-scrub quorum of the roster, and no withdrawal tombstone of (role, key) stands
// against it. The answer is self-authenticating: it is computed from the stored rows only,
// never from a record the caller supplies.
//
// Reads only, in a fixed order (the key, the roster one by one, the tombstone); nothing is
// cached and no lock is held. Threads: the caller's.

#include <span>
#include <string>
#include <string_view>

#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::accord {

// Whether the key holds `role` effectively against `roster`. Directory errors of the key and
// tombstone reads are thrown unchanged; everything else that fails reads false.
bool has_accord_conferred_role(const FederationDirectory& directory, std::string_view key_id,
                               std::string_view role, std::span<const std::string> roster);

// The same against the built-in accord-holder seed.
bool has_accord_conferred_role(const FederationDirectory& directory, std::string_view key_id,
                               std::string_view role);

}  // namespace fenra::federation::accord
