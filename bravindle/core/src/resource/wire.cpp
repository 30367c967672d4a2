/*
 * Derives the hashes that identify a resource and converts its messages to and from bytes.
 * Advertisements are MessagePack maps, requests and proofs have a fixed byte layout, and hashmap
 * updates put a MessagePack array after a raw hash. Encoders and decoders mirror each other, so a
 * layout change has to be made on both sides. A decoder that meets malformed input returns an
 * error instead of a partly filled value. Parts and proofs are finally wrapped in a link frame.
 */
#include "bravindle/core/resource_wire.hpp"

#include <algorithm>
#include <utility>

#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/token.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle {
namespace {

ResourceError invalid_advertisement() { return ResourceError(ResourceError::Kind::InvalidAdvertisement); }

// 0xA1 is MessagePack's header for a string of one byte, so a key here is a single character.
void put_key(std::vector<std::uint8_t>& out, char key) {
  out.push_back(0xA1);
  out.push_back(static_cast<std::uint8_t>(key));
}

// Fails on a missing value and on one that is too short or too long, leaving into untouched.
// Hashes are not padded or cut to fit.
template <std::size_t N>
bool copy_exact(std::optional<ResourceBytes> bin, std::array<std::uint8_t, N>& into) {
  if (!bin || bin->size() != N) return false;
  std::copy(bin->begin(), bin->end(), into.begin());
  return true;
}

}  // namespace

Hash32 resource_hash_of(ResourceBytes data, const RandomHash& random_hash) {
  return sha256_parts({data, ResourceBytes(random_hash)});
}

// Hashes the data again with the resource hash at the end. Knowing the resource hash is not enough
// to compute this; it takes the data as well.
Hash32 resource_proof_of(ResourceBytes data, const Hash32& resource_hash) {
  return sha256_parts({data, ResourceBytes(resource_hash)});
}

// Gives the same two values as resource_hash_of and resource_proof_of but reads the data once,
// which matters for large segments.
ResourceDigests resource_digests_of(ResourceBytes data, const RandomHash& random_hash) {
  fenra::crypto::Sha256 resource;
  resource.update(data);
  return resource_digests_from(std::move(resource), random_hash);
}

// The hasher passed in must have been fed exactly the data and nothing else. build_segment uses
// this to hash the data before the random hash is settled.
ResourceDigests resource_digests_from(fenra::crypto::Sha256 resource,
                                      const RandomHash& random_hash) {
  // Branches off while the state covers just the data; after the next line it would include the
  // random hash too.
  fenra::crypto::Sha256 proof = resource.clone();
  resource.update(ResourceBytes(random_hash));
  ResourceDigests out;
  out.resource_hash = resource.finish();
  // The proof ends with the resource hash, so that one has to be finished first.
  proof.update(ResourceBytes(out.resource_hash));
  out.proof = proof.finish();
  return out;
}

