/*
 * Decides whether the manifest of a chunked blob is acceptable, and fetches single chunks with
 * their digests checked. read_manifest_wire turns raw bytes into a manifest and throws on a
 * non-canonical encoding; manifest_shape reduces a manifest to the numbers check_dag_manifest
 * weighs, while check_dag_root does a lighter check on a root whose children carry chunk counts.
 * Both checks return the first refusal they meet, or nullopt when they find none. A DagRefusal
 * carries two plain numbers whose meaning depends on its kind, so the text functions must read
 * them as the factories wrote them.
 */
#include "fenra/edge/blob_swarm/dag.hpp"

#include <limits>
#include <set>

#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/federation/blob/manifest.hpp"

namespace fenra::edge::blob_swarm {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamps at the 64-bit maximum instead of wrapping, so a huge size in a manifest cannot come out
// small and slip under a cap. With a = kMax - 3 and b = 5, a is above kMax - 5 and the result is
// kMax, where plain addition would give 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The checks that need only what a manifest says of itself as a whole: its stream against the
// pointer's, then its total against the pointer's declared size.
std::optional<DagRefusal> check_against_pointer(std::string_view pointer_stream_id,
                                                std::optional<std::uint64_t> declared_size,
                                                const std::optional<std::string>& stream_id,
                                                std::uint64_t total_size) {
  // Each comparison needs both sides: a manifest that names no stream, or a pointer that declares
  // no size, skips its test rather than failing it.
  if (stream_id && *stream_id != pointer_stream_id) {
    return DagRefusal::manifest_mismatch("the manifest names stream " + *stream_id +
                                         " but the pointer names " +
                                         std::string(pointer_stream_id));
  }
  if (declared_size && *declared_size != total_size) {
    return DagRefusal::total_size_mismatch(*declared_size, total_size);
  }
  return std::nullopt;
}

}  // namespace

DagRefusal DagRefusal::manifest_mismatch(std::string detail) {
  return {Kind::ManifestMismatch, std::move(detail), {}, 0, 0};
}
DagRefusal DagRefusal::total_size_mismatch(std::uint64_t declared, std::uint64_t manifest) {
  return {Kind::TotalSizeMismatch, {}, {}, declared, manifest};
}
// The value goes into first and the cap into second, the order in which dag_refusal_debug prints
// them.
DagRefusal DagRefusal::over_cap(std::string what, std::uint64_t value, std::uint64_t cap) {
  return {Kind::OverCap, {}, std::move(what), value, cap};
}
// The chunk's seq travels in first; second stays 0 and is not printed for this kind.
DagRefusal DagRefusal::chunk_mismatch(std::uint64_t seq, std::string detail) {
  return {Kind::ChunkMismatch, std::move(detail), {}, seq, 0};
}
DagRefusal DagRefusal::chunk_missing(std::string detail) {
  return {Kind::ChunkMissing, std::move(detail), {}, 0, 0};
}

std::string_view dag_refusal_reason(const DagRefusal& refusal) noexcept {
  switch (refusal.kind) {
    case DagRefusal::Kind::ManifestMismatch:
      return "dag_manifest_mismatch";
    case DagRefusal::Kind::TotalSizeMismatch:
      return "dag_total_size_mismatch";
    case DagRefusal::Kind::OverCap:
      return "dag_over_cap";
    case DagRefusal::Kind::ChunkMismatch:
      return "dag_chunk_mismatch";
    // Leaves for the return below the switch, so every path returns without a default label. A
    // kind added later without its own case would be reported as a missing chunk.
    case DagRefusal::Kind::ChunkMissing:
      break;
  }
  return "dag_chunk_missing";
}

std::string dag_refusal_debug(const DagRefusal& r) {
  switch (r.kind) {
    case DagRefusal::Kind::ManifestMismatch:
      return "ManifestMismatch { detail: " + quoted(r.detail) + " }";
    case DagRefusal::Kind::TotalSizeMismatch:
      return "TotalSizeMismatch { declared: " + std::to_string(r.first) +
             ", manifest: " + std::to_string(r.second) + " }";
    case DagRefusal::Kind::OverCap:
      return "OverCap { what: " + quoted(r.what) + ", value: " + std::to_string(r.first) +
             ", cap: " + std::to_string(r.second) + " }";
    case DagRefusal::Kind::ChunkMismatch:
      return "ChunkMismatch { seq: " + std::to_string(r.first) + ", detail: " + quoted(r.detail) +
             " }";
    case DagRefusal::Kind::ChunkMissing:
      break;
  }
  return "ChunkMissing { detail: " + quoted(r.detail) + " }";
}

// Fills in the manifest's own claims and nothing else. The limits that check_dag_manifest reads
// (chunk count, chunk bytes, overhead, memory cap) keep ManifestShape's defaults until a caller
// sets them.
ManifestShape manifest_shape(const federation::ChunkManifest& manifest) {
  ManifestShape shape;
  shape.stream_id = manifest.stream_id;
  shape.total_size = manifest.total_size;
  shape.chunks.reserve(manifest.chunks.size());
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const auto& chunk = manifest.chunks[i];
    // A chunk without a seq takes its position in the list. Mixing both forms can collide: an
    // explicit 1 at index 0 and no seq at index 1 give 1 twice, which check_dag_manifest refuses.
    shape.chunks.emplace_back(chunk.seq.value_or(i), chunk.size);
  }
  return shape;
}

