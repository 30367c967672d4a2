#pragma once

// A plaintext chunk DAG stored here and announced: the chunks and their manifest row go in
// through the backend's one-transaction chunk write, then this node signs its holds_bytes claim
// for the manifest's address, so a commons DAG taken from a peer never leaves this node a silent
// holder. The two writes are separate: nothing locks across them, and a failure after the first
// leaves the chunks stored and unannounced (a later call announces them; the chunk write keeps
// rows that already exist).
//
// Blocking: runs on the caller's thread over the engine's backend (async callers go through the
// blocking pool). Holds no lock of its own; the disk-pressure snapshot is copied under the
// monitor's lock and released at once.

#include <string_view>
#include <vector>

#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::engine {

// Stores `manifest` and `chunk_bodies` (BlobStorage::put_blob_chunks), then announces the
// manifest as commons content of `author_key_id` (cohort "federation", plaintext), and answers
// the manifest's address: the SHA-256 of its canonical JSON. Throws BlobError, each keeping its
// class, in this order: the chunk write's refusals and failures (nothing stored); backend "could
// not retrieve random bytes for uuid: {cause}" for the claim id; the hold decision's refusals and
// failures (engine_would_hold); no_hybrid_announcer for an engine without a hybrid signer, and
// the signer's own refusals; the attested write's refusals and failures. Every failure after the
// chunk write leaves the chunks stored and no claim written.
federation::BlobHash put_blob_chunks_signing(const AdoptEngine& engine,
                                             const federation::ChunkManifest& manifest,
                                             const std::vector<federation::BlobBody>& chunk_bodies,
                                             std::string_view author_key_id);

}  // namespace fenra::engine
