// MemoryDirectory: the two registers beside the signed records. The signed wire index says
// which records this node holds, the known wire hashes which exist in the federation; no
// operation here reads both, so a hash merely heard of is never taken for one held. The
// announced peers are discovery bookmarks that no admission, quorum or rooting read consults.
//
// Threads: each operation does its whole work under one hold of the memory backend lock, after
// its argument checks.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/rules/wire_hash_registers.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

namespace rules = federation::rules;

std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The entries of `entries` (content hash first in each) of `kind` whose hash is byte-wise
// greater than the cursor, in no order. An absent cursor is the empty text.
template <typename Map, typename Take>
auto page_by_hash(const Map& entries, std::string_view kind,
                  std::optional<std::string_view> after, Take take) {
  const std::string_view cursor = after.value_or(std::string_view());
  std::vector<decltype(take(*entries.begin()))> out;
  for (const auto& entry : entries) {
    if (entry.first.first == kind && std::string_view(entry.first.second) > cursor) {
      out.push_back(take(entry));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> MemoryDirectory::list_wire_hashes_since(
    std::string_view kind, std::optional<std::string_view> after_content_hash,
    std::uint32_t limit) const {
  std::vector<std::string> hashes = backend_->with_state([&](const MemoryState& state) {
    return page_by_hash(state.signed_wire_index, kind, after_content_hash,
                        [](const auto& entry) { return entry.first.second; });
  });
  std::sort(hashes.begin(), hashes.end());
  if (hashes.size() > limit) hashes.resize(limit);
  return hashes;
}

void MemoryDirectory::insert_known_wire_hash(std::string_view kind, std::string_view content_hash,
                                             std::optional<std::string_view> advertised_by,
                                             const base::Instant& advertised_at) const {
  rules::check_known_wire_hash(content_hash);
  backend_->with_state([&](MemoryState& state) {
    auto [stored, inserted] = state.known_wire_hashes.try_emplace(
        TextPair(std::string(kind), std::string(content_hash)),
        records::KnownWireHash{std::string(kind), std::string(content_hash), advertised_at,
                               owned(advertised_by)});
    // A known hash moves only forward in time, and takes the later advertiser with it (none
    // included); an equal or older advertisement changes nothing.
    if (!inserted && advertised_at > stored->second.last_advertised_at) {
      stored->second.last_advertised_at = advertised_at;
      stored->second.advertised_by = owned(advertised_by);
    }
  });
}

bool MemoryDirectory::known_wire_hash_contains(std::string_view kind,
                                               std::string_view content_hash) const {
  return backend_->with_state([&](const MemoryState& state) {
    return state.known_wire_hashes.contains(std::pair(kind, content_hash));
  });
}

std::vector<records::KnownWireHash> MemoryDirectory::list_known_wire_hashes_since(
    std::string_view kind, std::optional<std::string_view> after_content_hash,
    std::uint32_t limit) const {
  std::vector<records::KnownWireHash> page = backend_->with_state([&](const MemoryState& state) {
    return page_by_hash(state.known_wire_hashes, kind, after_content_hash,
                        [](const auto& entry) { return entry.second; });
  });
  std::sort(page.begin(), page.end(), [](const auto& a, const auto& b) {
    return a.content_hash < b.content_hash;
  });
  if (page.size() > limit) page.resize(limit);
  return page;
}

records::KnownHashEviction MemoryDirectory::evict_known_wire_hashes(const base::Instant& cutoff,
                                                                    std::uint64_t bound) const {
  return backend_->with_state([&](MemoryState& state) {
    // The bound removes nothing: eviction is by age alone, the bound only measured against.
    const std::uint64_t evicted = std::erase_if(state.known_wire_hashes, [&](const auto& entry) {
      return entry.second.last_advertised_at < cutoff;
    });
    return records::KnownHashEviction::after(evicted, state.known_wire_hashes.size(), bound);
  });
}

void MemoryDirectory::record_announced_peer(std::string_view key_id,
                                            std::string_view pubkey_ed25519_base64,
                                            std::optional<std::string_view> pubkey_ml_dsa_65_base64,
                                            std::optional<std::string_view> claimed_identity_type,
                                            const base::Instant& last_seen) const {
  rules::check_announced_peer_arguments(key_id, pubkey_ed25519_base64);
  backend_->with_state([&](MemoryState& state) {
    auto stored = state.announced_peers.find(key_id);
    if (stored == state.announced_peers.end()) {
      state.announced_peers.emplace(
          std::string(key_id),
          records::AnnouncedPeer{std::string(key_id), std::string(pubkey_ed25519_base64),
                                 owned(pubkey_ml_dsa_65_base64), owned(claimed_identity_type),
                                 last_seen, last_seen, 1});
      return;
    }
    records::AnnouncedPeer& peer = stored->second;
    if (peer.pubkey_ed25519_base64 != pubkey_ed25519_base64) {
      rules::refuse_announced_peer_conflict(key_id);
    }
    // A refresh: the latest announce sets last_seen_at whatever its order; the post-quantum key
    // and the claim change only when the announce carries them.
    peer.last_seen_at = last_seen;
    peer.announce_count += 1;
    if (pubkey_ml_dsa_65_base64) peer.pubkey_ml_dsa_65_base64 = std::string(*pubkey_ml_dsa_65_base64);
    if (claimed_identity_type) peer.claimed_identity_type = std::string(*claimed_identity_type);
  });
}

std::vector<records::AnnouncedPeer> MemoryDirectory::list_announced_peers() const {
  std::vector<records::AnnouncedPeer> peers = backend_->with_state([](const MemoryState& state) {
    // A bookmark is hidden, not removed, while its key id has a key record.
    std::vector<records::AnnouncedPeer> out;
    for (const auto& [key_id, peer] : state.announced_peers) {
      if (!state.key_records.contains(key_id)) out.push_back(peer);
    }
    return out;
  });
  std::sort(peers.begin(), peers.end(),
            [](const auto& a, const auto& b) { return a.last_seen_at > b.last_seen_at; });
  return peers;
}

}  // namespace fenra::store::memory
