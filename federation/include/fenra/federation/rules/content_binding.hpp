#pragma once

// Whether an attestation's envelope binds a content hash: the post-filter every backend runs
// over the candidate rows of attestations_binding_content.
//
// Threads: no state.

#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::rules {

// A custody envelope never binds; an exact evidence_refs entry does; otherwise a content pointer
// (an object that is a direct member of the envelope or an element of one of its array members,
// carrying a 64-digit hexadecimal content_sha256 and a community_key_id) naming the hash in any
// letter case does, and so does a pointer search that fails on a malformed pointer, so that a
// malformed pointer never hides a row from the content's readers. Two pointers to the hash that
// disagree on their key plane also fail the search, which is binding too, so the answer needs no
// comparison of the planes.
bool envelope_binds_content(const base::json::Value& envelope, std::string_view hash);

}  // namespace fenra::federation::rules
