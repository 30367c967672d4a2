#pragma once

// A rendition (a resized or re-encoded copy of a blob, announced by a row whose envelope names
// the original under `media.derived_from`) is placed in the same crossing as its original: when
// this node holds the original's bytes, the rendition's row must carry exactly the cohort scope
// the original is held at, so a derived copy reaches exactly the audience of its source. Only
// what this node holds binds: an original held nowhere here lets the row pass at any scope.
//
// One rule for every backend. The relational stores answer the held scope from their blob table;
// the memory store holds no blobs, so it hands no lookup and every rendition passes there.
//
// Threads: no state; the lookup is called at most once, on the caller's thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::rules {

// The cohort scope at which this node holds a blob's bytes (the argument is the blob's SHA-256,
// the BlobHash of blob_storage.hpp), none when it holds no row for the blob. A failed read
// throws BlobError.
using HeldBlobScope =
    std::function<std::optional<std::string>(const std::array<std::uint8_t, 32>& sha256)>;

// The two scope texts compared byte for byte (no case folding): equal passes; otherwise
// FederationError MediaSourceInvalid on member `derived_from` with the reason "this node holds
// the original at cohort_scope `{original}`; a rendition is placed in the same crossing as its
// original (VR 3.3.13, RUZ/MEDIA_SOURCE.md §5), not `{rendition}`".
void check_rendition_placement(std::string_view rendition_scope, std::string_view original_scope);

// The rule over a row about to be stored: `envelope` its envelope, `cohort_scope` the scope it
// is stored with. A row that is no rendition (no object `media` holding a string `derived_from`)
// passes without a lookup. The digest is read in either letter case; a text that is no SHA-256
// hex digest is refused as invalid argument ("sha256 hex `{text}`: {cause}" or "... {n} bytes,
// expected 32") before any lookup. An empty `held` is a node that holds no blobs. A failed lookup
// is FederationError backend "held blob cohort_scope: {blob error}"; an original not held here
// passes; a held one is judged by check_rendition_placement.
void check_rendition_scope(const base::json::Value& envelope, std::string_view cohort_scope,
                           const HeldBlobScope& held);

}  // namespace fenra::federation::rules
