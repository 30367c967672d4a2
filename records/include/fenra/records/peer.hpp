#pragma once

// The directory's bookkeeping about other nodes: the announces it has received from peers and its
// own notes about a peer key. Plain values; the codecs give their JSON forms and the stores keep
// the same facts in their own tables.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

// A peer whose announce this node has received. The first announce of a key records a count of
// 1; each later one raises it by one and moves `last_seen_at`.
struct AnnouncedPeer {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::optional<std::string> claimed_identity_type;
  base::Instant first_seen_at;
  base::Instant last_seen_at;
  std::int64_t announce_count = 0;

  bool operator==(const AnnouncedPeer&) const = default;
};

// The trust class of a peer. A new peer row starts untrusted.
enum class PeerTrust : std::uint8_t { untrusted, trusted, restricted, blocked };

// This node's own notes about a peer key, sealed by its row hash.
struct PeerMetadataRow {
  std::string key_id;
  std::optional<std::string> alias;
  PeerTrust trust = PeerTrust::untrusted;
  std::optional<std::string> notes;
  std::optional<base::json::Value> policy_blob;  // objects ordered by key
  std::optional<std::string> transport_identity;
  std::optional<base::Instant> removed_at;
  base::Instant inserted_at;
  base::Instant updated_at;
  std::string persist_row_hash;

  bool operator==(const PeerMetadataRow&) const = default;
};

}  // namespace fenra::records
