// The doors to one thought's features and classification matches, to the agent trace erasures
// and to the event pager: argument decoding, the choice of store and the wording of store
// failures. The statements are the trace store's (fenra/store/trace.hpp).

#include <memory>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/trace_features.hpp"
#include "fenra/engine/trace/trace_erasure.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/trace/content_class_match.hpp"
#include "persist/lens_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace et = engine::trace;
namespace st = store::trace;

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
  const std::shared_ptr<st::TraceRecords> store = et::trace_records_of(h.parts());
  const std::optional<records::Features> features =
      named("read_features", [&] { return store->read_features(trace_id, thought_id); });
  if (!features) return std::nullopt;
  return codecs::write_features(*features);
}

void set_features(engine::EngineHandle& h, const std::string& trace_id,
                  const std::string& thought_id, const std::string& features_json) {
  const records::Features features = decode("Features", features_json, codecs::read_features_text);
  const std::shared_ptr<st::TraceRecords> store = et::trace_records_of(h.parts());
  named("write_features", [&] { store->write_features(trace_id, thought_id, features); });
}

std::string get_classifications(engine::EngineHandle& h, const std::string& trace_id,
                                const std::string& thought_id) {
  const std::shared_ptr<st::TraceRecords> store = et::trace_records_of(h.parts());
  const st::Classifications lists = named(
      "read_classifications", [&] { return store->read_classifications(trace_id, thought_id); });
  return st::encode_classifications_text(lists);
}

void set_classifications(engine::EngineHandle& h, const std::string& trace_id,
                         const std::string& thought_id, const std::string& classifications_json) {
  const st::Classifications lists =
      decode("classifications", classifications_json, st::decode_classifications_text);
  const std::shared_ptr<st::TraceRecords> store = et::trace_records_of(h.parts());
  named("write_classifications",
        [&] { store->write_classifications(trace_id, thought_id, lists); });
}

std::string delete_traces_for_agent(engine::EngineHandle& h, const std::string& agent_id_hash,
                                    const std::string& signature_key_id,
                                    bool include_federation_key) {
  return et::write_json(et::trace_records_of(h.parts())->delete_traces_for_agent(
      agent_id_hash, signature_key_id, include_federation_key));
}

std::string delete_traces_for_agent_id_hash(engine::EngineHandle& h,
                                            const std::string& agent_id_hash) {
  // Taken before the store is reached: the instant the tombstones and the audit row carry.
  const base::Instant erased_at = base::Instant::now();
  return et::write_json(
      et::trace_records_of(h.parts())->delete_traces_for_agent_id_hash(agent_id_hash, erased_at));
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
  return et::trace_store_of(h.parts())->fetch_trace_events_page(after_event_id, limit,
                                                                agent_id_hash);
}

}  // namespace fenra::py::persist_engine
