/*
 * Serves the engine's calls on fountain content and aggregations: storing, reading, listing,
 * evicting, consent decay and the descent of aggregated sources. Each call checks that the engine
 * is usable, decodes the text arguments that need it, and only then does its store work inside
 * engine.run, so malformed input fails before anything is stored or evicted. Content writes and
 * record reads go to the backend; evictions and the held listing go through the directory, whose
 * errors are rewritten as store errors. Records come back as JSON text, evictions as counts.
 */
#include "fenra/engine/fountain_content.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/aggregation_tier.hpp"
#include "fenra/codecs/fountain_held_meta.hpp"
#include "fenra/codecs/fountain_manifest.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/records/aggregation_inputs.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/fountain_tier.hpp"
#include "fenra/store/common/fountain_read.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/fountain_decay.hpp"
#include "fenra/store/common/aggregation_descent.hpp"

namespace fenra::engine {

namespace {

// Runs a reader and turns its ParseError into an invalid-argument error that names the parameter,
// such as "decode agg_json: ...". Other exceptions pass through.
template <typename Read>
auto decoded(std::string_view what, Read&& read) {
  try {
    return std::forward<Read>(read)();
  } catch (const base::json::ParseError& error) {
    throw EngineError(EngineError::Kind::kInvalidArgument,
                      "decode " + std::string(what) + ": " + error.what());
  }
}

// The members are written by hand in sorted name order, so a new one has to be inserted at its
// place. For an envelope-only read, symbols is left out altogether instead of being written as an
// empty array.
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

// Matches the exact lower-case word, so "T2" is refused, and so is "t1", which the table does not
// have. The rejected word is written as a JSON string, which escapes quotes and control characters
// in the message.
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

// A directory call, its failure as the store's backend error (the fountain doors' conversion),
// without a second "backend: " where the directory's text already has one.
template <typename F>
decltype(auto) through_directory(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (const records::FederationError& error) {
    std::string_view detail = error.detail();
    // Nine is the length of "backend: " with its trailing space, so "backend: disk full" is passed
    // on as "disk full". The view points into the caught error and is copied before the handler
    // ends.
    if (detail.starts_with("backend: ")) detail.remove_prefix(9);
    throw store::StoreError::backend(std::string(detail));
  }
}

// The writer's own failure, named for the door that wrote.
template <typename F>
std::string encoded(std::string_view what, F&& write) {
  try {
    return std::forward<F>(write)();
  } catch (const base::Error& error) {
    throw base::Error("encode " + std::string(what) + ": " + error.what());
  }
}

}  // namespace

// Both texts are decoded before the store runs, so bad symbols never leave a manifest stored
// alone. If both are malformed, the manifest's error is the one reported.
void put_fountain_content(const EngineHandle& engine, std::string_view manifest_json,
                          std::string_view symbols_json) {
  engine.ensure_usable();
  const records::FountainManifestV1 manifest =
      decoded("manifest_json", [&] { return codecs::read_fountain_manifest(manifest_json); });
  const std::vector<records::FountainSymbolV1> symbols =
      decoded("symbols_json", [&] { return codecs::read_fountain_symbols(symbols_json); });
  const EngineParts& parts = engine.parts();
  engine.run([&] {
    parts.backend->put_fountain_content(manifest, symbols);
  });
}

std::optional<std::string> get_fountain_content(const EngineHandle& engine,
                                                std::string_view content_id,
                                                std::string_view corpus_kind) {
  engine.ensure_usable();
  const EngineParts& parts = engine.parts();
  const std::optional<store::FountainRead> read = engine.run([&] {
    return parts.backend->get_fountain_content(content_id, corpus_kind);
  });
  // No value means the store has nothing under this id and kind. It is kept apart from content
  // whose symbols are gone, which still returns an object with its manifest and state.
  if (!read) return std::nullopt;
  return read_object_json(*read);
}

}  // namespace fenra::engine

namespace fenra::engine {

// Returns the number of symbols evicted, which the decay sweep adds up. An unknown tier word
// throws before the directory is called.
std::uint64_t evict_fountain_content_to_tier(const EngineHandle& engine,
                                             std::string_view content_id,
                                             std::string_view corpus_kind, std::string_view tier) {
  engine.ensure_usable();
  const records::FountainTier code = fountain_tier(tier);
  const federation::FederationDirectory& directory = *engine.parts().services.directory;
  return engine.run([&] {
    return through_directory(
        [&] { return directory.evict_fountain_content_to_tier(content_id, corpus_kind, code); });
  });
}

std::uint64_t evict_fountain_content_hard_delete(const EngineHandle& engine,
                                                 std::string_view content_id,
                                                 std::string_view corpus_kind) {
  engine.ensure_usable();
  const federation::FederationDirectory& directory = *engine.parts().services.directory;
  return engine.run([&] {
    return through_directory(
        [&] { return directory.evict_fountain_content_hard_delete(content_id, corpus_kind); });
  });
}

std::string list_held_fountain_content(const EngineHandle& engine,
                                       std::string_view publisher_key_id) {
  engine.ensure_usable();
  const federation::FederationDirectory& directory = *engine.parts().services.directory;
  const std::vector<records::FountainHeldMeta> held = engine.run([&] {
    return through_directory([&] { return directory.list_held_fountain_content(publisher_key_id); });
  });
  return encoded("held fountain content", [&] {
    // Starting from the bracket makes an empty holding come out as "[]". The comma goes before
    // every element but the first, so none trails at the end.
    std::string out = "[";
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i > 0) out += ',';
      codecs::write_fountain_held_meta(held[i], out);
    }
    out += ']';
    return out;
  });
}

