// MemoryDirectory: the wholeness witness corpus. The admission gate runs before the backend
// lock; the insert and the cut to the corpus depth are one hold of it. A witness whose (epoch,
// observation instant) the peer already has is dropped: the first one stays.

#include "fenra/federation/rules/wholeness_witnesses.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace rules = federation::rules;

// What gets stored is the row that the admission rule builds, not the raw arguments. Both rules
// run before the corpus is touched.
void MemoryDirectory::put_wholeness_witness(
    const records::WholenessWitness& witness, std::string_view sig_ed25519_b64,
    std::optional<std::string_view> sig_mldsa65_b64, std::string_view pqc_key_id,
    std::string_view ed25519_pubkey_b64, std::optional<std::string_view> mldsa65_pubkey_b64,
    const std::optional<std::vector<std::vector<std::uint8_t>>>& leaves) const {
  records::StoredWitness row =
      rules::check_witness_for_admission(witness, sig_ed25519_b64, sig_mldsa65_b64, pqc_key_id,
                                         ed25519_pubkey_b64, mldsa65_pubkey_b64, leaves);
  rules::check_witness_storable(row);
  backend_->with_state([&](MemoryState& state) {
    // Creates an empty corpus for a peer seen for the first time. The readers below treat an empty
    // corpus like an absent one.
    std::vector<records::StoredWitness>& corpus = state.wholeness_witness_corpus[row.peer_id];
    // Both fields must match for a duplicate: the same epoch observed at another millisecond is a
    // separate witness.
    const bool held = std::any_of(corpus.begin(), corpus.end(), [&](const auto& stored) {
      return stored.epoch_id == row.epoch_id &&
             stored.observed_at_unix_ms == row.observed_at_unix_ms;
    });
    // `row` is moved from here, so the peer lookup and the duplicate test, which read it, have to
    // come first.
    if (!held) corpus.push_back(std::move(row));
    rules::retain_newest_witnesses(corpus);
  });
}

std::vector<records::StoredWitness> MemoryDirectory::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) const {
  std::vector<records::StoredWitness> rows = backend_->with_state([&](const MemoryState& state) {
    const auto corpus = state.wholeness_witness_corpus.find(peer_id);
    if (corpus == state.wholeness_witness_corpus.end()) return std::vector<records::StoredWitness>{};
    return corpus->second;
  });
  // Orders the copy after the lock is released; the stored corpus keeps its own order.
  rules::order_witnesses(rows);
  return rows;
}

std::optional<std::uint64_t> MemoryDirectory::last_witness_epoch_for_peer(
    std::string_view peer_id) const {
  return backend_->with_state([&](const MemoryState& state) -> std::optional<std::uint64_t> {
    const auto corpus = state.wholeness_witness_corpus.find(peer_id);
    if (corpus == state.wholeness_witness_corpus.end() || corpus->second.empty()) {
      return std::nullopt;
    }
    // The highest epoch, not the one stored last: 7, 9, 8 gives 9. Starting at 0 is sound because
    // epochs are unsigned and the corpus is not empty; nullopt above keeps "no witness" distinct
    // from epoch 0.
    std::uint64_t last = 0;
    for (const records::StoredWitness& row : corpus->second) last = std::max(last, row.epoch_id);
    return last;
  });
}

std::vector<std::string> MemoryDirectory::list_witness_peer_ids() const {
  std::vector<std::string> ids = backend_->with_state([&](const MemoryState& state) {
    std::vector<std::string> out;
    for (const auto& [peer, corpus] : state.wholeness_witness_corpus) {
      if (!corpus.empty()) out.push_back(peer);
    }
    return out;
  });
  // Sorted by id so the result does not depend on the map's iteration order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace fenra::store::memory
