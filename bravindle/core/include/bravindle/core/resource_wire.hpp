#pragma once

// What both ends of a resource transfer compute and encode identically.
//
//   resource hash  SHA-256(D | r)           proof     SHA-256(D | resource hash)
//   map hash       SHA-256(part | r)[0..4]  SDU       link MTU - 36
//   advertisement  fixmap of 11: t d n h r o i l q f m (one-letter str keys, shortest uints)
//   request        flag (0x00 | 0xFF) | [last map hash (4), flag 0xFF only] | resource hash |
//                  requested map hashes (4 each)
//   hashmap update resource hash | 0x92 | segment (uint) | map hashes (bin)
//   proof          resource hash | proof (64 bytes, in the clear)
//   part packet    0x2C 00 | link id | 0x01 | part bytes
//   proof packet   0x2F 00 | link id | 0x05 | proof payload (83 bytes)
//
// D is one data segment (with the metadata prefix, 3-byte BE length | metadata, on the first
// segment of a payload that has metadata) and r the sender's 4-byte random hash. Pure functions;
// any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bravindle/core/error.hpp"
#include "bravindle/core/result.hpp"
#include "bravindle/core/types.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle {

using ResourceBytes = std::span<const std::uint8_t>;
using MapHash = std::array<std::uint8_t, 4>;
using RandomHash = std::array<std::uint8_t, 4>;

// Map hashes per hashmap segment (296 bytes).
inline constexpr std::size_t kHashmapSegmentLength = 74;
// How many map hashes back a new one must differ from, and how far one request's part search
// reaches.
inline constexpr std::size_t kCollisionGuardSize = 224;
// The data one resource carries at most; larger payloads travel as several segments.
inline constexpr std::uint64_t kMaxSegmentBytes = 1'048'575;
inline constexpr std::size_t kResourceProofBytes = 64;
inline constexpr std::size_t kResourceProofPacketBytes = 83;

inline constexpr std::uint8_t kRequestNotExhausted = 0x00;
inline constexpr std::uint8_t kRequestExhausted = 0xFF;

Hash32 resource_hash_of(ResourceBytes data, const RandomHash& random_hash);
Hash32 resource_proof_of(ResourceBytes data, const Hash32& resource_hash);
MapHash map_hash_of(ResourceBytes part, const RandomHash& random_hash);
// Both of the above for one segment: the two digests share D, which is hashed once.
struct ResourceDigests {
  Hash32 resource_hash;
  Hash32 proof;
};
ResourceDigests resource_digests_of(ResourceBytes data, const RandomHash& random_hash);
// The same, from a digest already fed with D alone (consumed): D may be hashed before the
// random hash is known.
ResourceDigests resource_digests_from(fenra::crypto::Sha256 data_digest,
                                      const RandomHash& random_hash);
// The part size of a link: MTU - 36, 0 when the MTU is below that.
std::uint64_t resource_sdu(std::uint32_t mtu);
// ceil(d / 1 048 575), at least 1.
std::uint64_t resource_segment_count(std::uint64_t data_size);

struct ResourceFlags {
  bool encrypted = true;
  bool compressed = false;
  bool split = false;
  bool is_request = false;
  bool is_response = false;
  bool has_metadata = false;

  // Bits 0 to 5 in field order.
  std::uint8_t byte() const;
  // Reads bits 0 to 5 of the low 16 bits; the rest is ignored.
  static ResourceFlags from_value(std::uint64_t value);
  bool operator==(const ResourceFlags&) const = default;
};

struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;  // t
  std::uint64_t data_size = 0;      // d
  std::uint32_t num_parts = 0;      // n
  Hash32 resource_hash{};           // h
  RandomHash random_hash{};         // r
  Hash32 first_segment_hash{};      // o
  std::uint32_t segment_index = 1;  // i, from 1
  std::uint32_t total_segments = 1; // l
  std::optional<std::vector<std::uint8_t>> request_id;  // q; absent is nil
  ResourceFlags flags;                                  // f
  std::vector<std::uint8_t> hashmap;  // m: the first hashmap segment, 4 bytes per part

  bool operator==(const ResourceAdvertisement&) const = default;
};

std::vector<std::uint8_t> encode_advertisement(const ResourceAdvertisement& advertisement);
// Accepts exactly the documented form (any order, later keys replace earlier ones, unknown
// keys skipped); anything else is InvalidAdvertisement.
Result<ResourceAdvertisement, ResourceError> decode_advertisement(ResourceBytes bytes);

// A part request as the sender reads it. The header is 5 bytes when the first byte is 0xFF,
// else 1; trailing bytes that do not make a whole map hash are ignored.
struct ResourceRequest {
  bool exhausted = false;
  MapHash last_map_hash{};  // meaningful when exhausted
  Hash32 resource_hash{};
  std::vector<MapHash> map_hashes;
};
std::vector<std::uint8_t> encode_request(const ResourceRequest& request);
// Empty or shorter than header + 32: InvalidRequest.
Result<ResourceRequest, ResourceError> decode_request(ResourceBytes bytes);

// A hashmap update as the receiver reads it; `map_hashes` is a slice of the input holding
// floor(len / 4) whole map hashes.
struct HashmapUpdate {
  std::uint64_t segment = 0;
  ResourceBytes map_hashes;
};
std::vector<std::uint8_t> encode_hashmap_update(const Hash32& resource_hash, std::uint64_t segment,
                                                ResourceBytes map_hashes);
// A payload that does not begin with `resource_hash`, 0x92, an unsigned integer and a bin
// wholly inside it is InvalidHashmap. Bytes after the bin are ignored.
Result<HashmapUpdate, ResourceError> decode_hashmap_update(ResourceBytes bytes,
                                                           const Hash32& resource_hash);
// The update views the bytes it was read from: a temporary buffer would be gone before the
// update is read, so one cannot be passed.
Result<HashmapUpdate, ResourceError> decode_hashmap_update(std::vector<std::uint8_t>&& bytes,
                                                           const Hash32& resource_hash) = delete;

std::array<std::uint8_t, kResourceProofBytes> resource_proof_payload(const Hash32& resource_hash,
                                                                     const Hash32& proof);
// The raw part packet (19 + part bytes); the caller checks that the link is active.
std::vector<std::uint8_t> resource_part_packet(const LinkId& link_id, ResourceBytes part);
// The unsealed proof packet: the one the receiver sends and the one the sender's cache query
// hashes.
std::vector<std::uint8_t> resource_proof_packet(
    const LinkId& link_id, std::span<const std::uint8_t, kResourceProofBytes> payload);

}  // namespace bravindle