// All three texts must decode before the single backend call, so a malformed agg_json stores
// neither manifest nor symbols. The time is in Unix milliseconds and is passed on unchanged.
void put_aggregated_tier(const EngineHandle& engine, std::string_view manifest_json,
                         std::string_view symbols_json, std::string_view agg_json,
                         std::int64_t aggregated_at_unix_ms) {
  engine.ensure_usable();
  const records::FountainManifestV1 manifest =
      decoded("manifest_json", [&] { return codecs::read_fountain_manifest(manifest_json); });
  const std::vector<records::FountainSymbolV1> symbols =
      decoded("symbols_json", [&] { return codecs::read_fountain_symbols(symbols_json); });
  const records::AggregationMetaV1 meta =
      decoded("agg_json", [&] { return codecs::read_aggregation_meta(agg_json); });
  const EngineParts& parts = engine.parts();
  engine.run([&] {
    parts.backend->put_aggregated_tier(manifest, symbols, meta, aggregated_at_unix_ms);
  });
}

std::optional<std::string> get_aggregation(const EngineHandle& engine,
                                           std::string_view aggregate_content_id) {
  engine.ensure_usable();
  const EngineParts& parts = engine.parts();
  const std::optional<records::AggregationRecordV1> record = engine.run([&] {
    return parts.backend->get_aggregation(aggregate_content_id);
  });
  // An unknown aggregate id yields no value, not an error; only a failure to write the record as
  // JSON throws from here on.
  if (!record) return std::nullopt;
  return encoded("aggregation record", [&] { return codecs::write_aggregation_record(*record); });
}

std::string list_aggregations_at_level(const EngineHandle& engine, std::int64_t level,
                                       std::int64_t limit) {
  engine.ensure_usable();
  const EngineParts& parts = engine.parts();
  const std::vector<records::AggregationRecordV1> records = engine.run([&] {
    return parts.backend->list_aggregations_at_level(level, limit);
  });
  return encoded("aggregation records",
                 [&] { return codecs::write_aggregation_records(records); });
}

// Makes one pass over the decay candidates: the envelope gives a period, the admission time gives
// an age, and the two together give the tier to evict to. The caller supplies now, so every
// candidate is measured against the same instant. A failed eviction ends the pass, so later
// candidates are not reached and no report is returned.
store::ConsentDecayReport sweep_consent_decay_once(const EngineHandle& engine,
                                                   base::Instant now) {
  engine.ensure_usable();
  const EngineParts& parts = engine.parts();
  const federation::FederationDirectory& directory = *parts.services.directory;
  return engine.run([&] {
    const std::vector<store::FountainDecayCandidate> candidates =
        parts.backend->list_fountain_decay_candidates();
    store::ConsentDecayReport report;
    for (const store::FountainDecayCandidate& candidate : candidates) {
      ++report.content_scanned;
      const std::optional<std::int64_t> period =
          store::consent_decay_period_secs(candidate.envelope);
      // Content whose envelope yields no period does not decay. It counts as scanned only, so
      // content_scanned is never below content_with_decay_class.
      if (!period) continue;
      ++report.content_with_decay_class;
      // Whole seconds, truncated toward zero; a future admission is below the first breakpoint.
      const auto age = static_cast<std::int64_t>(
          (now.unix_nanos() - candidate.admitted_at.unix_nanos()) / 1'000'000'000);
      // Content admitted 90.7 seconds before now has age 90 here. No tier means that no breakpoint
      // has been reached yet, so the content stays as it is.
      const std::optional<records::FountainTier> tier = store::consent_decay_tier(age, *period);
      if (!tier) continue;
      const std::uint64_t evicted = through_directory([&] {
        return directory.evict_fountain_content_to_tier(candidate.content_id,
                                                        candidate.corpus_kind, *tier);
      });
      report.symbols_evicted += evicted;
      // A tier that is due does not mean symbols were removed. When the eviction returns 0, for
      // instance, the content is not counted as decayed in this pass.
      if (evicted > 0) ++report.content_decayed;
    }
    return report;
  });
}

}  // namespace fenra::engine

