/*
 * Reads, checks, writes and splits the chunk lists of chunked blobs. Versions 1, 2 and 4 are flat
 * lists, while version 3 is a root whose children are flat lists sealed on their own. On the way
 * in, parse_chunk_dag_manifest picks the parser by version, and separate checks compare totals, a
 * child with its root entry, and chunk order within epochs. On the way out, build_stream_manifest
 * makes a flat list, plan_manifest_children splits it when its text would be too long to inline,
 * and seal_manifest_children encrypts the parts and writes the root text.
 */
#include "fenra/federation/blob/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::blob {

namespace {

namespace json = base::json;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Since this never returns, callers may dereference a pointer or optional right after the test
// that leads here.
[[noreturn]] void refuse(std::string cause) {
  throw BlobError::backend("chunk_dag manifest " + std::move(cause));
}

std::string dec(std::uint64_t value) { return std::to_string(value); }

// ---- Reading members ----

// `parse` is the prefix of a malformed-member text: "JSON parse" for a flat manifest, "v3 JSON
// parse" for a root. Absent and null are the same for an optional member.
const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Parses the number's own text instead of going through a double, so values above 2^53 stay exact.
// Forms such as 1.0, 1e3 and -1 are refused because the whole text must be decimal digits. With
// `max` at kU32Max, 4294967295 passes and 4294967296 is refused.
std::uint64_t number_of(const json::Value& value, std::string_view key, std::string_view parse,
                        std::uint64_t max) {
  const std::string where = std::string(parse) + ": ";
  if (!value.is_number()) refuse(where + "`" + std::string(key) + "` is not a number");
  const std::string& text = value.as_number().text;
  std::uint64_t result = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc() || end != text.data() + text.size() || result > max) {
    refuse(where + "`" + std::string(key) + "` is not an unsigned integer in range (" + text + ")");
  }
  return result;
}

// A member that is present but null is reported as missing, because member() folds both cases into
// nullptr.
std::uint64_t required_number(const json::Value& object, std::string_view key,
                              std::string_view parse, std::uint64_t max = kU64Max) {
  const json::Value* value = member(object, key);
  if (value == nullptr) refuse(std::string(parse) + ": missing field `" + std::string(key) + "`");
  return number_of(*value, key, parse, max);
}

std::optional<std::uint64_t> optional_number(const json::Value& object, std::string_view key,
                                             std::string_view parse) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return number_of(*value, key, parse, kU64Max);
}

// Only absence or null yields nullopt. A value of another type is refused, so a malformed member
// cannot pass for one left out.
std::optional<std::string> optional_text(const json::Value& object, std::string_view key,
                                         std::string_view parse) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    refuse(std::string(parse) + ": `" + std::string(key) + "` is not a string");
  }
  return value->as_string();
}

std::string required_text(const json::Value& object, std::string_view key,
                          std::string_view parse) {
  std::optional<std::string> text = optional_text(object, key, parse);
  if (!text) refuse(std::string(parse) + ": missing field `" + std::string(key) + "`");
  return std::move(*text);
}

// The result refers into `object`, so the parsed document has to stay alive while the array is
// being walked.
const json::Array& required_array(const json::Value& object, std::string_view key,
                                  std::string_view parse) {
  const json::Value* value = member(object, key);
  if (value == nullptr) refuse(std::string(parse) + ": missing field `" + std::string(key) + "`");
  if (!value->is_array()) {
    refuse(std::string(parse) + ": `" + std::string(key) + "` is not an array");
  }
  return value->as_array();
}

// Turns the JSON layer's base::Error into the manifest refusal, so callers see one error type for
// bad text. The root is known to be an object afterwards, which the member lookups rely on.
json::Value read_document(std::span<const std::uint8_t> bytes, std::string_view parse) {
  json::Value root;
  try {
    root = json::parse_bytes(bytes);
  } catch (const base::Error& error) {
    refuse(std::string(parse) + ": " + error.what());
  }
  if (!root.is_object()) refuse(std::string(parse) + ": the manifest is not an object");
  return root;
}

