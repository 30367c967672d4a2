#pragma once

// The roots a key accepts at an instant: the attested keys of its own standing acceptance
// edges (`delegates_to` or `supersedes`, labelled "trust:accepts:v1" or unlabelled and kept by
// the label rule, in force under the key's own restatements), sorted, without repeats. It lists
// and does not judge: a caller that relies on a root checks it with trust_root_valid.
//
// A key is never its own root; an edge expiring exactly at `at` no longer counts. A directory
// that cannot list a key's statements (the capsule proxy) reads as a key that accepts no root;
// every other error, including one from a later read, ends the call unchanged — a read failure,
// never "accepts nothing". Threads: the caller's; reads one at a time, nothing cached.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::trust_root {

std::vector<std::string> trusted_roots_of(const FederationDirectory& directory,
                                          std::string_view key_id, const base::Instant& at);

}  // namespace fenra::federation::trust_root
