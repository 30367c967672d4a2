// The catch-up doors of a live stream: one snapshot of its chunk index (every chunk so far in
// seq order, the largest tree size among its signed tree heads and the stream's own row), and
// the plaintext of one chunk read by its position as a named viewer. The position read is the
// only way a sealed stream chunk opens, since its seal is bound to its place in the stream.
// Each call opens the store over the engine's backend and keeps nothing.

#include <optional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/engine/stream_chunk_read.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// Members are pushed in ascending byte order of their names, the order readers rely on.
json::Value chunk_entry(const federation::StreamChunk& chunk) {
  json::Object entry;
  entry.push_back("chunk_sha256", base::hex_encode(chunk.chunk_sha));
  entry.push_back("cohort_scope", chunk.cohort_scope);
  entry.push_back("crypto_tier", std::string(federation::crypto_tier_label(chunk.crypto_tier)));
  entry.push_back("epoch", chunk.epoch);
  entry.push_back("plaintext_size", chunk.plaintext_size);
  entry.push_back("seq", chunk.seq);
  entry.push_back("size_bytes", chunk.size_bytes);
  return json::Value(std::move(entry));
}

json::Value stream_entry(const std::optional<federation::StreamRow>& row) {
  if (!row) return json::Value();
  json::Object entry;
  entry.push_back("cohort_scope", row->cohort_scope);
  entry.push_back("community_key_id", optional_text(row->community_key_id));
  entry.push_back("owner_key_id", optional_text(row->owner_key_id));
  return json::Value(std::move(entry));
}

}  // namespace

std::string stream_chunks_json(engine::EngineHandle& h, const std::string& stream_id) {
  const federation::StreamChunks listed = engine_blob_storage(h)->stream_chunks(stream_id);
  json::Array chunks;
  for (const federation::StreamChunk& chunk : listed.chunks) chunks.push_back(chunk_entry(chunk));
  json::Object out;
  out.push_back("chunks", std::move(chunks));
  out.push_back("sth_tree_size",
                listed.sth_tree_size ? json::Value(*listed.sth_tree_size) : json::Value());
  out.push_back("stream", stream_entry(listed.stream));
  return json::write_compact(json::Value(std::move(out)));
}

std::string read_stream_chunk_as(engine::EngineHandle& h, const std::string& stream_id,
                                 std::uint64_t seq, const std::string& viewer_key_id,
                                 const std::optional<std::string>& aad_b64) {
  // A malformed aad_b64 is refused before the store is touched, whatever the position.
  const std::optional<federation::BlobBytes> aad = decode_aad_b64(aad_b64);
  federation::BlobBytes plaintext =
      engine::read_stream_chunk_as(*adopt_engine_of(h), stream_id, seq, viewer_key_id, aad);
  std::string text = base::base64_encode(plaintext);
  crypto::secure_wipe(plaintext.data(), plaintext.size());
  return text;
}

}  // namespace fenra::py::persist_engine
