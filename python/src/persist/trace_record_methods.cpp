// The doors to one thought's features and classification matches, to the agent trace erasures
// and to the event pager: argument decoding, the choice of store and the wording of store
// failures. The statements are the engine's (fenra/engine/trace/thought_annotations.hpp,
// trace_erasure.hpp) and the stores' (the page reads).

#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/trace_features.hpp"
#include "fenra/engine/trace/content_class_match.hpp"
#include "fenra/engine/trace/thought_annotations.hpp"
#include "fenra/engine/trace/trace_erasure.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/trace_detail.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"
#include "persist/lens_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace et = engine::trace;

// A caller's JSON that does not decode is a value error "<what> JSON decode: <reader's text>";
// nothing has been written.
template <typename Read>
auto decode(std::string_view what, const std::string& text, Read read) {
  try {
    return read(text);
  } catch (const base::json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(what) + " JSON decode: " + error.what());
  }
}

// Runs one store operation; its failure becomes the runtime error "<operation>: <store error>".
template <typename Op>
auto named(std::string_view operation, Op&& op) {
  try {
    return op();
  } catch (const store::StoreError& error) {
    throw base::Error(std::string(operation) + ": " + error.what());
  }
}

}  // namespace

std::optional<std::string> get_features(engine::EngineHandle& h, const std::string& trace_id,
                                        const std::string& thought_id) {
  const engine::EngineParts& parts = h.parts();
  const std::optional<records::Features> features = named("read_features", [&] {
    return store::postgres::backend_of(parts.backend) ? et::read_features_postgres(store::postgres::backend_of(parts.backend)->pool(), trace_id, thought_id)
                          : et::read_features_sqlite(*store::sqlite::backend_of(parts.backend), trace_id, thought_id);
  });
  if (!features) return std::nullopt;
  return codecs::write_features(*features);
}

void set_features(engine::EngineHandle& h, const std::string& trace_id,
                  const std::string& thought_id, const std::string& features_json) {
  const records::Features features = decode("Features", features_json, codecs::read_features_text);
  const engine::EngineParts& parts = h.parts();
  named("write_features", [&] {
    store::postgres::backend_of(parts.backend)
        ? et::write_features_postgres(store::postgres::backend_of(parts.backend)->pool(), trace_id, thought_id, features)
        : et::write_features_sqlite(*store::sqlite::backend_of(parts.backend), trace_id, thought_id, features);
  });
}

std::string get_classifications(engine::EngineHandle& h, const std::string& trace_id,
                                const std::string& thought_id) {
  const engine::EngineParts& parts = h.parts();
  const et::Classifications lists = named("read_classifications", [&] {
    return store::postgres::backend_of(parts.backend)
               ? et::read_classifications_postgres(store::postgres::backend_of(parts.backend)->pool(), trace_id, thought_id)
               : et::read_classifications_sqlite(*store::sqlite::backend_of(parts.backend), trace_id, thought_id);
  });
  return et::encode_classifications_text(lists);
}

void set_classifications(engine::EngineHandle& h, const std::string& trace_id,
                         const std::string& thought_id, const std::string& classifications_json) {
  const et::Classifications lists =
      decode("classifications", classifications_json, et::decode_classifications_text);
  const engine::EngineParts& parts = h.parts();
  named("write_classifications", [&] {
    store::postgres::backend_of(parts.backend)
        ? et::write_classifications_postgres(store::postgres::backend_of(parts.backend)->pool(), trace_id, thought_id, lists)
        : et::write_classifications_sqlite(*store::sqlite::backend_of(parts.backend), trace_id, thought_id, lists);
  });
}

std::string delete_traces_for_agent(engine::EngineHandle& h, const std::string& agent_id_hash,
                                    const std::string& signature_key_id,
                                    bool include_federation_key) {
  const engine::EngineParts& parts = h.parts();
  return et::write_json(
      store::postgres::backend_of(parts.backend)
          ? et::delete_traces_for_agent_postgres(store::postgres::backend_of(parts.backend)->pool(), agent_id_hash,
                                                 signature_key_id, include_federation_key)
          : et::delete_traces_for_agent_sqlite(*store::sqlite::backend_of(parts.backend), agent_id_hash, signature_key_id,
                                               include_federation_key));
}

std::string delete_traces_for_agent_id_hash(engine::EngineHandle& h,
                                            const std::string& agent_id_hash) {
  // Taken before the store is reached: the instant the tombstones and the audit row carry.
  const base::Instant erased_at = base::Instant::now();
  const engine::EngineParts& parts = h.parts();
  return et::write_json(store::postgres::backend_of(parts.backend) ? et::delete_traces_for_agent_id_hash_postgres(
                                             store::postgres::backend_of(parts.backend)->pool(), agent_id_hash, erased_at)
                                       : et::delete_traces_for_agent_id_hash_sqlite(
                                             *store::sqlite::backend_of(parts.backend), agent_id_hash, erased_at));
}

std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
    engine::EngineHandle& h, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash) {
  // PostgreSQL refuses a negative LIMIT where SQLite reads it as no limit at all: refused here,
  // so a page is bounded on either store.
  if (limit < 0) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              "limit must not be negative, got " + std::to_string(limit));
  }
  const engine::EngineParts& parts = h.parts();
  return store::postgres::backend_of(parts.backend) ? store::postgres::fetch_trace_events_page(store::postgres::backend_of(parts.backend)->pool(),
                                                                   after_event_id, limit,
                                                                   agent_id_hash)
                        : store::sqlite::fetch_trace_events_page(*store::sqlite::backend_of(parts.backend), after_event_id,
                                                                 limit, agent_id_hash);
}

}  // namespace fenra::py::persist_engine
