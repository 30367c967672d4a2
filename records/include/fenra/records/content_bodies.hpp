#pragma once

// The bodies of the content and blob-chunk messages: a content fetch and its two answers (the
// bytes, or why they are not handed out), and a chunk fetch with its two answers. Digests are
// fixed 32-byte arrays and travel as arrays of 32 integers; byte strings travel as integer
// arrays. A content body may instead point at a copy held elsewhere (an external probe).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/response_hint.hpp"

namespace fenra::records {

using Digest32 = std::array<std::uint8_t, 32>;
using ScopeDiscriminator = std::array<std::uint8_t, 16>;

// Why content or a chunk is not handed out. The wire words are "not_held", "withdrawn",
// "revoked", "policy_denied", "disk_pressure".
enum class MissReason : std::uint8_t {
  NotHeld = 0,
  Withdrawn = 1,
  Revoked = 2,
  PolicyDenied = 3,
  DiskPressure = 4,
};
// "NotHeld", "Withdrawn", ...: the text a local waiter is handed when a miss arrives.
constexpr std::string_view miss_reason_display(MissReason reason) noexcept {
  switch (reason) {
    case MissReason::NotHeld:
      return "NotHeld";
    case MissReason::Withdrawn:
      return "Withdrawn";
    case MissReason::Revoked:
      return "Revoked";
    case MissReason::PolicyDenied:
      return "PolicyDenied";
    case MissReason::DiskPressure:
      return "DiskPressure";
  }
  return "NotHeld";
}

struct AttestationRef {
  std::string attestation_id;
  std::string signing_key_id;
  bool operator==(const AttestationRef&) const = default;
};

struct ContentFetch {
  Digest32 sha256{};
  std::optional<HintShape> response_hint;
  bool operator==(const ContentFetch&) const = default;
};

struct ContentBody {
  Digest32 sha256{};
  std::vector<std::uint8_t> bytes;
  std::optional<AttestationRef> attestation_ref;
  bool operator==(const ContentBody&) const = default;
};

// Sent under the ContentBody message type with the member `kind` = "external".
struct ContentBodyExternalProbe {
  std::string external_uri;
  std::string external_sha256_hex;
  bool operator==(const ContentBodyExternalProbe&) const = default;
};

struct ContentMiss {
  Digest32 sha256{};
  MissReason reason = MissReason::NotHeld;
  bool operator==(const ContentMiss&) const = default;
};

struct BlobChunkFetch {
  Digest32 blob_sha256{};
  Digest32 chunk_sha256{};
  std::optional<HintShape> response_hint;
  std::optional<ScopeDiscriminator> scope_discriminator;
  bool operator==(const BlobChunkFetch&) const = default;
};

struct BlobChunkBody {
  Digest32 blob_sha256{};
  Digest32 chunk_sha256{};
  std::vector<std::uint8_t> bytes;
  bool operator==(const BlobChunkBody&) const = default;
};

struct BlobChunkMiss {
  Digest32 blob_sha256{};
  Digest32 chunk_sha256{};
  MissReason reason = MissReason::NotHeld;
  bool operator==(const BlobChunkMiss&) const = default;
};

}  // namespace fenra::records