// The parsed document keeps one value of a member given twice; a version-3 root (and each of its
// children) takes every member once, so the text is walked for repeats before it is read.
void refuse_repeated_members(std::span<const std::uint8_t> bytes, std::string_view parse) {
  // Walks one object with its own set of seen names. `on_member` must consume the value that
  // follows the key, or the reader would not stand at the next key. The thrown reader error is
  // caught below and becomes a refusal.
  const auto object_keys = [](json::Reader& reader, auto&& on_member) {
    reader.begin_object();
    std::set<std::string, std::less<>> seen;
    while (const std::optional<std::string_view> key = reader.next_key()) {
      std::string name(*key);  // the view dies with the next read
      if (!seen.insert(name).second) throw reader.error("duplicate field `" + name + "`");
      on_member(name);
    }
  };
  try {
    json::Reader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        {.check_utf8 = true});
    object_keys(reader, [&](const std::string& name) {
      // Only the root's own members and those of each child object are checked for repeats. A
      // `children` value that is not an array is skipped here and refused later by required_array,
      // which gives the clearer message.
      if (name != "children" || reader.peek() != json::Token::Array) {
        reader.skip_value();
        return;
      }
      reader.begin_array();
      while (reader.next_element()) {
        if (reader.peek() != json::Token::Object) {
          reader.skip_value();
          continue;
        }
        object_keys(reader, [&](const std::string&) { reader.skip_value(); });
      }
    });
  } catch (const base::Error& error) {
    refuse(std::string(parse) + ": " + error.what());
  }
}

// Copies without checking the length, so the caller must have made sure of 32 bytes first. A
// longer digest would be written past the end of the array.
BlobHash to_hash(const std::vector<std::uint8_t>& digest) {
  BlobHash out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

bool is_sealed(CryptoTier tier) { return tier != CryptoTier::Plaintext; }

// ---- Writing ----

// A JSON string as the canonical form writes it (the shared writer's escapes).
void append_string(std::string& out, std::string_view text) { base::json::write_string(text, out); }

// The name is written without escaping, so it has to be a plain literal that contains no quote or
// backslash.
void append_member(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

// Members go out in alphabetical order without spaces, and an unset epoch or seq is left out
// entirely instead of being written as null. A chunk with seq 5, size 10 and no epoch starts with
// {"seq":5,"sha":" and ends with "size":10}.
void append_chunk(std::string& out, const ManifestChunk& chunk) {
  out += '{';
  if (chunk.epoch) {
    append_member(out, "epoch");
    out += dec(*chunk.epoch);
    out += ',';
  }
  if (chunk.seq) {
    append_member(out, "seq");
    out += dec(*chunk.seq);
    out += ',';
  }
  append_member(out, "sha");
  out += '"';
  out += base::hex_encode(chunk.sha256);
  out += "\",";
  append_member(out, "size");
  out += dec(chunk.size);
  out += '}';
}

// The flat text with its chunk list left empty: what every child of a plan repeats.
ChunkManifest skeleton_of(const ChunkManifest& manifest) {
  // With total_size at its 20-digit maximum, the measured length is an upper bound for whatever
  // total a real group ends up with. plan_manifest_children resets the total to 0 in the groups it
  // fills.
  ChunkManifest skeleton;
  skeleton.v = manifest.v;
  skeleton.stream_id = manifest.stream_id;
  skeleton.chunk_tier = manifest.chunk_tier;
  skeleton.chunk_keys = manifest.chunk_keys;
  skeleton.total_size = kU64Max;  // the longest number the member can hold
  return skeleton;
}

}  // namespace

// The text is built by hand in a fixed form: names in alphabetical order, no whitespace, unset
// members omitted. A version 1 manifest without chunks gives {"chunks":[],"total_size":0,"v":1}.
// Changing the order or spacing changes the bytes, and with them the digest and length of a sealed
// child.
std::string manifest_canonical_json(const ChunkManifest& manifest) {
  std::string out = "{";
  // chunk_keys is written for version 4 only. A value set on another version is ignored, and one
  // left unset on version 4 falls back to the defined constant.
  if (manifest.v == 4) {
    append_member(out, "chunk_keys");
    append_string(out, manifest.chunk_keys.value_or(std::string(kStreamEpochChunkKeys)));
    out += ',';
  }
  if (manifest.chunk_tier) {
    append_member(out, "chunk_tier");
    append_string(out, crypto_tier_label(*manifest.chunk_tier));
    out += ',';
  }
  append_member(out, "chunks");
  out += '[';
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    if (i > 0) out += ',';
    append_chunk(out, manifest.chunks[i]);
  }
  out += ']';
  if (manifest.stream_id) {
    out += ',';
    append_member(out, "stream_id");
    append_string(out, *manifest.stream_id);
  }
  out += ',';
  append_member(out, "total_size");
  out += dec(manifest.total_size);
  out += ',';
  append_member(out, "v");
  out += dec(manifest.v);
  out += '}';
  return out;
}