namespace fenra::engine {

namespace {

// One source as the caller names it; the content id and the corpus kind are needed together to
// evict it.
struct SourcePair {
  std::string content_id;
  std::string corpus_kind;
};

// [[content_id, corpus_kind], ...] with nothing but white space around the array.
std::vector<SourcePair> read_source_pairs(std::string_view text) {
  base::json::Reader reader(text);
  std::vector<SourcePair> pairs;
  reader.begin_array();
  while (reader.next_element()) {
    constexpr std::string_view kPair = "a tuple of size 2";
    reader.begin_array(kPair);
    SourcePair pair;
    // Maps position to field, so the first string is the content id and the second the corpus
    // kind. Swapping the entries would swap the meaning of the input.
    std::string* slots[] = {&pair.content_id, &pair.corpus_kind};
    for (std::size_t i = 0; i < 2; ++i) {
      // At this point i equals the number of strings already read, so the input [["a"]] fails at i
      // = 1 with "invalid length 1, expected a tuple of size 2".
      if (!reader.next_element()) {
        throw reader.error("invalid length " + std::to_string(i) + ", expected " +
                           std::string(kPair));
      }
      *slots[i] = reader.read_string();
    }
    reader.end_array();
    pairs.push_back(std::move(pair));
  }
  reader.finish();
  return pairs;
}

std::string quoted_word(std::string_view word) {
  std::string quoted;
  base::json::write_string(word, quoted);
  return quoted;
}

// "unknown" is a valid answer with its own enum value. Any other word, including an empty one or
// different case, is an invalid argument.
store::SourceConsent descent_consent(std::string_view word) {
  if (word == "active") return store::SourceConsent::Active;
  if (word == "withdrawn") return store::SourceConsent::Withdrawn;
  if (word == "unknown") return store::SourceConsent::Unknown;
  throw EngineError(EngineError::Kind::kInvalidArgument,
                    "unknown consent " + quoted_word(word) +
                        " \u2014 one of active|withdrawn|unknown");
}

// A missing word means no explicit target, which the error text calls the floor. An empty string
// is not missing and is refused.
std::optional<records::FountainTier> descent_target(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  try {
    return fountain_tier(*word);
  } catch (const EngineError&) {
    // Replaces fountain_tier's message because null is allowed here as well, and the text has to
    // list it among the choices.
    throw EngineError(EngineError::Kind::kInvalidArgument,
                      "unknown target_tier " + quoted_word(*word) +
                          " \u2014 one of full|t2|t3|t4|t5 or null (floor)");
  }
}

}  // namespace

// Decodes the sources, the consent word and the target tier in that order, then leaves the
// decision about what to evict to store::descend. This function supplies the operations and
// returns the count that descend reports.
std::uint64_t descend_aggregated_sources(const EngineHandle& engine,
                                         std::string_view aggregate_content_id,
                                         std::string_view sources_json, std::string_view consent,
                                         bool under_capacity_pressure,
                                         std::optional<std::string_view> target_tier) {
  engine.ensure_usable();
  const std::vector<SourcePair> pairs =
      decoded("sources_json", [&] { return read_source_pairs(sources_json); });
  const store::SourceConsent decided = descent_consent(consent);
  const std::optional<records::FountainTier> tier = descent_target(target_tier);
  std::vector<store::DescentSource> sources;
  sources.reserve(pairs.size());
  for (const SourcePair& pair : pairs) sources.push_back({pair.content_id, pair.corpus_kind});

  const EngineParts& parts = engine.parts();
  const federation::FederationDirectory& directory = *parts.services.directory;
  // The callbacks capture locals by reference, so ops must not be kept beyond this call. Both
  // evicting callbacks convert directory failures themselves, so descend meets them as store
  // errors.
  store::DescentOps ops;
  ops.read_record = [&](std::string_view id) { return parts.backend->get_aggregation(id); };
  ops.evict_to_tier = [&](const std::string& id, const std::string& kind,
                          records::FountainTier to) {
    return through_directory(
        [&] { return directory.evict_fountain_content_to_tier(id, kind, to); });
  };
  ops.hard_delete = [&](const std::string& id, const std::string& kind) {
    return through_directory(
        [&] { return directory.evict_fountain_content_hard_delete(id, kind); });
  };
  return engine.run([&] {
    return store::descend(ops, aggregate_content_id, sources, decided, under_capacity_pressure,
                          tier);
  });
}

// Hard-deletes an aggregate only if its stored record has the level the caller names. An unknown
// id or a different level returns 0 without an error: a record at level 2 is left alone when level
// 1 is asked for.
std::uint64_t evict_aggregated_tier(const EngineHandle& engine,
                                    std::string_view aggregate_content_id, std::uint32_t level) {
  engine.ensure_usable();
  const EngineParts& parts = engine.parts();
  const federation::FederationDirectory& directory = *parts.services.directory;
  // The return type is spelled out because "return 0" alone would deduce int and conflict with the
  // 64-bit count returned below.
  return engine.run([&]() -> std::uint64_t {
    const std::optional<records::AggregationRecordV1> record =
        parts.backend->get_aggregation(aggregate_content_id);
    if (!record || record->aggregation_level != level) return 0;
    // An aggregate is stored under its source's corpus kind with a prefix, so one built from
    // "notes" is deleted as "aggregate:notes". The record must therefore be read before the
    // delete.
    const std::string corpus_kind = "aggregate:" + record->source_corpus_kind;
    return through_directory([&] {
      return directory.evict_fountain_content_hard_delete(aggregate_content_id, corpus_kind);
    });
  });
}

}  // namespace fenra::engine
