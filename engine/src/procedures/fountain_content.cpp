#include "fenra/engine/fountain_content.hpp"

#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/fountain_manifest.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/fountain_tier.hpp"
#include "fenra/store/common/fountain_read.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/fountain_store.hpp"
#include "fenra/store/sqlite/fountain_store.hpp"

namespace fenra::engine {

namespace {

template <typename Read>
auto decoded(std::string_view what, Read&& read) {
  try {
    return std::forward<Read>(read)();
  } catch (const base::json::ParseError& error) {
    throw EngineError(EngineError::Kind::kInvalidArgument,
                      "decode " + std::string(what) + ": " + error.what());
  }
}

std::string read_object_json(const store::FountainRead& read) {
  std::string out = "{\"manifest\":";
  out += codecs::write_fountain_manifest(read.manifest);
  out += ",\"min_viable_symbols\":" + std::to_string(read.manifest.min_viable_symbols);
  out += ",\"n_source\":" + std::to_string(read.manifest.n_source);
  out += ",\"present\":" + std::to_string(read.present);
  out += ",\"state\":";
  base::json::write_string(store::fountain_read_state_word(read.state), out);
  if (read.state != store::FountainReadState::EnvelopeOnly) {
    out += ",\"symbols\":";
    try {
      // The record writer keeps declaration order; the read object sorts every object's keys.
      out += base::json::write_compact_sorted(
          base::json::parse(codecs::write_fountain_symbols(read.symbols)));
    } catch (const base::Error& error) {
      throw base::Error(std::string("encode symbols: ") + error.what());
    }
  }
  out += "}";
  return out;
}

records::FountainTier fountain_tier(std::string_view word) {
  constexpr std::pair<std::string_view, records::FountainTier> kTiers[] = {
      {"full", records::FountainTier::Full},
      {"t2", records::FountainTier::T2},
      {"t3", records::FountainTier::T3},
      {"t4", records::FountainTier::T4},
      {"t5", records::FountainTier::T5}};
  for (const auto& [name, tier] : kTiers) {
    if (word == name) return tier;
  }
  std::string quoted;
  base::json::write_string(word, quoted);
  throw EngineError(EngineError::Kind::kInvalidArgument,
                    "unknown fountain tier " + quoted + " \u2014 one of full|t2|t3|t4|t5");
}

// The directory's eviction, its failure as the store's backend error (the fountain doors'
// conversion), without a second "backend: " where the directory's text already has one.
template <typename F>
std::uint64_t evicted(F&& evict) {
  try {
    return std::forward<F>(evict)();
  } catch (const records::FederationError& error) {
    std::string_view detail = error.detail();
    if (detail.starts_with("backend: ")) detail.remove_prefix(9);
    throw store::StoreError::backend(std::string(detail));
  }
}

}  // namespace

void put_fountain_content(const EngineHandle& engine, std::string_view manifest_json,
                          std::string_view symbols_json) {
  engine.ensure_usable();
  const records::FountainManifestV1 manifest =
      decoded("manifest_json", [&] { return codecs::read_fountain_manifest(manifest_json); });
  const std::vector<records::FountainSymbolV1> symbols =
      decoded("symbols_json", [&] { return codecs::read_fountain_symbols(symbols_json); });
  const EngineParts& parts = engine.parts();
  engine.run([&] {
    if (parts.postgres) {
      store::postgres::put_fountain_content(*parts.postgres, manifest, symbols);
    } else {
      store::sqlite::put_fountain_content(*parts.sqlite, manifest, symbols);
    }
  });
}

std::optional<std::string> get_fountain_content(const EngineHandle& engine,
                                                std::string_view content_id,
                                                std::string_view corpus_kind) {
  engine.ensure_usable();
  const EngineParts& parts = engine.parts();
  const std::optional<store::FountainRead> read = engine.run([&] {
    return parts.postgres
               ? store::postgres::get_fountain_content(*parts.postgres, content_id, corpus_kind)
               : store::sqlite::get_fountain_content(*parts.sqlite, content_id, corpus_kind);
  });
  if (!read) return std::nullopt;
  return read_object_json(*read);
}

}  // namespace fenra::engine

namespace fenra::engine {

std::uint64_t evict_fountain_content_to_tier(const EngineHandle& engine,
                                             std::string_view content_id,
                                             std::string_view corpus_kind, std::string_view tier) {
  engine.ensure_usable();
  const records::FountainTier code = fountain_tier(tier);
  const federation::FederationDirectory& directory = *engine.parts().services.directory;
  return engine.run([&] {
    return evicted(
        [&] { return directory.evict_fountain_content_to_tier(content_id, corpus_kind, code); });
  });
}

std::uint64_t evict_fountain_content_hard_delete(const EngineHandle& engine,
                                                 std::string_view content_id,
                                                 std::string_view corpus_kind) {
  engine.ensure_usable();
  const federation::FederationDirectory& directory = *engine.parts().services.directory;
  return engine.run([&] {
    return evicted(
        [&] { return directory.evict_fountain_content_hard_delete(content_id, corpus_kind); });
  });
}

}  // namespace fenra::engine
