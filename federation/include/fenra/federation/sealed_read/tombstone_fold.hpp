#pragma once

// The tombstone gate of every read of blob bytes: a blob's bytes stand only while at least one
// of the signed rows that bind its content stands. When every binding row has been retracted by
// an admitted `withdraws` or `recants` statement the bytes are withdrawn mesh-wide, even though
// they may still lie in the store, and no read may hand them out.
//
// Written once over FederationDirectory; it only reads, keeps nothing between calls and holds no
// lock. The reads are separate (no transaction): the answer reflects what each read saw. Any
// thread.

#include <optional>
#include <string>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::sealed_read {

// What the retiring statement is called when no admitted retraction of the binding can be named.
inline constexpr std::string_view kUnnamedRetraction = "<retraction>";

// A withdrawn blob: the binding row the verdict names (the last one in the directory's order)
// and the statement that retired it.
struct TombstonePair {
  std::string binding_attestation_id;
  std::string retired_by;
  bool operator==(const TombstonePair&) const = default;
};

// The walk: none when the blob stands (no binding rows, or one binding row that no admitted
// retraction governs), else the pair. The walk stops at the first standing binding. A
// `withdraws` or `recants` statement counts only when the withdrawal admission rule admits it at
// its recorded depth (16 when none is recorded); one the rule refuses (not admitted, a key-grant
// target) is ignored. Directory failures and other failures of the rule propagate as
// records::FederationError.
std::optional<TombstonePair> blob_tombstone_pair(const FederationDirectory& directory,
                                                 const BlobHash& sha256);

// The gate: returns when the blob stands; BlobError withdrawn (blob, binding row, retiring
// statement) when it is withdrawn; BlobError backend "tombstone fold: {federation error}" when
// the walk failed, so nothing is decided and the read is refused.
void fold_blob_tombstones(const FederationDirectory& directory, const BlobHash& sha256);

}  // namespace fenra::federation::sealed_read