// Unlike the flat form, every member is written and the version is fixed at 3. Nothing is
// validated here, so run check_manifest_root first, as seal_manifest_children does.
std::string root_canonical_json(const ManifestRoot& root) {
  std::string out = "{";
  append_member(out, "children");
  out += '[';
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    const ManifestChild& child = root.children[i];
    if (i > 0) out += ',';
    out += '{';
    append_member(out, "chunk_count");
    out += dec(child.chunk_count) + ",";
    append_member(out, "first_seq");
    out += dec(child.first_seq) + ",";
    append_member(out, "last_seq");
    out += dec(child.last_seq) + ",";
    append_member(out, "sha");
    out += "\"" + base::hex_encode(child.sha256) + "\",";
    append_member(out, "size");
    out += dec(child.size);
    out += '}';
  }
  out += "],";
  append_member(out, "chunk_tier");
  append_string(out, crypto_tier_label(root.chunk_tier));
  out += ',';
  append_member(out, "stream_id");
  append_string(out, root.stream_id);
  out += ',';
  append_member(out, "total_size");
  out += dec(root.total_size);
  out += ",\"v\":3}";
  return out;
}

// Renders the entry through append_chunk, so the measured length follows any change to the written
// form. A missing seq is counted as 0, which adds the eight characters of "seq":0, to the
// estimate. With seq 0, size 1 and no epoch, the entry is 91 characters long.
std::size_t chunk_entry_json_len(const ManifestChunk& chunk) {
  ManifestChunk counted = chunk;
  if (!counted.seq) counted.seq = 0;
  std::string text;
  append_chunk(text, counted);
  return text.size();
}

// ---- Parsing ----

ParsedManifest parse_chunk_dag_manifest(std::span<const std::uint8_t> bytes) {
  const json::Value document = read_document(bytes, "JSON parse");
  const std::uint64_t v = required_number(document, "v", "JSON parse", kU32Max);
  ParsedManifest parsed;
  parsed.v = v;
  if (v == 3) {
    ManifestRoot root = parse_manifest_root(bytes);
    parsed.total_size = root.total_size;
    parsed.stream_id = std::move(root.stream_id);
    parsed.chunk_tier = std::string(crypto_tier_label(root.chunk_tier));
    parsed.children = std::move(root.children);
    return parsed;
  }
  ChunkManifest flat = parse_chunk_manifest(bytes);
  parsed.total_size = flat.total_size;
  parsed.stream_id = std::move(flat.stream_id);
  if (flat.chunk_tier) parsed.chunk_tier = std::string(crypto_tier_label(*flat.chunk_tier));
  parsed.chunk_keys = std::move(flat.chunk_keys);
  parsed.chunks = std::move(flat.chunks);
  return parsed;
}

