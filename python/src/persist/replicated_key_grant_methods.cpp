// The engine's receiving door for key grant sets from other nodes, and the two reads by which a
// node hands on what it holds: the attester-side read of the attestation plane (its own signed
// rows) and the stored body of a blob (for a sealed tier, the envelope, never opened). A set is
// believed only from the party that speaks for its axis by this node's own directory (its roster
// fold with the node's standard governance, and the directory's audience); the refusal is raised.
// Each call opens the store's sides over the engine's backend and keeps nothing.

#include <optional>
#include <string>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/governance/standard_governance.hpp"
#include "fenra/federation/key_grants/admission.hpp"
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
    if (external->media_type) ref.push_back("media_type", *external->media_type);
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

std::string apply_replicated_key_grant(engine::EngineHandle& h,
                                       const std::string& signed_key_grant_json) {
  records::SignedAttestation set;
  try {
    set = codecs::read_signed_attestation_text(signed_key_grant_json);
  } catch (const base::json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("SignedKeyGrantSet JSON decode: ") + error.what());
  }
  const EngineStore store = engine_store(h);
  const federation::audience::DirectoryAudience audience(*store.services.directory);
  const federation::key_grants::KeyGrantAdmission admission =
      federation::key_grants::apply_replicated_key_grant(
          *store.services.directory, *store.storage,
          {federation::governance::standard_roster_governance(), audience}, std::move(set));
  return json::write_compact(federation::key_grants::key_grant_admission_json(admission));
}

std::optional<std::string> get_blob_json(engine::EngineHandle& h, const std::string& sha256_hex) {
  const federation::BlobHash sha = parse_sha256_hex(sha256_hex);
  const EngineStore store = engine_store(h);
  const std::optional<federation::BlobBody> body = store.storage->get_blob(sha);
  if (!body) return std::nullopt;
  return json::write_compact(blob_body_json(*body));
}

std::string list_attestations_by(engine::EngineHandle& h, const std::string& attesting_key_id) {
  const EngineStore store = engine_store(h);
  return codecs::write_attestation_list(
      store.services.directory->list_attestations_by(attesting_key_id));
}

}  // namespace fenra::py::persist_engine
