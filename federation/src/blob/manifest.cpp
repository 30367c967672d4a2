#include "fenra/federation/blob/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::federation::blob {

namespace {

namespace json = base::json;

[[noreturn]] void refuse(std::string cause) {
  throw BlobError::backend("chunk_dag manifest " + std::move(cause));
}

// Member reads. `parse` is the prefix of a malformed-member text: "JSON parse" for a flat
// manifest, "v3 JSON parse" for a root.
std::uint64_t unsigned_member(const json::Value& object, std::string_view key,
                              std::string_view parse = "JSON parse",
                              std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  const json::Value* value = object.find(key);
  const std::string where = std::string(parse) + ": ";
  if (value == nullptr) refuse(where + "missing field `" + std::string(key) + "`");
  if (!value->is_number()) refuse(where + "`" + std::string(key) + "` is not a number");
  const std::string& text = value->as_number().text;
  std::uint64_t result = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc() || end != text.data() + text.size() || result > max) {
    refuse(where + "`" + std::string(key) + "` is not an unsigned integer in range (" + text + ")");
  }
  return result;
}

// An optional text member: absent (or null) gives none; any other non-text is malformed.
std::optional<std::string> optional_text_member(const json::Value& object, std::string_view key,
                                                std::string_view parse = "JSON parse") {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    refuse(std::string(parse) + ": `" + std::string(key) + "` is not a string");
  }
  return value->as_string();
}

// A 32-byte address written as 64 hexadecimal digits; `hex` names the failure ("chunk sha hex"
// or "v3 child sha hex").
BlobHash sha_member(const json::Value& object, std::string_view parse, std::string_view hex) {
  const json::Value* sha = object.find("sha");
  if (sha == nullptr) refuse(std::string(parse) + ": missing field `sha`");
  if (!sha->is_string()) refuse(std::string(parse) + ": `sha` is not a string");
  std::vector<std::uint8_t> digest;
  try {
    digest = base::hex_decode(sha->as_string());
  } catch (const base::Error& error) {
    refuse(std::string(hex) + ": " + error.what());
  }
  if (digest.size() != 32) {
    refuse("chunk sha is " + std::to_string(digest.size()) + " bytes, expected 32");
  }
  BlobHash out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

bool is_sealed_tier(std::string_view tier) {
  return tier == "invisible_encrypted" || tier == "community_dek";
}

// The children of a v3 root: at least one, each non-empty and not reversed, runs strictly
// increasing, sizes summing to the root's total.
void check_root_children(const ParsedManifest& root) {
  if (root.children.empty()) refuse("v3 lists no children");
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    const ManifestChild& child = root.children[i];
    if (child.chunk_count < 1 || child.last_seq < child.first_seq) {
      refuse("v3 child [" + std::to_string(i) + "] is empty or reversed (chunk_count " +
             std::to_string(child.chunk_count) + ", seq " + std::to_string(child.first_seq) +
             "..=" + std::to_string(child.last_seq) + ")");
    }
    if (i > 0 && child.first_seq <= root.children[i - 1].last_seq) {
      refuse("v3 child [" + std::to_string(i) + "] starts at seq " +
             std::to_string(child.first_seq) + " but the previous child ends at " +
             std::to_string(root.children[i - 1].last_seq) +
             "; children cover strictly increasing runs");
    }
    // A sum past 2^64 cannot equal any total; saturate so it reads as unequal.
    sum = child.size > std::numeric_limits<std::uint64_t>::max() - sum
              ? std::numeric_limits<std::uint64_t>::max()
              : sum + child.size;
  }
  if (sum != root.total_size) {
    refuse("v3 total_size " + std::to_string(root.total_size) + " != sum of child sizes " +
           std::to_string(sum));
  }
}

constexpr std::string_view kChildMembers[] = {"chunk_count", "first_seq", "last_seq", "sha",
                                              "size"};