// Checks the shape of a flat manifest: which members each version may carry, the order of
// positions and the digests. total_size is stored as read; comparing it with the chunk sizes is
// left to check_manifest_total.
ChunkManifest parse_chunk_manifest(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kParse = "JSON parse";
  const json::Value document = read_document(bytes, kParse);
  const std::uint64_t v = required_number(document, "v", kParse, kU32Max);
  if (v == 3) {
    refuse(
        "v3 is a nested root, not a flat manifest; read it through ParsedManifest "
        "(FenraPersist#954)");
  }
  // The whole wire form is read before any rule runs, so a malformed member answers first.
  struct WireChunk {
    std::optional<std::uint64_t> seq;
    std::optional<std::uint64_t> epoch;
    std::string sha;
    std::uint32_t size = 0;
  };
  std::vector<WireChunk> wire;
  for (const json::Value& entry : required_array(document, "chunks", kParse)) {
    if (!entry.is_object()) refuse(std::string(kParse) + ": a chunk entry is not an object");
    WireChunk chunk;
    chunk.seq = optional_number(entry, "seq", kParse);
    chunk.epoch = optional_number(entry, "epoch", kParse);
    chunk.sha = required_text(entry, "sha", kParse);
    // The kU32Max bound makes the narrowing cast lossless.
    chunk.size = static_cast<std::uint32_t>(required_number(entry, "size", kParse, kU32Max));
    wire.push_back(std::move(chunk));
  }
  const std::uint64_t total_size = required_number(document, "total_size", kParse);
  const std::optional<std::string> stream_id = optional_text(document, "stream_id", kParse);
  const std::optional<std::string> chunk_tier = optional_text(document, "chunk_tier", kParse);
  const std::optional<std::string> chunk_keys = optional_text(document, "chunk_keys", kParse);

  // Versions 2 and 4 are the sealed forms: they need a stream_id, a chunk_tier and a seq on each
  // chunk. Version 1 may carry none of these.
  const bool positioned = v == 2 || v == 4;
  const std::string sealed_name = "v2";  // the v4 texts name v2, as v2's do
  if (chunk_keys && v != 4) {
    refuse("v" + dec(v) + " carries a chunk_keys member; only a v4 manifest does");
  }
  // An absent optional compares unequal to the constant, so this one test covers both a missing
  // chunk_keys and an unexpected value.
  if (v == 4 && chunk_keys != kStreamEpochChunkKeys) {
    const std::string received =
        chunk_keys ? "Some(" + quoted_debug(*chunk_keys) + ")" : std::string("None");
    refuse("v4 carries chunk_keys " + received + "; only " + quoted_debug(kStreamEpochChunkKeys) +
           " is defined (FenraPersist#969)");
  }
  if (positioned && !stream_id) {
    refuse(sealed_name +
           " carries no stream_id: sealed before #838 (v44.0.0) \u2014 re-seal the stream "
           "(BLOB_ENCRYPTION_AT_REST.md \u00a712.10)");
  }
  if (!positioned && stream_id) refuse("v1 carries a stream_id field");
  for (const WireChunk& chunk : wire) {
    // Comparing the two booleans enforces the rule in both directions: a version 4 chunk without
    // an epoch is refused, and so is a chunk of any other version that has one.
    if (chunk.epoch.has_value() != (v == 4)) {
      refuse("v" + dec(v) + " chunk " + chunk.sha + (v == 4 ? " lacks" : " carries") +
             " an epoch; exactly the v4 chunks carry one (FenraPersist#969)");
    }
  }
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (positioned) {
      if (!wire[i].seq) refuse(sealed_name + " chunk carries no seq (\u00a712.10)");
      // Gaps are allowed but repeats are not: positions 3, 5, 9 pass, while 3, 5, 5 are refused at
      // the third chunk. The first chunk has no predecessor and may start anywhere.
      if (i > 0 && *wire[i].seq <= *wire[i - 1].seq) {
        refuse(sealed_name + " chunk seq " + dec(*wire[i].seq) +
               " is not above the previous chunk's; positions must be strictly increasing "
               "(\u00a712.10)");
      }
    } else if (wire[i].seq) {
      refuse("v1 chunk carries a seq field");
    }
  }
  ChunkManifest manifest;
  manifest.v = v;
  manifest.total_size = total_size;
  manifest.stream_id = stream_id;
  manifest.chunk_keys = chunk_keys;
  if (positioned) {
    if (!chunk_tier) refuse("v" + dec(v) + " carries no chunk_tier field");
    manifest.chunk_tier = parse_crypto_tier(*chunk_tier);
    if (!manifest.chunk_tier) {
      refuse(sealed_name + " unknown chunk_tier " + quoted_debug(*chunk_tier));
    }
  } else if (v == 1) {
    if (chunk_tier) refuse("v1 carries a chunk_tier field");
  } else {
    refuse("schema version " + dec(v) +
           " is not a flat manifest (1 = plaintext DAG, 2 = sealed DAG, 4 = stream-keyed sealed "
           "DAG; 3 = a nested root, read through ParsedManifest)");
  }
  for (const WireChunk& chunk : wire) {
    std::vector<std::uint8_t> digest;
    try {
      digest = base::hex_decode(chunk.sha);
    } catch (const base::Error& error) {
      refuse(std::string("chunk sha hex: ") + error.what());
    }
    // This check must come before to_hash, which copies whatever length it is given.
    if (digest.size() != 32) refuse("chunk sha is " + dec(digest.size()) + " bytes, expected 32");
    manifest.chunks.push_back(ManifestChunk{to_hash(digest), chunk.size, chunk.seq, chunk.epoch});
  }
  return manifest;
}

