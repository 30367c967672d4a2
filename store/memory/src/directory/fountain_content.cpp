// MemoryDirectory: the publisher's view of its held fountain content, the ids of the symbols held
// for one unit, and the two ways of shedding symbols, eviction to a retention tier and the
// revocation hard delete. The manifest is never changed by them, so an emptied unit stays known
// as envelope-only provenance. Symbols are kept by content_id alone; the corpus kind only selects
// the manifest that supplies the thresholds and says whether the content is known at all.
//
// Threads: each operation does its whole work under one hold of the memory backend lock.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/rules/fountain_content.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

namespace rules = federation::rules;

}  // namespace

std::vector<records::FountainHeldMeta> MemoryDirectory::list_held_fountain_content(
    std::string_view publisher_key_id) const {
  std::vector<records::FountainHeldMeta> held =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<records::FountainHeldMeta> out;
        for (const auto& [key, manifest] : state.content_manifest) {
          if (manifest.pqc_key_id != publisher_key_id) continue;
          const auto symbols = state.content_symbols.find(manifest.content_id);
          rules::FountainHeldColumns columns;
          columns.content_id = manifest.content_id;
          columns.corpus_kind = manifest.corpus_kind;
          columns.pqc_key_id = manifest.pqc_key_id;
          columns.original_content_length =
              static_cast<std::int64_t>(manifest.original_content_length);
          columns.n_source = manifest.n_source;
          columns.k_repair = manifest.k_repair;
          columns.min_viable_symbols = manifest.min_viable_symbols;
          columns.symbol_size = manifest.symbol_size;
          columns.held = symbols == state.content_symbols.end()
                             ? 0
                             : static_cast<std::int64_t>(symbols->second.size());
          columns.envelope = manifest.envelope;
          // No admission instant is kept here: admitted_at stays the empty text.
          out.push_back(rules::fountain_held_meta(columns));
        }
        return out;
      });
  // The manifest map is unordered: the two kinds of one content id are put in a fixed order too.
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
    if (a.content_id != b.content_id) return a.content_id > b.content_id;
    return a.corpus_kind < b.corpus_kind;
  });
  return held;
}

std::vector<std::uint32_t> MemoryDirectory::list_held_fountain_symbols(
    std::string_view content_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    std::vector<std::uint32_t> ids;
    const auto held = state.content_symbols.find(content_id);
    if (held == state.content_symbols.end()) return ids;
    ids.reserve(held->second.size());
    for (const auto& [symbol_id, symbol] : held->second) ids.push_back(symbol_id);
    return ids;  // the map keeps them ascending
  });
}

std::uint64_t MemoryDirectory::evict_fountain_content_to_tier(std::string_view content_id,
                                                              std::string_view corpus_kind,
                                                              records::FountainTier tier) const {
  return backend_->with_state([&](MemoryState& state) -> std::uint64_t {
    const auto manifest = state.content_manifest.find(std::pair(content_id, corpus_kind));
    if (manifest == state.content_manifest.end()) return 0;
    const std::uint64_t kept =
        rules::fountain_symbols_kept(tier, manifest->second.n_source, manifest->second.k_repair,
                                     manifest->second.min_viable_symbols);
    const auto held = state.content_symbols.find(content_id);
    if (held == state.content_symbols.end() || held->second.size() <= kept) return 0;
    // Rank by (retention_priority, symbol_id); everything after the first `kept` goes.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> ranked;
    ranked.reserve(held->second.size());
    for (const auto& [symbol_id, symbol] : held->second) {
      ranked.emplace_back(symbol.retention_priority, symbol_id);
    }
    std::sort(ranked.begin(), ranked.end());
    for (std::size_t i = static_cast<std::size_t>(kept); i < ranked.size(); ++i) {
      held->second.erase(ranked[i].second);
    }
    return ranked.size() - kept;
  });
}

std::uint64_t MemoryDirectory::evict_fountain_content_hard_delete(
    std::string_view content_id, std::string_view corpus_kind) const {
  return backend_->with_state([&](MemoryState& state) -> std::uint64_t {
    if (!state.content_manifest.contains(std::pair(content_id, corpus_kind))) return 0;
    const auto held = state.content_symbols.find(content_id);
    if (held == state.content_symbols.end()) return 0;
    // Revocation overrides retention priority: every symbol goes, the manifest stays.
    const std::uint64_t removed = held->second.size();
    state.content_symbols.erase(held);
    return removed;
  });
}

}  // namespace fenra::store::memory
