// The appends of one stream chunk: the plain append at the federation scope (the body stored as
// it comes) and the scoped append at any cohort scope, sealed where the scope's tier requires it,
// whose key grant set is emitted before the answer. Each call opens the store over the engine's
// backend; nothing is kept between calls.

#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/blob/federation_chunk_append.hpp"
#include "fenra/federation/blob/scoped_append.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace json = base::json;

std::string put_blob_chunk(engine::EngineHandle& h, const std::string& stream_id, std::uint64_t seq,
                           const std::string& body_b64, std::uint64_t epoch) {
  federation::BlobBytes body = decode_b64(body_b64, "put_blob_chunk body base64");
  return base::hex_encode(federation::blob::append_federation_chunk(
      *engine_blob_storage(h), stream_id, seq, federation::blob_body::Inline{std::move(body)},
      epoch));
}

std::string put_blob_chunk_scoped(engine::EngineHandle& h, const std::string& cohort_scope,
                                  const std::string& stream_id, std::uint64_t seq,
                                  const std::string& plaintext_b64, std::uint64_t epoch,
                                  const std::optional<std::string>& community_key_id,
                                  const std::optional<std::string>& aad_b64) {
  federation::blob::ScopedChunk chunk;
  chunk.cohort_scope = cohort_scope;
  chunk.stream_id = stream_id;
  chunk.seq = seq;
  chunk.plaintext = decode_b64(plaintext_b64, "put_blob_chunk_scoped plaintext_b64");
  chunk.epoch = epoch;
  chunk.community_key_id = community_key_id;
  chunk.aad = decode_aad_b64(aad_b64);

  // The chunk row names its writer: this node's LocalSigner when it has one, else the node's
  // classical signing key. The chunk is stored either way; only its key grant set needs the
  // hybrid LocalSigner, and its refusal comes after the write.
  const EngineStore store = engine_store(h);
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  const federation::blob::ScopedChunkOutcome outcome = federation::blob::put_blob_chunk_scoped(
      *store.storage, *store.services.directory, chunk, [&] {
        return signer ? records::format_key_id(signer->key_id(), std::span(signer->public_key()))
                      : engine::federation_key_id_of(store.services);
      });
  if (outcome.axis) emit_write_key_grant(h, store, *outcome.axis);

  const federation::at_rest::GrantReport& report = outcome.report;
  json::Object out;
  out.push_back("chunk_sha256", base::hex_encode(outcome.chunk_sha256));
  out.push_back("epoch", outcome.epoch ? json::Value(*outcome.epoch) : json::Value(nullptr));
  out.push_back("excluded", id_list(report.excluded));
  out.push_back("granted", id_list(report.granted));
  out.push_back("readable_by_nobody", outcome.tier != federation::CryptoTier::Plaintext &&
                                          report.roster_granted.empty());
  out.push_back("roster", roster_json(report));
  out.push_back("tier", std::string(federation::crypto_tier_label(outcome.tier)));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::py::persist_engine