// Reads a version 3 root and returns it only after check_manifest_root has passed, so callers get
// runs in order and a total that adds up. The children are known only by digest, count, range and
// size here; their contents are compared later, in check_manifest_child.
ManifestRoot parse_manifest_root(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kParse = "v3 JSON parse";
  const json::Value document = read_document(bytes, kParse);
  // Runs after read_document, so text that is not valid JSON is reported as such before any repeat
  // is looked for.
  refuse_repeated_members(bytes, kParse);
  const std::uint64_t v = required_number(document, "v", kParse, kU32Max);
  struct WireChild {
    std::uint64_t chunk_count, first_seq, last_seq, size;
    std::string sha;
  };
  std::vector<WireChild> wire;
  for (const json::Value& entry : required_array(document, "children", kParse)) {
    if (!entry.is_object()) refuse(std::string(kParse) + ": a child entry is not an object");
    // Braced initialisation evaluates its items from left to right, so when several members are
    // bad the first in this order is the one reported. The order must also match the fields of
    // WireChild, since four of them share one type.
    wire.push_back(WireChild{required_number(entry, "chunk_count", kParse),
                             required_number(entry, "first_seq", kParse),
                             required_number(entry, "last_seq", kParse),
                             required_number(entry, "size", kParse),
                             required_text(entry, "sha", kParse)});
  }
  ManifestRoot root;
  root.total_size = required_number(document, "total_size", kParse);
  const std::string tier = required_text(document, "chunk_tier", kParse);
  root.stream_id = required_text(document, "stream_id", kParse);
  if (v != 3) refuse("v" + dec(v) + " parsed as a v3 root");
  // The two sealed names are matched directly rather than through parse_crypto_tier, so
  // "plaintext" is refused along with unknown names.
  if (tier == "community_dek") {
    root.chunk_tier = CryptoTier::CommunityDek;
  } else if (tier == "invisible_encrypted") {
    root.chunk_tier = CryptoTier::InvisibleEncrypted;
  } else {
    refuse("v3 chunk_tier " + quoted_debug(tier) + " is not a sealed tier");
  }
  if (root.stream_id.empty()) refuse("v3 carries an empty stream_id");
  for (const WireChild& child : wire) {
    // Testing the length first gives each case its own text: 63 digits report an odd number, 62 an
    // invalid length. It also guarantees the 32 bytes that to_hash needs.
    if (child.sha.size() != 64) {
      refuse(std::string("v3 child sha hex: ") +
             (child.sha.size() % 2 == 1 ? "Odd number of digits" : "Invalid string length"));
    }
    std::vector<std::uint8_t> digest;
    try {
      digest = base::hex_decode(child.sha);
    } catch (const base::Error& error) {
      refuse(std::string("v3 child sha hex: ") + error.what());
    }
    root.children.push_back(ManifestChild{to_hash(digest), child.chunk_count, child.first_seq,
                                          child.last_seq, child.size});
  }
  check_manifest_root(root);
  return root;
}

// Accepts only 64 lowercase hex digits, so each digest has exactly one accepted spelling. Anything
// else gives nullopt instead of an error, and the decode at the end always yields 32 bytes.
std::optional<BlobHash> parse_canonical_sha256_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return to_hash(base::hex_decode(text));
}

// Does not look at the version. A missing stream id becomes an empty string, and a missing or
// unknown tier becomes Plaintext. Called on a flat manifest it yields a root without children,
// which check_manifest_root refuses.
ManifestRoot ParsedManifest::root() const {
  ManifestRoot root;
  root.children = children;
  root.stream_id = stream_id.value_or("");
  root.total_size = total_size;
  root.chunk_tier = parse_crypto_tier(chunk_tier.value_or("")).value_or(CryptoTier::Plaintext);
  return root;
}

// The tier is kept as a label in ParsedManifest and is parsed back here; a label that
// parse_crypto_tier does not know leaves it unset.
ChunkManifest ParsedManifest::flat() const {
  ChunkManifest manifest;
  manifest.v = v;
  manifest.chunks = chunks;
  manifest.total_size = total_size;
  manifest.stream_id = stream_id;
  if (chunk_tier) manifest.chunk_tier = parse_crypto_tier(*chunk_tier);
  manifest.chunk_keys = chunk_keys;
  return manifest;
}

// ---- Checks ----

void check_manifest_root(const ManifestRoot& root) {
  if (root.children.empty()) refuse("v3 lists no children");
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    const ManifestChild& child = root.children[i];
    if (child.chunk_count == 0 || child.last_seq < child.first_seq) {
      refuse("v3 child [" + dec(i) + "] is empty or reversed (chunk_count " +
             dec(child.chunk_count) + ", seq " + dec(child.first_seq) + "..=" +
             dec(child.last_seq) + ")");
    }
    if (i > 0 && child.first_seq <= root.children[i - 1].last_seq) {
      refuse("v3 child [" + dec(i) + "] starts at seq " + dec(child.first_seq) +
             " but the previous child ends at " + dec(root.children[i - 1].last_seq) +
             "; children cover strictly increasing runs");
    }
    // Tested before the addition, since an unsigned sum would wrap silently and could then match a
    // false total.
    if (child.size > kU64Max - sum) refuse("v3 child sizes overflow u64");
    sum += child.size;
  }
  if (sum != root.total_size) {
    refuse("v3 total_size " + dec(root.total_size) + " != sum of child sizes " + dec(sum));
  }
}