void read_root(const json::Value& root, ParsedManifest& manifest) {
  constexpr std::string_view kParse = "v3 JSON parse";
  manifest.total_size = unsigned_member(root, "total_size", kParse);
  manifest.stream_id = optional_text_member(root, "stream_id", kParse);
  manifest.chunk_tier = optional_text_member(root, "chunk_tier", kParse);
  if (!manifest.stream_id) refuse(std::string(kParse) + ": missing field `stream_id`");
  if (!manifest.chunk_tier) refuse(std::string(kParse) + ": missing field `chunk_tier`");
  if (!is_sealed_tier(*manifest.chunk_tier)) {
    refuse("v3 chunk_tier " + *manifest.chunk_tier + " is not a sealed tier");
  }
  if (manifest.stream_id->empty()) refuse("v3 carries an empty stream_id");
  const json::Value* children = root.find("children");
  if (children == nullptr) refuse(std::string(kParse) + ": missing field `children`");
  if (!children->is_array()) refuse(std::string(kParse) + ": `children` is not an array");
  for (const json::Value& entry : children->as_array()) {
    if (!entry.is_object()) refuse(std::string(kParse) + ": a child entry is not an object");
    for (const auto& [name, value] : entry.as_object()) {
      if (std::find(std::begin(kChildMembers), std::end(kChildMembers), name) ==
          std::end(kChildMembers)) {
        refuse(std::string(kParse) + ": unknown field `" + name +
               "`, expected one of `chunk_count`, `first_seq`, `last_seq`, `sha`, `size`");
      }
    }
    ManifestChild child;
    child.sha256 = sha_member(entry, kParse, "v3 child sha hex");
    child.chunk_count = unsigned_member(entry, "chunk_count", kParse);
    child.first_seq = unsigned_member(entry, "first_seq", kParse);
    child.last_seq = unsigned_member(entry, "last_seq", kParse);
    child.size = unsigned_member(entry, "size", kParse);
    manifest.children.push_back(child);
  }
  check_root_children(manifest);
}

void read_flat(const json::Value& root, ParsedManifest& manifest) {
  const bool positioned = manifest.v == 2 || manifest.v == 4;
  manifest.stream_id = optional_text_member(root, "stream_id");
  manifest.chunk_tier = optional_text_member(root, "chunk_tier");
  manifest.chunk_keys = optional_text_member(root, "chunk_keys");
  if (manifest.chunk_keys && manifest.v != 4) {
    refuse("v" + std::to_string(manifest.v) +
           " carries a chunk_keys member; only a v4 manifest does");
  }
  if (manifest.v == 4 && manifest.chunk_keys != kStreamEpochChunkKeys) {
    refuse("v4 carries chunk_keys " + manifest.chunk_keys.value_or("none") + "; only " +
           std::string(kStreamEpochChunkKeys) + " is defined (FenraPersist#969)");
  }
  const json::Value* chunks = root.find("chunks");
  if (chunks == nullptr || !chunks->is_array()) refuse("JSON parse: `chunks` is not an array");
  for (const json::Value& entry : chunks->as_array()) {
    if (!entry.is_object()) refuse("JSON parse: a chunk entry is not an object");
    ManifestChunk chunk;
    chunk.sha256 = sha_member(entry, "JSON parse", "chunk sha hex");
    chunk.size = static_cast<std::uint32_t>(
        unsigned_member(entry, "size", "JSON parse", std::numeric_limits<std::uint32_t>::max()));
    if (positioned) {
      chunk.seq = unsigned_member(entry, "seq");
      chunk.epoch = unsigned_member(entry, "epoch");
    }
    manifest.chunks.push_back(chunk);
  }
  manifest.total_size = unsigned_member(root, "total_size");
}

// The document as a JSON object and its version, read before anything else.
std::pair<json::Value, std::uint64_t> read_version(std::span<const std::uint8_t> bytes) {
  json::Value root;
  try {
    root = json::parse_bytes(bytes);
  } catch (const base::Error& error) {
    refuse(std::string("JSON parse: ") + error.what());
  }
  if (!root.is_object()) refuse("JSON parse: the manifest is not an object");
  const std::uint64_t v = unsigned_member(root, "v");
  if (v < 1 || v > 4) refuse("v" + std::to_string(v) + " is not a version this store reads");
  return {std::move(root), v};
}

ParsedManifest parse_versioned(const json::Value& root, std::uint64_t v) {
  ParsedManifest manifest;
  manifest.v = v;
  if (v == 3) {
    read_root(root, manifest);
  } else {
    read_flat(root, manifest);
  }
  return manifest;
}

}  // namespace

ParsedManifest parse_manifest(std::span<const std::uint8_t> bytes) {
  const auto [root, v] = read_version(bytes);
  return parse_versioned(root, v);
}

ChunkManifest parse_chunk_manifest(std::span<const std::uint8_t> bytes) {
  const auto [root, v] = read_version(bytes);
  if (v == 3) {
    refuse(
        "v3 is a nested root, not a flat manifest; read it through ParsedManifest "
        "(FenraPersist#954)");
  }
  ParsedManifest parsed = parse_versioned(root, v);
  return ChunkManifest{parsed.v, std::move(parsed.chunks), parsed.total_size};
}

}  // namespace fenra::federation::blob
