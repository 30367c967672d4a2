#pragma once

// On whose behalf a key acts. A key the directory resolves to another identity (the identity
// whose device occurrence it is, say) acts for that identity; a node or agent key without such a
// principal acts for its single owner; a key with neither acts for itself.
//
// Written once over FederationDirectory; the reads are sequential, nothing is cached and no
// lock is held. Directory errors propagate unchanged, and an ambiguous owner is never turned
// into the key acting for itself.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::admission {

// The single user holding a live owner binding to the key, or none. Two or more distinct owners
// throw FederationError AmbiguousNodeOwner naming all of them, ascending.
std::optional<std::string> owner_of(const FederationDirectory& directory, std::string_view key_id);

// principal_of; when that is the key itself, its owner; else the key itself. Never empty.
std::string resolve_principal(const FederationDirectory& directory, std::string_view key_id);

}  // namespace fenra::federation::admission