// Compares an opened child with what its root entry promised: stream, tier, chunk count, seq range
// and size. An index out of range is the caller's mistake and throws invalid_argument, whereas a
// mismatch goes through refuse as a backend error.
void check_manifest_child(const ManifestRoot& root, std::uint64_t index,
                          const ChunkManifest& child) {
  if (index >= root.children.size()) {
    throw BlobError::invalid_argument("child index " + dec(index) + " is outside the root's " +
                                      dec(root.children.size()) + " children");
  }
  const ManifestChild& entry = root.children[index];
  const std::string prefix = "v3 child [" + dec(index) + "] ";
  if (child.v != 2 && child.v != 4) {
    refuse(prefix + "is v" + dec(child.v) + ", not a v2 / v4 manifest (depth is 2)");
  }
  // The child's fields are optional and the root's are not, so a child that leaves out either one
  // compares unequal and is refused.
  if (child.chunk_tier != root.chunk_tier || child.stream_id != root.stream_id) {
    refuse(prefix + "names another stream or tier than its root");
  }
  if (child.chunks.size() != entry.chunk_count) {
    refuse(prefix + "lists " + dec(child.chunks.size()) + " chunks but the root says " +
           dec(entry.chunk_count));
  }
  // An empty list gives nullopt for both ends, which equals no root value, so front() and back()
  // are never called on an empty vector and such a child is still refused.
  const std::optional<std::uint64_t> first =
      child.chunks.empty() ? std::nullopt : child.chunks.front().seq;
  const std::optional<std::uint64_t> last =
      child.chunks.empty() ? std::nullopt : child.chunks.back().seq;
  if (first != entry.first_seq || last != entry.last_seq) {
    const auto shown = [](const std::optional<std::uint64_t>& seq) {
      return seq ? "Some(" + dec(*seq) + ")" : std::string("None");
    };
    refuse(prefix + "covers seq " + shown(first) + "..=" + shown(last) + " but the root says " +
           dec(entry.first_seq) + "..=" + dec(entry.last_seq));
  }
  if (child.total_size != entry.size) {
    refuse(prefix + "totals " + dec(child.total_size) + " but the root says " + dec(entry.size));
  }
  // The child's declared total already matches the root; this last step ties that total to the
  // chunk sizes themselves.
  check_manifest_total(child);
}

// Throws invalid_argument, not the backend error that refuse gives, so callers that sort errors by
// kind see a wrong total differently from a malformed manifest.
void check_manifest_total(const ChunkManifest& manifest) {
  std::uint64_t sum = 0;
  for (const ManifestChunk& chunk : manifest.chunks) sum += chunk.size;  // n u32s fit u64
  if (sum != manifest.total_size) {
    throw BlobError::invalid_argument("chunk_dag manifest total_size " +
                                      dec(manifest.total_size) + " != sum of chunk sizes " +
                                      dec(sum));
  }
}

// Within each epoch, counters must run 0, 1, 2 and so on in list order and finish with a chunk
// marked last. Epochs are tracked separately, so their chunks may interleave. For one epoch,
// counters 0, 1, 2 with the last flag on 2 pass, while 0, 2 stop at the second chunk because 1 was
// expected. An empty list passes.
void check_chunk_dag_order(const BlobHash& dag, const std::vector<OrderedChunk>& chunks) {
  struct EpochState {
    std::uint32_t next = 0;
    bool closed = false;
  };
  const std::string dag_hex = base::hex_encode(dag);
  std::map<std::uint64_t, EpochState> epochs;
  for (const OrderedChunk& chunk : chunks) {
    // The first chunk of an epoch creates its state here, expecting counter 0 and not yet closed.
    EpochState& state = epochs[chunk.epoch];
    std::string reason;
    if (state.closed) {
      reason = "follows its epoch's last chunk \u2014 nothing may be appended after it";
    } else if (chunk.counter != state.next) {
      reason = "carries counter " + dec(chunk.counter) + " where its epoch's next is " +
               dec(state.next) + " \u2014 a chunk was dropped, duplicated or moved";
    }
    if (!reason.empty()) {
      throw BlobError::backend("chunk_dag " + dag_hex + " chunk seq " + dec(chunk.seq) +
                               " (epoch " + dec(chunk.epoch) + "): " + reason +
                               " (VR 5.3.3.1; FenraPersist#969)");
    }
    if (chunk.counter < std::numeric_limits<std::uint32_t>::max()) {
      state.next = chunk.counter + 1;
    }
    if (chunk.last) state.closed = true;
  }
  // A cut-off tail leaves the counters seen so far in perfect order, so it shows only as an epoch
  // that never closed. The map is ordered, so the lowest such epoch is the one named.
  for (const auto& [epoch, state] : epochs) {
    if (!state.closed) {
      throw BlobError::backend("chunk_dag " + dag_hex + " epoch " + dec(epoch) +
                               " carries no last chunk: the DAG is truncated (VR 5.3.3.1; "
                               "FenraPersist#969)");
    }
  }
}

