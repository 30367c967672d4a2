/*
 * Keeps the digested rows grouped by coordinate and pairs those that conflict. merge_page stamps
 * each row with the pass that saw it, end_cycle uses the stamps to drop rows a finished walk no
 * longer met, and find_candidates compares entries within one coordinate. index_rows_ is a
 * separate tally that merge_page raises and end_cycle lowers, so a new way of adding or removing
 * entries must adjust it too.
 */
#include "loops/equivocation/equivocation_index.hpp"

#include <algorithm>

namespace fenra::server::loops::equivocation {

namespace {

IndexEntry entry_of(const PageDigest& digest) {
  return IndexEntry{digest.attestation_id, digest.original_content_hash, digest.content_digest,
                    digest.pass, digest.signed_asserted_at};
}

// Digests decide only when both rows have one; if either lacks it, the original content hashes are
// compared instead.
bool same_claim(const IndexEntry& a, const IndexEntry& b) {
  if (a.content_digest && b.content_digest) return *a.content_digest == *b.content_digest;
  return a.original_content_hash == b.original_content_hash;
}

}  // namespace

std::optional<records::AttestationCursor> EquivocationState::take_window() {
  std::optional<records::AttestationCursor> out = std::move(window_);
  // A moved-from optional still holds a value, so without this reset has_window() would stay true.
  window_.reset();
  return out;
}

void EquivocationState::merge_page(const std::vector<PageDigest>& digests) {
  for (const PageDigest& digest : digests) {
    std::vector<IndexEntry>& entries = index_[digest.coordinate];
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const IndexEntry& e) {
      return e.attestation_id == digest.attestation_id;
    });
    if (found != entries.end()) {
      found->original_content_hash = digest.original_content_hash;
      found->content_digest = digest.content_digest;
      found->last_seen_pass = digest.pass;
      found->signed_asserted_at = digest.signed_asserted_at;
      continue;
    }
    entries.push_back(entry_of(digest));
    ++index_rows_;
  }
}

std::uint64_t EquivocationState::end_cycle(std::uint64_t last_pass) {
  std::uint64_t evicted = 0;
  for (auto it = index_.begin(); it != index_.end();) {
    // With cycle_start_ 4 and last_pass 6, an entry last seen in pass 3 goes, those seen in 4 to 6
    // stay, and the next cycle starts at 7.
    evicted += std::erase_if(
        it->second, [&](const IndexEntry& entry) { return entry.last_seen_pass < cycle_start_; });
    it = it->second.empty() ? index_.erase(it) : std::next(it);
  }
  index_rows_ -= evicted;
  cycle_start_ = last_pass + 1;
  window_.reset();
  return evicted;
}

CandidateSearch EquivocationState::find_candidates() const {
  CandidateSearch out;
  for (const auto& [coordinate, entries] : index_) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (std::size_t j = i + 1; j < entries.size(); ++j) {
        // Counted before any test, so n entries add n(n-1)/2 pairs: four entries give 6.
        ++out.pairs;
        const IndexEntry& a = entries[i];
        const IndexEntry& b = entries[j];
        if (same_claim(a, b)) continue;
        if (!a.signed_asserted_at || !b.signed_asserted_at) {
          ++out.no_signed_instant;
          continue;
        }
        if (*a.signed_asserted_at != *b.signed_asserted_at) continue;
        const bool a_first = a.attestation_id < b.attestation_id;
        out.candidates.push_back(
            CandidatePair{coordinate, a_first ? a.attestation_id : b.attestation_id,
                          a_first ? b.attestation_id : a.attestation_id, *a.signed_asserted_at});
      }
    }
  }
  return out;
}

}  // namespace fenra::server::loops::equivocation
