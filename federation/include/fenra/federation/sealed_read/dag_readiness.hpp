#pragma once

// Whether a viewer can read a sealed chunk DAG on this node now, and if not what is missing.
// The manifest (and every child page of a v3 root) is opened as the viewer; then the answer is
// decided from rows alone: which chunks this node holds, and whether the viewer holds a key
// grant for every content-keyed chunk or every epoch of a stream-keyed DAG. No chunk is read or
// decrypted: one row-head lookup per chunk, one grant lookup per content-keyed chunk or epoch.
//
// Written once over BlobStorage; reads only (apart from the access counts of the opened
// manifest and pages). The answer is a snapshot. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"

namespace fenra::federation::sealed_read {

namespace readiness_missing {
// A held child of a v3 root that the viewer may not open.
struct Child {
  std::uint64_t index = 0;
  BlobHash child_sha256{};
  bool operator==(const Child&) const = default;
};
// A content-keyed chunk for which the viewer holds no at-rest grant.
struct Content {
  std::uint64_t seq = 0;
  BlobHash chunk_sha256{};
  bool operator==(const Content&) const = default;
};
// An epoch of a stream-keyed DAG for which the viewer holds no acceptable stream grant, with
// the lowest and highest seq of the DAG's chunks in it.
struct Stream {
  std::string stream_id;
  std::uint64_t epoch = 0;
  std::uint64_t seq_from = 0;
  std::uint64_t seq_to = 0;
  bool operator==(const Stream&) const = default;
};
}  // namespace readiness_missing
using ReadinessMissing =
    std::variant<readiness_missing::Child, readiness_missing::Content, readiness_missing::Stream>;

struct SealedDagReadiness {
  BlobHash sha256{};
  bool stream_epoch_keys = false;  // chunk_keys: "stream_epoch" when any page is v4, else "content"
  bool held = true;                // false when a chunk row or a child row is missing here
  bool readable = false;           // held and nothing missing
  std::vector<ReadinessMissing> missing;  // children, then content chunks, then epochs ascending
  std::vector<std::uint64_t> not_held;    // seq of every chunk not held, in page order
  bool operator==(const SealedDagReadiness&) const = default;
};

// Refusals: everything open_sealed_manifest refuses (a stranger is not granted), a child refused
// otherwise than not granted or not held, and store failures.
SealedDagReadiness sealed_dag_readiness(const SealedStore& store, const BlobHash& at_rest_sha256,
                                        std::string_view viewer_key_id,
                                        const std::optional<ByteView>& caller_aad);

}  // namespace fenra::federation::sealed_read
