#pragma once

// The C++ functions named in the `call` column of persist_engine_blobs.toml: the storage-layer
// reads of a blob by its address (the stored body, whether a row exists, a byte range, the body
// served to a peer), the adoption of sealed stream chunks received from a peer and the upload of
// a plaintext chunk DAG.

#include <cstdint>
#include <optional>
#include <string>

#include "binding/frame.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::py::persist_engine {

bool has_blob_json(engine::EngineHandle& h, const std::string& sha256_hex);
// Who sealed these bytes, as a JSON string: the minter of the community key epoch the blob is
// bound to, else the attester of the earliest content key-grant set naming it; "null" when this
// node holds neither.
std::string minter_of_blob_json(engine::EngineHandle& h, const std::string& sha256_hex);
ByteRangeAnswer get_blob_range(engine::EngineHandle& h, const std::string& sha256_hex,
                               std::uint64_t start, std::uint64_t end_inclusive);
std::string serve_blob_to_peer_json(engine::EngineHandle& h, const std::string& sha256_hex,
                                    const std::string& requesting_peer_key_id);

// Sealed stream chunks received from a peer (adopt_methods.cpp).
std::string adopt_sealed_chunk_json(engine::EngineHandle& h, const std::string& payload_json);
std::string adopt_sealed_chunks_json(engine::EngineHandle& h, const std::string& payload_json);
// One sealed child of a paged manifest, related to its root (adopt_methods.cpp).
std::string adopt_sealed_manifest_child_json(engine::EngineHandle& h,
                                             const std::string& payload_json);

// A plaintext chunk DAG uploaded whole, and the same upload announced with this node's signed
// holds_bytes claim on its manifest, answered as {manifest_sha256, announced} JSON
// (blob_chunks_methods.cpp).
void put_blob_chunks_json(engine::EngineHandle& h, const std::string& payload_json);
std::string put_blob_chunks_signing_json(engine::EngineHandle& h, const std::string& payload_json);

// The BlobBody JSON text of a stored body: one member naming the form, object members in
// ascending byte order (held_row_methods.cpp).
std::string blob_body_text(const federation::BlobBody& body);

// How a door raises a key id that cannot be derived: as the blob-storage backend error, or as a
// bad argument (ValueError); the text is "local derived key id: {cause}" either way.
enum class KeyIdFailure { kBackend, kInvalidArgument };

// This node's federation key id: the one construction cached on the backend, else the
// LocalSigner's derived id, else the node signer's. Every door that names this node takes it
// from here.
std::string local_derived_key_id(const engine::EngineHandle& h,
                                 KeyIdFailure failure = KeyIdFailure::kBackend);

}  // namespace fenra::py::persist_engine