std::optional<DagRefusal> check_dag_root(std::string_view pointer_stream_id,
                                         std::optional<std::uint64_t> declared_size,
                                         const federation::blob::ParsedManifest& root,
                                         std::uint64_t max_chunks) {
  if (auto refusal =
          check_against_pointer(pointer_stream_id, declared_size, root.stream_id, root.total_size)) {
    return refusal;
  }
  std::uint64_t count = 0;
  for (const federation::blob::ManifestChild& child : root.children) {
    // The counts are the children's own claims, so their sum saturates; a wrapped sum could fall
    // below max_chunks.
    count = saturating_add(count, child.chunk_count);
  }
  if (count > max_chunks) return DagRefusal::over_cap("chunk_count", count, max_chunks);
  return std::nullopt;
}

std::optional<DagRefusal> check_dag_manifest(std::string_view pointer_stream_id,
                                             std::optional<std::uint64_t> declared_size,
                                             const ManifestShape& shape) {
  if (auto refusal = check_against_pointer(pointer_stream_id, declared_size, shape.stream_id,
                                           shape.total_size)) {
    return refusal;
  }
  // Without this test an empty list with total_size 0 would pass everything below, since its sizes
  // also sum to 0.
  if (shape.chunks.empty()) {
    return DagRefusal::manifest_mismatch(
        "a manifest over no chunks is content that opens to nothing");
  }
  const std::uint64_t count = shape.chunks.size();
  // Comes before the loops over the chunks, so the seen set further down never grows past
  // max_chunks entries.
  if (count > shape.max_chunks) return DagRefusal::over_cap("chunk_count", count, shape.max_chunks);
  for (const auto& [seq, size] : shape.chunks) {
    // The cap applies to the stored size, which is the listed size plus the overhead added to each
    // chunk.
    const std::uint64_t stored = saturating_add(size, shape.chunk_overhead);
    if (stored > shape.max_chunk_bytes) {
      return DagRefusal::over_cap("chunk_size", stored, shape.max_chunk_bytes);
    }
  }
  // The most content one chunk can carry. The comparison keeps the unsigned subtraction from
  // wrapping when the overhead reaches the cap; the result is then 0 and any non-zero total is
  // refused below.
  const std::uint64_t per_chunk = shape.max_chunk_bytes > shape.chunk_overhead
                                      ? shape.max_chunk_bytes - shape.chunk_overhead
                                      : 0;
  // Tests by division whether count * per_chunk stays within 64 bits. When it does not, the real
  // product is larger than any total_size, so the capacity test can be skipped. With a cap of 100
  // and an overhead of 16, three chunks carry at most 252, and a total of 253 is refused.
  const bool fits = per_chunk == 0 || count <= kMax / per_chunk;
  if (fits && count * per_chunk < shape.total_size) {
    return DagRefusal::over_cap("total_size_vs_chunks", shape.total_size, count * per_chunk);
  }
  if (shape.in_memory_cap && *shape.in_memory_cap < shape.total_size) {
    return DagRefusal::over_cap("total_size_in_memory", shape.total_size, *shape.in_memory_cap);
  }
  std::set<std::uint64_t> seen;
  std::uint64_t sum = 0;
  for (const auto& [seq, size] : shape.chunks) {
    if (!seen.insert(seq).second) {
      return DagRefusal::manifest_mismatch("chunk seq " + std::to_string(seq) +
                                           " appears twice in the manifest");
    }
    sum = saturating_add(sum, size);
  }
  if (sum != shape.total_size) {
    return DagRefusal::manifest_mismatch("the chunk sizes sum to " + std::to_string(sum) +
                                         " but the manifest says total_size " +
                                         std::to_string(shape.total_size));
  }
  return std::nullopt;
}

federation::ChunkManifest read_manifest_wire(std::span<const std::uint8_t> bytes) {
  federation::ChunkManifest manifest = federation::blob::parse_chunk_manifest(bytes);
  const std::string canonical = federation::blob::manifest_canonical_json(manifest);
  // Sizes are compared first because std::equal reads as many input bytes as the canonical text
  // has. The cast matters where char is signed: byte 0xC3 would otherwise compare as -61 against
  // 195.
  if (canonical.size() != bytes.size() ||
      !std::equal(canonical.begin(), canonical.end(), bytes.begin(),
                  [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; })) {
    throw base::Error(
        "the manifest is not persist's canonical (JCS) encoding — the puller's reading of it "
        "cannot be trusted");
  }
  return manifest;
}

// Reports failures in the result's kind: error is set for Unavailable, digest for WrongDigest and
// bytes for Verified alone, so content that failed the hash is not handed on.
VerifiedFetch fetch_verified(SwarmChunkFetcher& fetcher, const records::Digest32& address) {
  auto got = fetcher.fetch_chunk(address);
  VerifiedFetch out;
  if (auto* error = std::get_if<std::string>(&got)) {
    out.kind = VerifiedFetch::Kind::Unavailable;
    out.error = std::move(*error);
    return out;
  }
  auto& bytes = std::get<std::vector<std::uint8_t>>(got);
  const records::Digest32 digest = crypto::sha256(bytes);
  if (digest != address) {
    out.kind = VerifiedFetch::Kind::WrongDigest;
    out.digest = digest;
    return out;
  }
  out.kind = VerifiedFetch::Kind::Verified;
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace fenra::edge::blob_swarm
