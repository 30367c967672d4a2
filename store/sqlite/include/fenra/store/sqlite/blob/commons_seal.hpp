#pragma once

// The commons seal on SQLite: a live plaintext stream of the federation cohort turned into a
// content-addressed chunk DAG. Its flat manifest (federation/blob/commons_seal.hpp) is stored as
// a "chunk_dag" blob row and every index row of the stream is stamped sealed_at, in one
// "BEGIN DEFERRED" transaction on the writer under its mutex, so no append lands between the
// chunk listing and the stamp. get_blob and get_blob_range on the answer then read the stream as
// a chunk DAG. Sealing the same unchanged stream again answers the same address and only
// restamps.

#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::store::sqlite {

// The manifest's SHA-256. Throws BlobError: invalid argument for a stream of another cohort
// ("... seal it through seal_stream_scoped ..."), for the manifest's refusals and for a stream
// without chunks; InlineSizeExceeded for a manifest over the store's inline cap; backend
// "seal_stream {step}: {cause}" for a SQLite failure, and for a chunk row out of shape. Any
// refusal or failure leaves the database unchanged.
federation::BlobHash seal_stream(const SqliteBlobStorage& store, std::string_view stream_id);

}  // namespace fenra::store::sqlite
