#pragma once

// Readers of the blob-upload payloads the host hands the engine, and the one written form among
// them, the external reference.
//
// Every reader follows the record walk: objects by name (unknown members skipped, a repeated one
// refused), arrays in declaration order with trailing optional elements left out. A text reader
// reads one value where the reader stands and leaves it behind that value, so an enclosing
// payload's reader goes on. Failures are json::ParseError (text) or ValueReadError (a parsed
// value); nothing is kept of a failed read. No address is converted and no body decoded here.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/blob_wires.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::ExternalRef> = table<records::ExternalRef>(
    "ExternalRef", required("uri", &records::ExternalRef::uri),
    required("size_bytes", &records::ExternalRef::size_bytes),
    optional_omitted("media_type", &records::ExternalRef::media_type));

template <>
inline constexpr auto fields<records::UploadChunkRef> = table<records::UploadChunkRef>(
    "ChunkRefWire", required("sha", &records::UploadChunkRef::sha),
    required("size", &records::UploadChunkRef::size));

template <>
inline constexpr auto fields<records::ChunkManifestWire> = table<records::ChunkManifestWire>(
    "ChunkManifestWire", required("v", &records::ChunkManifestWire::v),
    required("total_size", &records::ChunkManifestWire::total_size),
    required("chunks", &records::ChunkManifestWire::chunks));

template <>
inline constexpr auto fields<records::PutBlobAttestationWire> =
    table<records::PutBlobAttestationWire>(
        "PutBlobAttestationWire",
        required("attesting_key_id", &records::PutBlobAttestationWire::attesting_key_id),
        required("attestation_id", &records::PutBlobAttestationWire::attestation_id),
        required("size", &records::PutBlobAttestationWire::size),
        required("original_content_hash_hex",
                 &records::PutBlobAttestationWire::original_content_hash_hex),
        required("scrub_signature_classical",
                 &records::PutBlobAttestationWire::scrub_signature_classical),
        optional_omitted("scrub_signature_pqc",
                         &records::PutBlobAttestationWire::scrub_signature_pqc),
        required("scrub_key_id", &records::PutBlobAttestationWire::scrub_key_id),
        required("scrub_timestamp", &records::PutBlobAttestationWire::scrub_timestamp),
        optional_omitted("asserted_at", &records::PutBlobAttestationWire::asserted_at));

// A whole document: exactly one ExternalRef. The uri is neither parsed nor checked.
records::ExternalRef read_external_ref_text(std::string_view text);
records::ExternalRef read_external_ref(const base::json::Value& value);
// `uri` and `size_bytes` always, `media_type` only when present; members in sorted order.
base::json::Value external_ref_value(const records::ExternalRef& ref);
std::string write_external_ref(const records::ExternalRef& ref);

// One value where `reader` stands.
records::ChunkManifestWire read_chunk_manifest_wire(base::json::Reader& reader);
records::PutBlobAttestationWire read_put_blob_attestation_wire(base::json::Reader& reader);
// A list of chunk bodies where `reader` stands: each body an object of exactly one member,
// "inline" (base64 text) or "external" (an ExternalRef).
std::vector<records::ChunkBodyWire> read_chunk_body_wires(base::json::Reader& reader);

// A whole chunk upload payload: `manifest` and `chunks`, both required; other members (such as
// the signing variant's `author_key_id`) skipped.
records::PutBlobChunksJsonWire read_put_blob_chunks_json(std::string_view text);

}  // namespace fenra::codecs
