/*
 * Reads the JSON wire forms of blob uploads and external references, and writes external
 * references back as JSON. The private tables nest: the upload document holds a list of chunk
 * records, and each chunk record holds a tagged body. The bare chunk list and the full document go
 * through the same chunk table, so a change to it reaches both.
 */
#include "fenra/codecs/blob_wires.hpp"

#include <variant>

#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::ChunkBodyWire;
using records::ExternalRef;
using records::PutBlobChunksJsonWire;

namespace {

// {"inline": "<base64>"} or {"external": {...}}; a bare word has no value and is refused.
constexpr auto kChunkBody = tagged<records::UploadChunkBody>(
    "ChunkBody", EnumForm::external, {}, newtype("inline", Text{}),
    newtype("external", record(fields<ExternalRef>)));

// The body passes kChunkBody explicitly, so it is read by that tagged form and not by a kind
// derived from the member's type.
constexpr auto kChunkBodyWire = table<ChunkBodyWire>(
    "ChunkBodyWire", required("sha", &ChunkBodyWire::sha),
    required("body", &ChunkBodyWire::body, kChunkBody));

constexpr auto kPutBlobChunks = table<PutBlobChunksJsonWire>(
    "PutBlobChunksJsonWire", required("manifest", &PutBlobChunksJsonWire::manifest),
    required("chunks", &PutBlobChunksJsonWire::chunks, list_of(record(kChunkBodyWire))));

}  // namespace

ExternalRef read_external_ref_text(std::string_view text) {
  return detail::read_document(text, fields<ExternalRef>, true);
}

ExternalRef read_external_ref(const json::Value& value) {
  return detail::read_tree(value, fields<ExternalRef>);
}

// Builds the tree that write_external_ref then prints, so both outputs have the same members.
json::Value external_ref_value(const ExternalRef& ref) {
  return detail::record_value(fields<ExternalRef>, ref);
}

std::string write_external_ref(const ExternalRef& ref) {
  return json::write_compact(external_ref_value(ref));
}

records::ChunkManifestWire read_chunk_manifest_wire(json::Reader& reader) {
  return detail::read_record(reader, fields<records::ChunkManifestWire>);
}

records::PutBlobAttestationWire read_put_blob_attestation_wire(json::Reader& reader) {
  return detail::read_record(reader, fields<records::PutBlobAttestationWire>);
}

// Expects the bare array, without the object that holds manifest and chunks in
// read_put_blob_chunks_json.
std::vector<ChunkBodyWire> read_chunk_body_wires(json::Reader& reader) {
  return detail::read_kind(reader, list_of(record(kChunkBodyWire)));
}

PutBlobChunksJsonWire read_put_blob_chunks_json(std::string_view text) {
  return detail::read_document(text, kPutBlobChunks, true);
}

}  // namespace fenra::codecs
