// The plaintext chunk-DAG uploads: a whole DAG (its manifest and one body per manifest entry)
// stored in one transaction, and the same upload followed by this node's signed holds_bytes
// claim on the manifest. Both decode the payload here, convert every address and inline body,
// and hand the rest to the store (the chunk write's own checks) or to the engine's
// put_blob_chunks_signing; nothing is stored when any check refuses.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/blob_wires.hpp"
#include "fenra/engine/blob_chunks.hpp"
#include "persist/blob_read_methods.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

constexpr std::string_view kChunks = "put_blob_chunks_json";
constexpr std::string_view kSigning = "put_blob_chunks_signing_json";

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

struct ChunkUpload {
  federation::ChunkManifest manifest;
  std::vector<federation::BlobBody> bodies;
  std::vector<federation::BlobHash> declared;  // the address each body names beside it
};

federation::BlobBody body_of(const records::UploadChunkBody& wire, std::string_view method) {
  if (const auto* inline_body = std::get_if<records::InlineChunkBody>(&wire)) {
    return federation::blob_body::Inline{
        decode_b64(inline_body->value, std::string(method) + " inline base64")};
  }
  const records::ExternalRef& ref = std::get<records::ExternalChunkBody>(wire).value;
  return federation::blob_body::External{ref.uri, ref.size_bytes, ref.media_type};
}

// The store compares each body with its manifest entry by the bytes it hashes; the address a
// body declares beside them is compared here, where the wire still has it. It is checked only
// once the store's own earlier checks (the total, the count) would pass, so that a payload
// failing one of those meets that refusal first.
void check_declared_addresses(const ChunkUpload& upload) {
  const federation::ChunkManifest& manifest = upload.manifest;
  const std::vector<federation::BlobHash>& declared = upload.declared;
  if (declared.size() != manifest.chunks.size()) return;
  std::uint64_t sum = 0;
  for (const federation::ManifestChunk& chunk : manifest.chunks) {
    if (sum > std::numeric_limits<std::uint64_t>::max() - chunk.size) return;
    sum += chunk.size;
  }
  if (sum != manifest.total_size) return;
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (declared[i] != manifest.chunks[i].sha256) {
      throw federation::BlobError::invalid_argument(
          "put_blob_chunks: chunk[" + std::to_string(i) + "] sha " +
          base::hex_encode(declared[i]) + " does not match manifest entry " +
          base::hex_encode(manifest.chunks[i].sha256));
    }
  }
}

ChunkUpload decode_upload(std::string_view method, const std::string& payload_json) {
  records::PutBlobChunksJsonWire wire;
  try {
    wire = codecs::read_put_blob_chunks_json(payload_json);
  } catch (const base::Error& error) {  // the reader's ParseError or its ValueReadError
    throw invalid(std::string(method) + " decode: " + error.what());
  }
  ChunkUpload upload;
  upload.manifest.v = wire.manifest.v;
  upload.manifest.total_size = wire.manifest.total_size;
  upload.manifest.chunks.reserve(wire.manifest.chunks.size());
  for (const records::UploadChunkRef& entry : wire.manifest.chunks) {
    upload.manifest.chunks.push_back({parse_sha256_hex(entry.sha), entry.size, {}, {}});
  }
  upload.declared.reserve(wire.chunks.size());
  upload.bodies.reserve(wire.chunks.size());
  for (const records::ChunkBodyWire& chunk : wire.chunks) {
    upload.declared.push_back(parse_sha256_hex(chunk.sha));
    upload.bodies.push_back(body_of(chunk.body, method));
  }
  return upload;
}

// The signing payload's `author_key_id`: the payload must be JSON ("{door} decode: {cause}"),
// and an object whose `author_key_id` is a string; none otherwise (absent, null, another type,
// or a payload that is no object).
std::optional<std::string> author_of(const std::string& payload_json) {
  json::Value payload;
  try {
    payload = json::parse(payload_json);
  } catch (const json::ParseError& error) {
    throw invalid(std::string(kSigning) + " decode: " + error.what());
  }
  if (!payload.is_object()) return std::nullopt;
  const json::Value* author = payload.find("author_key_id");
  if (author == nullptr || !author->is_string()) return std::nullopt;
  return author->as_string();
}

}  // namespace

void put_blob_chunks_json(engine::EngineHandle& h, const std::string& payload_json) {
  const ChunkUpload upload = decode_upload(kChunks, payload_json);
  check_declared_addresses(upload);
  adopt_engine_of(h)->blobs().put_blob_chunks(upload.manifest, upload.bodies);
}

std::string put_blob_chunks_signing_json(engine::EngineHandle& h,
                                         const std::string& payload_json) {
  // The author is read first; the rest is the plain upload's payload, refused as that door
  // refuses it.
  const std::optional<std::string> author = author_of(payload_json);
  if (!author) {
    throw invalid(std::string(kSigning) + ": payload needs \"author_key_id\"");
  }
  const ChunkUpload upload = decode_upload(kChunks, payload_json);
  check_declared_addresses(upload);
  const federation::BlobHash address = engine::put_blob_chunks_signing(
      *adopt_engine_of(h), upload.manifest, upload.bodies, *author);
  json::Object out;
  out.push_back("announced", true);
  out.push_back("manifest_sha256", base::hex_encode(address));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::py::persist_engine
