/*
 * Forwards each fountain content call to the engine function of the same name and translates store
 * errors on the way out. Each door wraps its engine call in a lambda and runs it through
 * fountain_call, the single place where a store::StoreError is caught. Arguments pass through as
 * given, except that descend_aggregated_sources turns its optional tier into a view and
 * sweep_consent_decay_once supplies the current time. No state is kept between calls.
 */
#include "persist/fountain_methods.hpp"

#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/engine/fountain_content.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::py::persist_engine {

namespace {

// `decltype(auto)` returns exactly what the callable returns, so one wrapper serves the void doors
// as well as those returning numbers, strings and optionals. A new door should go through it too,
// or its store errors would leave untranslated.
template <typename F>
decltype(auto) fountain_call(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const store::StoreError& error) {
    // Only StoreError and types derived from it are replaced; any other exception passes through
    // unchanged.
    throw fountain_error_to_py(error);
  }
}

}  // namespace

void put_fountain_content(engine::EngineHandle& h, const std::string& manifest_json,
                          const std::string& symbols_json) {
  // Capturing by reference is enough, because the lambda runs before this function returns.
  fountain_call([&] { engine::put_fountain_content(h, manifest_json, symbols_json); });
}

std::optional<std::string> get_fountain_content(engine::EngineHandle& h,
                                                const std::string& content_id,
                                                const std::string& corpus_kind) {
  // An empty optional from the engine is returned as it is and is not treated as an error.
  return fountain_call([&] { return engine::get_fountain_content(h, content_id, corpus_kind); });
}

std::uint64_t evict_fountain_content_to_tier(engine::EngineHandle& h, const std::string& content_id,
                                             const std::string& corpus_kind,
                                             const std::string& tier) {
  return fountain_call(
      [&] { return engine::evict_fountain_content_to_tier(h, content_id, corpus_kind, tier); });
}

std::uint64_t evict_fountain_content_hard_delete(engine::EngineHandle& h,
                                                 const std::string& content_id,
                                                 const std::string& corpus_kind) {
  return fountain_call(
      [&] { return engine::evict_fountain_content_hard_delete(h, content_id, corpus_kind); });
}

std::string list_held_fountain_content(engine::EngineHandle& h,
                                       const std::string& publisher_key_id) {
  return fountain_call([&] { return engine::list_held_fountain_content(h, publisher_key_id); });
}

void put_aggregated_tier(engine::EngineHandle& h, const std::string& manifest_json,
                         const std::string& symbols_json, const std::string& agg_json,
                         std::int64_t aggregated_at_unix_ms) {
  fountain_call([&] {
    engine::put_aggregated_tier(h, manifest_json, symbols_json, agg_json, aggregated_at_unix_ms);
  });
}

std::optional<std::string> get_aggregation(engine::EngineHandle& h,
                                           const std::string& aggregate_content_id) {
  return fountain_call([&] { return engine::get_aggregation(h, aggregate_content_id); });
}

std::string list_aggregations_at_level(engine::EngineHandle& h, std::int64_t level,
                                       std::int64_t limit) {
  return fountain_call([&] { return engine::list_aggregations_at_level(h, level, limit); });
}

std::uint64_t descend_aggregated_sources(engine::EngineHandle& h,
                                         const std::string& aggregate_content_id,
                                         const std::string& sources_json,
                                         const std::string& consent, bool under_capacity_pressure,
                                         const std::optional<std::string>& target_tier) {
  return fountain_call([&] {
    // The view borrows the text of `target_tier`, which outlives the engine call. An absent tier
    // stays absent, while an empty string becomes a present, empty view, so the engine can tell
    // the two apart.
    std::optional<std::string_view> target;
    if (target_tier) target = *target_tier;
    return engine::descend_aggregated_sources(h, aggregate_content_id, sources_json, consent,
                                              under_capacity_pressure, target);
  });
}

std::uint64_t evict_aggregated_tier(engine::EngineHandle& h,
                                    const std::string& aggregate_content_id, std::uint32_t tier) {
  return fountain_call([&] { return engine::evict_aggregated_tier(h, aggregate_content_id, tier); });
}

std::uint64_t sweep_consent_decay_once(engine::EngineHandle& h) {
  return fountain_call([&] {
    // The clock is read once per call, so the whole pass is given a single instant. Only the
    // symbols_evicted member of the engine's result is handed back.
    return engine::sweep_consent_decay_once(h, base::Instant::now()).symbols_evicted;
  });
}

}  // namespace fenra::py::persist_engine
