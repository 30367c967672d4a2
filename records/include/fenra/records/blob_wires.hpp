#pragma once

// The records that arrive inside the host's blob-upload payloads: a whole blob with its holder
// claim, or a plaintext chunk DAG given as a manifest and one body per chunk. They are read
// only, never written by this node except by tests and round trips; no text member is checked
// for format here (hexadecimal, base64, UUID and key-id texts are carried as given). The
// consumers convert the addresses and decode the bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// Bytes held outside the store and only referenced. The uri is kept exactly as received.
struct ExternalRef {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> media_type;
  bool operator==(const ExternalRef&) const = default;
};

// One entry of an upload manifest: the chunk's SHA-256 (hex text) and its length.
struct UploadChunkRef {
  std::string sha;
  std::uint32_t size = 0;
  bool operator==(const UploadChunkRef&) const = default;
};

// Where one uploaded chunk's bytes are: inline (standard base64 text, decoded by the consumer)
// or behind an external reference.
struct InlineChunkBody {
  std::string value;
  bool operator==(const InlineChunkBody&) const = default;
};
struct ExternalChunkBody {
  ExternalRef value;
  bool operator==(const ExternalChunkBody&) const = default;
};
using UploadChunkBody = std::variant<InlineChunkBody, ExternalChunkBody>;

// One element of the payload's `chunks`, paired with the manifest entry at its position.
struct ChunkBodyWire {
  std::string sha;
  UploadChunkBody body;
  bool operator==(const ChunkBodyWire&) const = default;
};

// The manifest of a blob uploaded as chunks (version 1 in upload payloads; other versions are
// read unchanged and left to the consumer).
struct ChunkManifestWire {
  std::uint32_t v = 0;
  std::uint64_t total_size = 0;
  std::vector<UploadChunkRef> chunks;
  bool operator==(const ChunkManifestWire&) const = default;
};

// The chunk upload payload: the manifest and one body per manifest entry, in order.
struct PutBlobChunksJsonWire {
  ChunkManifestWire manifest;
  std::vector<ChunkBodyWire> chunks;
  bool operator==(const PutBlobChunksJsonWire&) const = default;
};

// The signed holder claim that accompanies a blob written whole.
struct PutBlobAttestationWire {
  std::string attesting_key_id;
  std::string attestation_id;
  std::uint64_t size = 0;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  base::Instant scrub_timestamp;
  std::optional<base::Instant> asserted_at;
  bool operator==(const PutBlobAttestationWire&) const = default;
};

}  // namespace fenra::records
