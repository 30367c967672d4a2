// The engine's viewer doors over content at rest: a blob read whole or by an inclusive byte range
// as a named viewer, and whether a viewer can read a sealed chunk DAG here now. The caller names
// only the address and the viewer; the path (tier, storage kind, key) is decided from the stored
// row. The viewer is authorized before anything is opened, so associated data that does not
// match can only surface as a seal that did not open. Each call opens the store's directory and
// blob sides over the engine's backend, with the directory's audience, and keeps nothing.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "fenra/base/base64_into.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/sealed_read/chunk_dag_read.hpp"
#include "fenra/federation/sealed_read/dag_readiness.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;
namespace sr = federation::sealed_read;

std::optional<federation::at_rest::ByteView> view_of(
    const std::optional<federation::BlobBytes>& bytes) {
  if (!bytes) return std::nullopt;
  return federation::at_rest::ByteView(*bytes);
}

json::Value missing_entry(const sr::ReadinessMissing& missing) {
  json::Object entry;
  if (const auto* child = std::get_if<sr::readiness_missing::Child>(&missing)) {
    entry.push_back("axis", "child");
    entry.push_back("index", child->index);
    entry.push_back("child_sha256", base::hex_encode(child->child_sha256));
  } else if (const auto* content = std::get_if<sr::readiness_missing::Content>(&missing)) {
    entry.push_back("axis", "content");
    entry.push_back("seq", content->seq);
    entry.push_back("chunk_sha256", base::hex_encode(content->chunk_sha256));
  } else {
    const auto& stream = std::get<sr::readiness_missing::Stream>(missing);
    entry.push_back("axis", "stream");
    entry.push_back("stream_id", stream.stream_id);
    entry.push_back("epoch", stream.epoch);
    entry.push_back("seq_from", stream.seq_from);
    entry.push_back("seq_to", stream.seq_to);
  }
  return json::Value(std::move(entry));
}

// The readiness view, members in its fixed order.
std::string readiness_json(const sr::SealedDagReadiness& ready) {
  json::Array missing;
  for (const sr::ReadinessMissing& entry : ready.missing) missing.push_back(missing_entry(entry));
  json::Array not_held;
  for (const std::uint64_t seq : ready.not_held) not_held.emplace_back(seq);
  json::Object out;
  out.push_back("sha256_hex", base::hex_encode(ready.sha256));
  out.push_back("chunk_keys", ready.stream_epoch_keys ? "stream_epoch" : "content");
  out.push_back("held", ready.held);
  out.push_back("readable", ready.readable);
  out.push_back("missing", std::move(missing));
  out.push_back("not_held", std::move(not_held));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace

SizedText read_blob_as(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                       const std::string& viewer_key_id, const std::optional<std::string>& aad_b64) {
  const federation::BlobHash sha = parse_sha256_hex(at_rest_sha256_hex);
  const std::optional<federation::BlobBytes> aad = decode_aad_b64(aad_b64);
  const ViewerStore store(h);
  // One buffer serves the whole read: the stored body goes in at the lead base64 needs to be
  // written over its own source, is opened there, and its text is encoded from the buffer's
  // start. Its plaintext is never shorter than the body, so the lead of the body's size is
  // enough, and the text, a third longer than the plaintext, fits the buffer.
  SizedText text;
  const federation::at_rest::WholeReadAnswer answer = federation::at_rest::read_blob_as_viewer_into(
      store.sealed(), sha, viewer_key_id, view_of(aad), [&](std::size_t size) {
        const std::size_t lead = base::base64_in_place_lead(size);
        text.memory = std::make_unique_for_overwrite<char[]>(lead + size);
        return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.memory.get()) + lead,
                                       size);
      });
  if (const auto* own = std::get_if<federation::BlobBytes>(&answer)) {
    // A chunk DAG's bytes are the DAG read's own: encoded into memory of the text's size.
    text.size = base::base64_encoded_size(own->size());
    text.memory = std::make_unique_for_overwrite<char[]>(text.size);
    base::base64_encode_into(*own, std::span<char>(text.memory.get(), text.size));
    return text;
  }
  const std::span<const std::uint8_t> plaintext = std::get<std::span<std::uint8_t>>(answer);
  text.size = base::base64_encoded_size(plaintext.size());
  base::base64_encode_into(plaintext, std::span<char>(text.memory.get(), text.size));
  return text;
}

std::string read_blob_range_as(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                               const std::string& viewer_key_id, std::uint64_t start,
                               std::uint64_t end_inclusive,
                               const std::optional<std::string>& aad_b64) {
  const federation::BlobHash sha = parse_sha256_hex(at_rest_sha256_hex);
  const std::optional<federation::BlobBytes> aad = decode_aad_b64(aad_b64);
  const ViewerStore store(h);
  return base::base64_encode(sr::read_blob_range_as(store.sealed(), sha, viewer_key_id, start,
                                                    end_inclusive, view_of(aad)));
}

std::string sealed_dag_readiness_json(engine::EngineHandle& h,
                                      const std::string& at_rest_sha256_hex,
                                      const std::string& viewer_key_id,
                                      const std::optional<std::string>& caller_aad_b64) {
  const federation::BlobHash sha = parse_sha256_hex(at_rest_sha256_hex);
  const std::optional<federation::BlobBytes> aad = decode_aad_b64(caller_aad_b64);
  resolve_minter_sentinel_for_door(h);
  const ViewerStore store(h);
  return readiness_json(sr::sealed_dag_readiness(store.sealed(), sha, viewer_key_id, view_of(aad)));
}

}  // namespace fenra::py::persist_engine
