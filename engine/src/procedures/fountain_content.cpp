#include "fenra/engine/fountain_content.hpp"

#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/fountain_manifest.hpp"
#include "fenra/store/common/fountain_read.hpp"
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