// ---- Building and planning ----

std::vector<ChildRange> children_covering_range(const ManifestRoot& root, std::uint64_t first,
                                                std::uint64_t last) {
  std::vector<ChildRange> ranges;
  if (first > last) return ranges;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    const std::uint64_t size = root.children[i].size;
    // An empty child holds no byte, and at offset 0 the `size - 1` step below would wrap around.
    if (size == 0) continue;
    if (offset > last) break;
    const std::uint64_t child_last = offset + size - 1;
    if (child_last >= first) {
      ranges.push_back(ChildRange{i, first > offset ? first - offset : 0,
                                  std::min(child_last, last) - offset});
    }
    offset += size;
  }
  return ranges;
}

// Rows are taken in the order given and that order is not checked, so for a sealed tier they must
// come in increasing seq or parse_chunk_manifest will refuse the result. The sizes recorded are
// plaintext sizes, while the digests are those supplied with the rows.
ChunkManifest build_stream_manifest(std::string_view stream_id,
                                    const std::vector<StreamChunk>& rows, CryptoTier tier,
                                    bool stream_keyed) {
  ChunkManifest manifest;
  const bool sealed = is_sealed(tier);
  // A plaintext tier gives version 1 whatever `stream_keyed` says; a sealed tier gives 4 when
  // stream-keyed and 2 otherwise.
  manifest.v = !sealed ? 1 : stream_keyed ? 4 : 2;
  if (sealed) {
    manifest.stream_id = std::string(stream_id);
    manifest.chunk_tier = tier;
  }
  if (manifest.v == 4) manifest.chunk_keys = std::string(kStreamEpochChunkKeys);
  for (const StreamChunk& row : rows) {
    // Refused before the cast further down, which would otherwise cut the size to its low 32 bits.
    if (row.plaintext_size > kU32Max) {
      throw BlobError::invalid_argument("seal_stream_scoped: chunk seq " + dec(row.seq) +
                                        " plaintext size " + dec(row.plaintext_size) +
                                        " does not fit u32");
    }
    if (row.plaintext_size > kU64Max - manifest.total_size) {
      throw BlobError::invalid_argument("seal_stream_scoped: total_size overflow");
    }
    manifest.total_size += row.plaintext_size;
    ManifestChunk chunk;
    chunk.sha256 = row.chunk_sha;
    chunk.size = static_cast<std::uint32_t>(row.plaintext_size);
    // seq and epoch are set only for the versions that carry them, because the parser refuses
    // either one anywhere else.
    if (sealed) chunk.seq = row.seq;
    if (sealed && stream_keyed) chunk.epoch = row.epoch;
    manifest.chunks.push_back(chunk);
  }
  return manifest;
}

