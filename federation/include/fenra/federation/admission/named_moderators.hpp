#pragma once

// The named moderators of a community for one duty, in full: its steward-bound authority roots
// together with the keys each of them reaches through a live, attenuated "delegates_to" chain of
// at most 5 edges whose scopes carry the duty. The delegates need not be steward-bound
// themselves; a root that is not steward-bound contributes nothing, not even itself. A
// community the directory does not hold has no moderators. Reads are synchronous, one at a time;
// the first directory failure ends the call with its records::FederationError, never a partial
// set. Threads: the caller's.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::admission {

std::set<std::string> appointed_moderators_of(const FederationDirectory& directory,
                                              std::string_view community_key_id,
                                              std::string_view duty);

// The same members as a list, each once, ascending by byte value.
std::vector<std::string> moderators_of(const FederationDirectory& directory,
                                       std::string_view community_key_id, std::string_view duty);

}  // namespace fenra::federation::admission
