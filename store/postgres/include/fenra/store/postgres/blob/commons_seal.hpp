#pragma once

// The commons seal on PostgreSQL: a live plaintext stream of the federation cohort turned into a
// content-addressed chunk DAG, with the checks, texts and rows of the SQLite store. Its flat
// manifest (federation/blob/commons_seal.hpp) is stored as a "chunk_dag" blob row and every
// index row of the stream is stamped sealed_at = NOW(), in one transaction on one pooled client.
// The transaction holds the stream's seal lock exclusively, as the scoped seal does, so no
// append lands between the chunk listing and the stamp. Sealing the same unchanged stream again
// answers the same address and only restamps.

#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

// The manifest's SHA-256. Throws BlobError: invalid argument for a stream of another cohort
// ("... seal it through seal_stream_scoped ..."), for the manifest's refusals and for a stream
// without chunks; InlineSizeExceeded for a manifest over the store's inline cap; backend
// "{step}: {cause}" for a database failure ("begin tx", "seal_stream stream row", "seal_stream
// index read", "seal_stream manifest insert", "seal_stream sealed_at", "seal_stream commit"),
// and for a chunk row out of shape. Any refusal or failure leaves the database unchanged.
federation::BlobHash seal_stream(const PostgresBlobStorage& store, std::string_view stream_id);

}  // namespace fenra::store::postgres
