// The two reads by which a node hands on what it holds: the attester-side read of the
// attestation plane (its own signed rows) and the stored body of a blob (for a sealed tier, the
// envelope, never opened). Each call opens the store's sides over the engine's backend and keeps
// nothing.

#include <optional>
#include <string>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "persist/blob_read_methods.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

// The BlobBody JSON: one member naming the form; object members in ascending byte order.
json::Value blob_body_json(const federation::BlobBody& body) {
  json::Object out;
  if (const auto* inline_body = std::get_if<federation::blob_body::Inline>(&body)) {
    out.push_back("inline", base::base64_encode(inline_body->bytes));
  } else if (const auto* external = std::get_if<federation::blob_body::External>(&body)) {
    json::Object ref;
    // Always present, null when the reference names no media type.
    ref.push_back("media_type", external->media_type ? json::Value(*external->media_type)
                                                     : json::Value(nullptr));
    ref.push_back("size_bytes", external->size_bytes);
    ref.push_back("uri", external->uri);
    out.push_back("external", std::move(ref));
  } else {
    const federation::ChunkManifest& manifest =
        std::get<federation::blob_body::ChunkDag>(body).manifest;
    json::Array chunks;
    for (const federation::ManifestChunk& chunk : manifest.chunks) {
      json::Object entry;
      entry.push_back("sha", base::hex_encode(chunk.sha256));
      entry.push_back("size", static_cast<std::uint64_t>(chunk.size));
      chunks.emplace_back(std::move(entry));
    }
    json::Object dag;
    dag.push_back(
        "chunk_tier",
        manifest.chunk_tier
            ? json::Value(std::string(federation::crypto_tier_label(*manifest.chunk_tier)))
            : json::Value(nullptr));
    dag.push_back("chunks", std::move(chunks));
    dag.push_back("total_size", manifest.total_size);
    dag.push_back("v", manifest.v);
    out.push_back("chunk_dag", std::move(dag));
  }
  return json::Value(std::move(out));
}

}  // namespace

std::string blob_body_text(const federation::BlobBody& body) {
  return json::write_compact(blob_body_json(body));
}

std::optional<std::string> get_blob_json(engine::EngineHandle& h, const std::string& sha256_hex) {
  const federation::BlobHash sha = parse_sha256_hex(sha256_hex);
  const std::optional<federation::BlobBody> body = engine_blob_storage(h)->get_blob(sha);
  if (!body) return std::nullopt;
  return blob_body_text(*body);
}

std::string list_attestations_by(engine::EngineHandle& h, const std::string& attesting_key_id) {
  const EngineStore store = engine_store(h);
  return codecs::write_attestation_list(
      store.services.directory->list_attestations_by(attesting_key_id));
}

}  // namespace fenra::py::persist_engine
