// The doors over a sealed chunk DAG pulled from peers: its manifest (the chunk list of a flat
// manifest, the page list of a paged root) and one page opened as a viewer, and the promotion of
// the adopted manifest into a chunk DAG once everything it names is held. Each hands the
// engine's sealed procedure the parsed address, viewer and associated data, and writes its
// answer with members in their fixed order.

#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/sealed_dag.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

json::Value chunk_entry(const engine::OpenedChunk& chunk) {
  json::Object entry;
  entry.push_back("sha256_hex", chunk.sha256_hex);
  entry.push_back("size", static_cast<std::uint64_t>(chunk.size));
  entry.push_back("seq", chunk.seq);
  if (chunk.epoch) {
    entry.push_back("epoch", *chunk.epoch);
  } else {
    entry.push_back("epoch", json::Value());
  }
  return json::Value(std::move(entry));
}

json::Value chunk_list(const std::vector<engine::OpenedChunk>& chunks) {
  json::Array out;
  for (const engine::OpenedChunk& chunk : chunks) out.push_back(chunk_entry(chunk));
  return json::Value(std::move(out));
}

}  // namespace

std::string open_sealed_manifest_json(engine::EngineHandle& h,
                                      const std::string& at_rest_sha256_hex,
                                      const std::string& viewer_key_id,
                                      const std::optional<std::string>& caller_aad_b64) {
  const federation::BlobHash sha = parse_sha256_hex(at_rest_sha256_hex);
  const std::optional<federation::BlobBytes> aad = decode_aad_b64(caller_aad_b64);
  // A paged root's pages are only listed: the puller adopts them after reading this view.
  const engine::OpenedSealedManifest opened = engine::open_sealed_manifest_as(
      *adopt_engine_of(h), sha, viewer_key_id, aad, engine::ChildPages::kList);
  json::Array children;
  for (const engine::OpenedChild& child : opened.children) {
    json::Object entry;
    entry.push_back("index", child.index);
    entry.push_back("sha256_hex", child.sha256_hex);
    entry.push_back("first_seq", child.first_seq);
    entry.push_back("last_seq", child.last_seq);
    entry.push_back("chunk_count", child.chunk_count);
    entry.push_back("size", child.size);
    children.emplace_back(std::move(entry));
  }
  json::Object out;
  out.push_back("sha256_hex", base::hex_encode(sha));
  out.push_back("storage_kind", opened.storage_kind);
  out.push_back("tier", std::string(federation::crypto_tier_label(opened.tier)));
  out.push_back("stream_id", opened.stream_id.value_or(""));
  out.push_back("total_size", opened.total_size);
  out.push_back("version", opened.version);
  out.push_back("chunks", chunk_list(opened.chunks));
  out.push_back("children", std::move(children));
  out.push_back("inline_bytes_cap", opened.inline_bytes_cap);
  out.push_back("whole_read_cap_bytes", opened.whole_read_cap);
  out.push_back("max_chunks", opened.chunk_count_cap);
  return json::write_compact(json::Value(std::move(out)));
}

std::string open_sealed_manifest_page_json(engine::EngineHandle& h,
                                           const std::string& at_rest_sha256_hex,
                                           std::uint64_t child_index,
                                           const std::string& viewer_key_id,
                                           const std::optional<std::string>& caller_aad_b64) {
  const federation::BlobHash sha = parse_sha256_hex(at_rest_sha256_hex);
  const std::optional<federation::BlobBytes> aad = decode_aad_b64(caller_aad_b64);
  return json::write_compact(chunk_list(engine::open_sealed_manifest_page_as(
      *adopt_engine_of(h), sha, child_index, viewer_key_id, aad)));
}

std::string promote_adopted_manifest_to_dag_json(engine::EngineHandle& h,
                                                 const std::string& at_rest_sha256_hex,
                                                 const std::string& viewer_key_id,
                                                 const std::optional<std::string>& caller_aad_b64) {
  const federation::BlobHash sha = parse_sha256_hex(at_rest_sha256_hex);
  const std::optional<federation::BlobBytes> aad = decode_aad_b64(caller_aad_b64);
  const engine::PromotedDag promoted =
      engine::promote_adopted_manifest_to_dag(*adopt_engine_of(h), sha, viewer_key_id, aad);
  json::Object out;
  out.push_back("sha256_hex", promoted.sha256_hex);
  out.push_back("promoted", promoted.promoted);
  out.push_back("chunk_count", promoted.chunk_count);
  out.push_back("total_size", promoted.total_size);
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::py::persist_engine