// Keeps just the leading bytes of the digest. Such short hashes can collide, which is why the
// sender checks for that and draws a new random hash.
MapHash map_hash_of(ResourceBytes part, const RandomHash& random_hash) {
  const Hash32 full = sha256_parts({part, ResourceBytes(random_hash)});
  MapHash out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

// An MTU of 500 leaves 464 bytes per part. At 36 or below the result is 0, so a caller that
// divides by it has to guard against that.
std::uint64_t resource_sdu(std::uint32_t mtu) { return mtu > 36 ? mtu - 36 : 0; }

// Rounds up: exactly kMaxSegmentBytes is one segment and one byte more is two. Subtracting 1 first
// is why 0 needs its own case.
std::uint64_t resource_segment_count(std::uint64_t data_size) {
  if (data_size == 0) return 1;
  return (data_size - 1) / kMaxSegmentBytes + 1;
}

// Encrypted, compressed and with metadata gives 0x01 + 0x02 + 0x20 = 0x23. from_value has to use
// the same bits.
std::uint8_t ResourceFlags::byte() const {
  return static_cast<std::uint8_t>((encrypted ? 0x01 : 0) | (compressed ? 0x02 : 0) |
                                   (split ? 0x04 : 0) | (is_request ? 0x08 : 0) |
                                   (is_response ? 0x10 : 0) | (has_metadata ? 0x20 : 0));
}

// Bits above 0x20 are dropped, so a value with further flags still decodes.
ResourceFlags ResourceFlags::from_value(std::uint64_t value) {
  const auto v = static_cast<std::uint16_t>(value & 0xFFFF);
  ResourceFlags f;
  f.encrypted = (v & 0x01) != 0;
  f.compressed = (v & 0x02) != 0;
  f.split = (v & 0x04) != 0;
  f.is_request = (v & 0x08) != 0;
  f.is_response = (v & 0x10) != 0;
  f.has_metadata = (v & 0x20) != 0;
  return f;
}

std::vector<std::uint8_t> encode_advertisement(const ResourceAdvertisement& a) {
  std::vector<std::uint8_t> out;
  out.reserve(134 + a.hashmap.size());
  // A MessagePack map header with the entry count in its low four bits: 0x80 + 11. It has to
  // change along with the number of keys written below.
  out.push_back(0x8B);
  put_key(out, 't');
  msgpack_write_uint(out, a.transfer_size);
  put_key(out, 'd');
  msgpack_write_uint(out, a.data_size);
  put_key(out, 'n');
  msgpack_write_uint(out, a.num_parts);
  put_key(out, 'h');
  msgpack_write_bin(out, a.resource_hash);
  put_key(out, 'r');
  msgpack_write_bin(out, a.random_hash);
  put_key(out, 'o');
  msgpack_write_bin(out, a.first_segment_hash);
  put_key(out, 'i');
  msgpack_write_uint(out, a.segment_index);
  put_key(out, 'l');
  msgpack_write_uint(out, a.total_segments);
  put_key(out, 'q');
  if (a.request_id) {
    msgpack_write_bin(out, *a.request_id);
  } else {
    // MessagePack nil. The key is written even without a request id, because the decoder insists
    // on all eleven.
    out.push_back(0xC0);
  }
  put_key(out, 'f');
  msgpack_write_uint(out, a.flags.byte());
  put_key(out, 'm');
  msgpack_write_bin(out, a.hashmap);
  return out;
}

// Takes the keys in whatever order they come and skips those it does not know. If a key is
// repeated, the last value stands. The readers share the cursor at, so each value must be consumed
// in full before the next key is read.
Result<ResourceAdvertisement, ResourceError> decode_advertisement(ResourceBytes bytes) {
  // Accepts the short map form with 1 to 15 entries; an empty map and the longer map forms are
  // refused.
  if (bytes.empty() || bytes[0] < 0x81 || bytes[0] > 0x8F) return Err{invalid_advertisement()};
  const unsigned entries = bytes[0] & 0x0F;
  std::size_t at = 1;
  ResourceAdvertisement a;
  // One bit per required key, in the order "tdnhroilqfm".
  unsigned seen = 0;
  const auto read_u32 = [&](std::uint32_t& into) {
    const auto v = msgpack_read_uint(bytes, at);
    // Refuses a value that does not fit in 32 bits rather than cutting it down to a wrong one.
    if (!v || *v > 0xFFFFFFFFu) return false;
    into = static_cast<std::uint32_t>(*v);
    return true;
  };
  const auto read_u64 = [&](std::uint64_t& into) {
    const auto v = msgpack_read_uint(bytes, at);
    if (!v) return false;
    into = *v;
    return true;
  };
  for (unsigned e = 0; e < entries; ++e) {
    const auto key = msgpack_read_str(bytes, at);
    if (!key) return Err{invalid_advertisement()};
    // A key that is not one byte long becomes a zero character, which matches no case and is
    // skipped as unknown.
    const char k = key->size() == 1 ? static_cast<char>((*key)[0]) : '\0';
    bool ok = true;
    switch (k) {
      case 't':
        ok = read_u64(a.transfer_size);
        seen |= 1u << 0;
        break;
      case 'd':
        ok = read_u64(a.data_size);
        seen |= 1u << 1;
        break;
      case 'n':
        ok = read_u32(a.num_parts);
        seen |= 1u << 2;
        break;
      case 'h':
        ok = copy_exact(msgpack_read_bin(bytes, at), a.resource_hash);
        seen |= 1u << 3;
        break;
      case 'r':
        ok = copy_exact(msgpack_read_bin(bytes, at), a.random_hash);
        seen |= 1u << 4;
        break;
      case 'o':
        ok = copy_exact(msgpack_read_bin(bytes, at), a.first_segment_hash);
        seen |= 1u << 5;
        break;
      case 'i':
        ok = read_u32(a.segment_index);
        seen |= 1u << 6;
        break;
      case 'l':
        ok = read_u32(a.total_segments);
        seen |= 1u << 7;
        break;
      case 'q':
        // Nil has to be looked for before reading a byte string. It counts as the key being
        // present, with no request id.
        if (at < bytes.size() && bytes[at] == 0xC0) {
          ++at;
          a.request_id.reset();
        } else {
          const auto bin = msgpack_read_bin(bytes, at);
          ok = bin.has_value();
          if (ok) a.request_id.emplace(bin->begin(), bin->end());
        }
        seen |= 1u << 8;
        break;
      case 'f': {
        std::uint64_t f = 0;
        ok = read_u64(f);
        a.flags = ResourceFlags::from_value(f);
        seen |= 1u << 9;
        break;
      }
      case 'm': {
        const auto bin = msgpack_read_bin(bytes, at);
        ok = bin.has_value();
        if (ok) a.hashmap.assign(bin->begin(), bin->end());
        seen |= 1u << 10;
        break;
      }
      default:
        // Moves the cursor past the unknown value to the next key, with a limit on how deep nested
        // values may go.
        ok = skip_msgpack_value(bytes, at, kMsgpackSkipDepth);
        break;
    }
    if (!ok) return Err{invalid_advertisement()};
  }
  // Eleven bits set make 0x7FF, so a single missing key fails the whole advertisement.
  if (seen != (1u << 11) - 1) return Err{invalid_advertisement()};
  return a;
}

// Writes the marker, the last known map hash if exhausted, the resource hash and then the wanted
// map hashes. The largest header is 1 + 4 + 32 = 37 bytes.
std::vector<std::uint8_t> encode_request(const ResourceRequest& r) {
  std::vector<std::uint8_t> out;
  out.reserve(37 + 4 * r.map_hashes.size());
  if (r.exhausted) {
    out.push_back(kRequestExhausted);
    out.insert(out.end(), r.last_map_hash.begin(), r.last_map_hash.end());
  } else {
    out.push_back(kRequestNotExhausted);
  }
  out.insert(out.end(), r.resource_hash.begin(), r.resource_hash.end());
  for (const MapHash& h : r.map_hashes) out.insert(out.end(), h.begin(), h.end());
  return out;
}

// Reads what encode_request writes. A first byte other than the exhausted marker is taken as not
// exhausted.
Result<ResourceRequest, ResourceError> decode_request(ResourceBytes bytes) {
  if (bytes.empty()) return Err{ResourceError(ResourceError::Kind::InvalidRequest)};
  ResourceRequest r;
  r.exhausted = bytes[0] == kRequestExhausted;
  const std::size_t header = r.exhausted ? 5 : 1;
  // Covers the fixed-size copies below and keeps the subtraction for count from wrapping.
  if (bytes.size() < header + 32) return Err{ResourceError(ResourceError::Kind::InvalidRequest)};
  if (r.exhausted) std::copy_n(bytes.begin() + 1, 4, r.last_map_hash.begin());
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(header), 32, r.resource_hash.begin());
  // A 45-byte request that is not exhausted holds (45 - 1 - 32) / 4 = 3 hashes. Leftover bytes
  // short of a full hash are ignored.
  const std::size_t count = (bytes.size() - header - 32) / 4;
  r.map_hashes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(header + 32 + 4 * i), 4,
                r.map_hashes[i].begin());
  }
  return r;
}