// Returns nullopt when the manifest should stay flat, either because it has no tier or because it
// fits. Otherwise chunks are packed greedily in order. With a 200-byte skeleton, a 500-byte budget
// and four 100-byte entries, the flat text takes 603; two entries bring a group to 401, a third
// would make 502, so the plan is two children of two chunks.
std::optional<std::vector<ChunkManifest>> plan_manifest_children(const ChunkManifest& manifest,
                                                                 std::uint64_t inline_cap) {
  if (!manifest.chunk_tier) return std::nullopt;
  // The sealed envelope is longer than its text, so that overhead comes off the cap first. The
  // result is held at 0 because the unsigned subtraction would otherwise wrap to a huge budget.
  const std::uint64_t budget = inline_cap < kAtRestOverheadBytes ? 0 : inline_cap - kAtRestOverheadBytes;
  const std::uint64_t skeleton = manifest_canonical_json(skeleton_of(manifest)).size();
  std::vector<std::uint64_t> lengths;
  lengths.reserve(manifest.chunks.size());
  std::uint64_t flat = skeleton;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    lengths.push_back(chunk_entry_json_len(manifest.chunks[i]));
    // The extra 1 is the comma that separates an entry from the one before it.
    flat += lengths.back() + (i > 0 ? 1 : 0);
  }
  if (flat <= budget) return std::nullopt;

  std::vector<ChunkManifest> children;
  ChunkManifest group = skeleton_of(manifest);
  group.total_size = 0;
  std::uint64_t running = skeleton;
  // Hands over the current group and starts afresh. The moved-from group has to be rebuilt from
  // the skeleton, and the length count reset with it, before another chunk is added.
  const auto close = [&] {
    children.push_back(std::move(group));
    group = skeleton_of(manifest);
    group.total_size = 0;
    running = skeleton;
  };
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const std::uint64_t length = lengths[i];
    // Looks ahead, comma included, and closes before the budget is crossed. The emptiness test
    // keeps a child without chunks from being emitted.
    if (!group.chunks.empty() && running + 1 + length > budget) close();
    running += length + (group.chunks.empty() ? 0 : 1);
    // Reached only while the group is still empty, since a filled one would have been closed
    // above. A single entry plus the skeleton is therefore too long, and no further splitting
    // could help.
    if (running > budget) {
      throw BlobError::invalid_argument(
          "seal_stream_scoped: the inline cap (" + dec(inline_cap) +
          " bytes) cannot hold a manifest child of even one chunk (FenraPersist#954)");
    }
    group.chunks.push_back(manifest.chunks[i]);
    group.total_size += manifest.chunks[i].size;
  }
  // The loop closes a group only when a further chunk does not fit, so the final one is still open
  // here.
  if (!group.chunks.empty()) close();
  return children;
}

// Encrypts each planned child under its own random key and collects the root entries as it goes.
// The position `i` lines up the child bytes, the keys and the root's entries, so the order of
// `planned` must be kept. The keys are handed back in the result, and the caller becomes
// responsible for them.
SealedManifestChildren seal_manifest_children(
    const std::vector<ChunkManifest>& planned, std::string_view stream_id, CryptoTier tier,
    const std::optional<std::span<const std::uint8_t>>& caller_aad) {
  SealedManifestChildren sealed;
  ManifestRoot root;
  root.stream_id = std::string(stream_id);
  root.chunk_tier = tier;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const ChunkManifest& child = planned[i];
    ChildKey key;
    try {
      crypto::fill_random(key.key);
    } catch (const base::Error& error) {
      throw BlobError::backend(std::string("random: ") + error.what());
    }
    const std::string text = manifest_canonical_json(child);
    // The stream id and the child's position go into the associated data, which AES-GCM
    // authenticates. Whoever opens the child must rebuild the same data, with the same caller part
    // and index, or the open fails.
    const BlobBytes aad = at_rest::manifest_child_aad(caller_aad, stream_id, i);
    at_rest::AtRestEnvelope envelope;
    try {
      envelope = at_rest::aes_gcm_seal(
          key.key, at_rest::ByteView(aad),
          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    } catch (const at_rest::AtRestCryptoError& error) {
      crypto::secure_wipe(key.key.data(), key.key.size());
      throw BlobError::backend(error.what());
    }
    BlobBytes bytes = at_rest::encode_at_rest_envelope(envelope);
    // The digest covers the encoded envelope, not the JSON text, so it can be checked against the
    // stored bytes before anything is decrypted.
    const BlobHash sha = crypto::sha256(bytes);
    // The root entry below dereferences the first and last seq, so a planned child with no chunks
    // or without positions has to stop here.
    if (child.chunks.empty() || !child.chunks.front().seq || !child.chunks.back().seq) {
      crypto::secure_wipe(key.key.data(), key.key.size());
      throw BlobError::backend("seal_stream_scoped: a planned child lists no positioned chunk");
    }
    root.children.push_back(ManifestChild{sha, child.chunks.size(), *child.chunks.front().seq,
                                          *child.chunks.back().seq, child.total_size});
    // This addition has no overflow test of its own; check_manifest_root adds the sizes again with
    // one and refuses a sum that does not fit.
    root.total_size += child.total_size;
    key.sha256 = sha;
    sealed.children.push_back(SealedManifestChild{std::move(bytes), i, sha});
    sealed.keys.push_back(key);
  }
  try {
    // Catches a plan that would make an unreadable root: an empty `planned` fails as having no
    // children, and runs that overlap or go backwards fail on order. The root text is written only
    // once this has passed.
    check_manifest_root(root);
  } catch (const BlobError&) {
    for (ChildKey& made : sealed.keys) crypto::secure_wipe(made.key.data(), made.key.size());
    throw;
  }
  sealed.root_text = root_canonical_json(root);
  return sealed;
}

}  // namespace fenra::federation::blob
