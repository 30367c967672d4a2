// The engine's doors that end a live stream: the scoped seal (a live stream of this node's
// chunks sealed into one chunk DAG at its cohort scope, as this node's LocalSigner, then the key
// grant sets the seal owes emitted one after another so the wrapped keys can follow the DAG),
// the commons seal of a plaintext federation stream, and the owner's abandonment of an unsealed
// stream. Each call opens the store's directory and blob sides over the engine's backend;
// nothing is kept between calls.

#include <memory>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/federation/blob/stream_abandon.hpp"
#include "fenra/federation/blob/stream_seal.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

// The seal's answer, members in byte order of their names.
std::string seal_json(const federation::blob::ScopedSealOutcome& outcome) {
  const federation::at_rest::GrantReport& report = outcome.report;
  json::Object out;
  out.push_back("chunk_count", outcome.chunk_count);
  out.push_back("epoch", outcome.epoch ? json::Value(*outcome.epoch) : json::Value(nullptr));
  out.push_back("excluded", id_list(report.excluded));
  out.push_back("granted", id_list(report.granted));
  out.push_back("manifest_sha256", base::hex_encode(outcome.manifest_sha256));
  out.push_back("readable_by_nobody", outcome.tier != federation::CryptoTier::Plaintext &&
                                          report.roster_granted.empty());
  out.push_back("roster", roster_json(report));
  out.push_back("tier", std::string(federation::crypto_tier_label(outcome.tier)));
  out.push_back("total_size", outcome.total_size);
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace

std::string seal_stream_scoped(engine::EngineHandle& h, const std::string& cohort_scope,
                               const std::string& stream_id,
                               const std::optional<std::string>& community_key_id,
                               const std::optional<std::string>& media_type,
                               const std::optional<std::string>& aad_b64) {
  federation::blob::StreamSealRequest request;
  request.cohort_scope = cohort_scope;
  request.stream_id = stream_id;
  request.community_key_id = community_key_id;
  request.media_type = media_type;
  if (aad_b64) {
    try {
      request.aad = base::base64_decode(*aad_b64);
    } catch (const base::Error& error) {
      throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                                std::string("aad_b64 decode: ") + error.what());
    }
  }
  // The seal announces this node's holds-bytes claim and owes key grant sets: both need the
  // hybrid node identity, so the gate runs before the stream is touched.
  const records::LocalSigner& signer = announcing_signer(h, node_identity(h));

  const EngineStore store = engine_store(h);
  const federation::blob::ScopedSealOutcome outcome = federation::blob::seal_stream_scoped(
      *store.storage, *store.services.directory, signer, request);
  // One set after another; the first failure ends the call and the DAG stays sealed.
  const engine::KeyGrantEmitter emitter{store.services, *store.storage, {}, {}, &signer};
  for (const federation::key_grants::KeyGrantAxis& axis : outcome.axes) {
    engine::emit_key_grant_set(emitter, axis);
  }
  return seal_json(outcome);
}

std::string seal_stream(engine::EngineHandle& h, const std::string& stream_id) {
  return base::hex_encode(h.parts().backend->seal_commons_stream(stream_id));
}

std::string abandon_stream_json(engine::EngineHandle& h, const std::string& stream_id) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) {
    throw federation::BlobError::backend(
        "abandon_stream: signer: this engine has no local signer, so no stream here is its own");
  }
  const federation::AbandonOutcome outcome =
      federation::blob::abandon_stream(*engine_blob_storage(h), *signer, stream_id);
  json::Object out;
  out.push_back("already", outcome.already);
  out.push_back("chunks_dropped", outcome.chunks_dropped);
  out.push_back("bytes_evicted", outcome.bytes_evicted);
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::py::persist_engine