std::vector<std::uint8_t> encode_hashmap_update(const Hash32& resource_hash, std::uint64_t segment,
                                                ResourceBytes map_hashes) {
  std::vector<std::uint8_t> out(resource_hash.begin(), resource_hash.end());
  // Room for the hash, the array header, the longest integer (9 bytes) and the longest byte string
  // header (5 bytes).
  out.reserve(32 + 1 + 9 + 5 + map_hashes.size());
  // MessagePack's header for an array of two: the segment number and the joined map hashes.
  out.push_back(0x92);
  msgpack_write_uint(out, segment);
  msgpack_write_bin(out, map_hashes);
  return out;
}

Result<HashmapUpdate, ResourceError> decode_hashmap_update(ResourceBytes bytes,
                                                           const Hash32& resource_hash) {
  const ResourceError invalid(ResourceError::Kind::InvalidHashmap);
  // The length test comes first because the other two read the first 33 bytes. An update for
  // another resource is refused as invalid.
  if (bytes.size() < 33 || !std::equal(resource_hash.begin(), resource_hash.end(), bytes.begin()) ||
      bytes[32] != 0x92) {
    return Err{invalid};
  }
  std::size_t at = 33;
  const auto segment = msgpack_read_uint(bytes, at);
  if (!segment) return Err{invalid};
  const auto bin = msgpack_read_bin(bytes, at);
  if (!bin) return Err{invalid};
  // Cuts to whole four-byte hashes, so 10 bytes give 8.
  return HashmapUpdate{*segment, bin->first(bin->size() / 4 * 4)};
}

// The resource hash fills the first 32 bytes and the proof the rest. validate_proof builds the
// same payload to compare with, so the order has to stay.
std::array<std::uint8_t, kResourceProofBytes> resource_proof_payload(const Hash32& resource_hash,
                                                                     const Hash32& proof) {
  std::array<std::uint8_t, kResourceProofBytes> out{};
  std::copy(resource_hash.begin(), resource_hash.end(), out.begin());
  std::copy(proof.begin(), proof.end(), out.begin() + 32);
  return out;
}

namespace {

// Puts the flags, a zero byte, the link id and the context in front of the payload, which is
// copied unchanged.
std::vector<std::uint8_t> link_frame(std::uint8_t flags, const LinkId& link_id,
                                     std::uint8_t context, ResourceBytes payload) {
  std::vector<std::uint8_t> out;
  out.reserve(19 + payload.size());
  out.push_back(flags);
  out.push_back(0x00);
  out.insert(out.end(), link_id.bytes.begin(), link_id.bytes.end());
  out.push_back(context);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

// The part is a slice of data that build_segment has already sealed, so it is framed without
// further encryption.
std::vector<std::uint8_t> resource_part_packet(const LinkId& link_id, ResourceBytes part) {
  return link_frame(0x2C, link_id, 0x01, part);
}

// The span's fixed length makes the payload size part of the type, which fits what
// resource_proof_payload returns.
std::vector<std::uint8_t> resource_proof_packet(
    const LinkId& link_id, std::span<const std::uint8_t, kResourceProofBytes> payload) {
  return link_frame(0x2F, link_id, 0x05, payload);
}

}  // namespace bravindle
