/*
 * Turns the JSON bytes of a flat chunk manifest, version 1 or 2, into a ChunkManifest.
 * parse_chunk_manifest checks the version first, then the chunks in order, then the total size,
 * and stops at the first failure. Each refusal goes through refuse, so it surfaces as a backend
 * BlobError with a common prefix and no partial manifest is returned.
 */
#include "store/sqlite/blob/manifest.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::persist::store::sqlite {

namespace {

namespace json = base::json;

// Being noreturn, it lets callers use a pointer right after the check that refused a null one.
[[noreturn]] void refuse(std::string cause) {
  throw BlobError::backend("chunk_dag manifest " + std::move(cause));
}

// A non-negative integer member (an integer text without fraction or exponent).
std::uint64_t unsigned_member(const json::Value& object, std::string_view key,
                              std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  const json::Value* value = object.find(key);
  if (value == nullptr) refuse("JSON parse: missing field `" + std::string(key) + "`");
  if (!value->is_number()) refuse("JSON parse: `" + std::string(key) + "` is not a number");
  const std::string& text = value->as_number().text;
  std::uint64_t result = 0;
  // An unsigned from_chars accepts no minus sign, and 1.0 or 1e3 stops before the end of the text,
  // so the end comparison refuses them.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc() || end != text.data() + text.size() || result > max) {
    refuse("JSON parse: `" + std::string(key) + "` is not an unsigned integer in range (" + text +
           ")");
  }
  return result;
}

}  // namespace

ChunkManifest parse_chunk_manifest(std::span<const std::uint8_t> bytes) {
  json::Value root;
  try {
    root = json::parse_bytes(bytes);
  } catch (const base::Error& error) {
    refuse(std::string("JSON parse: ") + error.what());
  }
  if (!root.is_object()) refuse("JSON parse: the manifest is not an object");
  ChunkManifest manifest;
  manifest.v = unsigned_member(root, "v");
  // Tested apart from other unknown versions so that the message can name the right reader.
  if (manifest.v == 3) {
    refuse(
        "v3 is a nested root, not a flat manifest; read it through ParsedManifest "
        "(FenraPersist#954)");
  }
  if (manifest.v != 1 && manifest.v != 2) {
    refuse("v" + std::to_string(manifest.v) + " is not a version this store reads");
  }
  const json::Value* chunks = root.find("chunks");
  if (chunks == nullptr || !chunks->is_array()) refuse("JSON parse: `chunks` is not an array");
  for (const json::Value& entry : chunks->as_array()) {
    if (!entry.is_object()) refuse("JSON parse: a chunk entry is not an object");
    ManifestChunk chunk;
    const json::Value* sha = entry.find("sha");
    // 64 digits decode to 32 bytes, so this check also bounds the copy below. Digits that are not
    // hexadecimal are caught by the decoder.
    if (sha == nullptr || !sha->is_string() || sha->as_string().size() != 64) {
      refuse("JSON parse: a chunk's `sha` is not 64 hexadecimal digits");
    }
    try {
      const std::vector<std::uint8_t> digest = base::hex_decode(sha->as_string());
      std::copy(digest.begin(), digest.end(), chunk.sha256.begin());
    } catch (const base::Error& error) {
      refuse(std::string("JSON parse: chunk sha: ") + error.what());
    }
    // The limit makes the cast lossless: 4294967295 passes and 4294967296 is refused.
    chunk.size = static_cast<std::uint32_t>(
        unsigned_member(entry, "size", std::numeric_limits<std::uint32_t>::max()));
    // In version 2 both members are required. For version 1 they are not read, even if present.
    if (manifest.v == 2) {
      chunk.seq = unsigned_member(entry, "seq");
      chunk.epoch = unsigned_member(entry, "epoch");
    }
    manifest.chunks.push_back(chunk);
  }
  manifest.total_size = unsigned_member(root, "total_size");
  return manifest;
}

}  // namespace fenra::persist::store::sqlite
