#pragma once

// The engine's fountain content doors: a unit (a signed manifest and its symbols) admitted and
// stored in the engine's store, and read back with every held symbol checked again against the
// signed hashes. Both take and give JSON text; the store work runs through EngineHandle::run.
//
// Errors: EngineError kInvalidArgument for an argument that does not decode ("decode
// manifest_json: {reader message}", "decode symbols_json: {reader message}"); the store's
// StoreError unchanged otherwise (kFountainAdmit with the refusal's token in code(),
// kFountainIntegrity, kBackend); the engine's own usability errors first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/engine/engine.hpp"
#include "fenra/store/common/fountain_decay.hpp"

namespace fenra::engine {

// Decodes both arguments (the manifest first), then the backend's put: admission, then one
// transaction. Nothing is written on any failure.
void put_fountain_content(const EngineHandle& engine, std::string_view manifest_json,
                          std::string_view symbols_json);

// The read object as compact JSON with every object's members in key order: `manifest`,
// `min_viable_symbols`, `n_source`, `present`, `state` ("full", "partial", "envelope_only") and,
// except for envelope_only, `symbols` ascending by symbol_id. None when no manifest is stored
// under (content_id, corpus_kind).
std::optional<std::string> get_fountain_content(const EngineHandle& engine,
                                                std::string_view content_id,
                                                std::string_view corpus_kind);

// Sheds the unit's symbols down to `tier` ("full", "t2", "t3", "t4", "t5", matched exactly),
// keeping the best-ranked (lowest retention_priority, then lowest symbol_id); the number of
// symbol rows deleted, 0 when no manifest is stored under the pair. Another word is EngineError
// kInvalidArgument "unknown fountain tier \"{word}\" — one of full|t2|t3|t4|t5", before any store
// access. A store failure is StoreError kBackend with the directory's text.
std::uint64_t evict_fountain_content_to_tier(const EngineHandle& engine,
                                             std::string_view content_id,
                                             std::string_view corpus_kind, std::string_view tier);

// The revocation path: every symbol of the content id goes whatever its priority; the manifest
// stays. 0 when no manifest is stored under the pair.
std::uint64_t evict_fountain_content_hard_delete(const EngineHandle& engine,
                                                 std::string_view content_id,
                                                 std::string_view corpus_kind);

// The publisher's held units as a compact JSON array of FountainHeldMeta (members in declared
// order), newest admission first, ties by ascending content_id; "[]" when there are none. A
// store failure is StoreError kBackend with the directory's text.
std::string list_held_fountain_content(const EngineHandle& engine,
                                       std::string_view publisher_key_id);

// An aggregate composite (manifest_json and symbols_json as put_fountain_content takes them)
// with its provenance record agg_json, an AggregationMetaV1 (codecs/aggregation_tier.hpp). The
// three are decoded in that order ("decode agg_json: {reader message}" for the third), then the
// backend's put_aggregated_tier: its StoreError unchanged (kFountainAdmit,
// kAggregationMetaRejected with the refusal's token in code(), kBackend). A record already held
// for the composite stays as first stored; the call still succeeds.
void put_aggregated_tier(const EngineHandle& engine, std::string_view manifest_json,
                         std::string_view symbols_json, std::string_view agg_json,
                         std::int64_t aggregated_at_unix_ms);

// The AggregationRecordV1 of one composite as compact JSON; none when there is no record.
std::optional<std::string> get_aggregation(const EngineHandle& engine,
                                           std::string_view aggregate_content_id);

// The records of one level as a compact JSON array, oldest fold first, at most `limit` (a
// negative limit is 0).
std::string list_aggregations_at_level(const EngineHandle& engine, std::int64_t level,
                                       std::int64_t limit);

// The descent of one completed fold (store::descend, fenra/store/common/aggregation_descent.hpp).
// Checked in this order before any store access, each an EngineError kInvalidArgument: sources_json, a JSON array of [content_id, corpus_kind] string
// pairs ("decode sources_json: {reader message}"); the consent word ("unknown consent \"{word}\"
// — one of active|withdrawn|unknown"); the target tier word or none for the floor ("unknown
// target_tier \"{word}\" — one of full|t2|t3|t4|t5 or null (floor)"). Then the composite's
// record is read (none is StoreError kBackend "descend: no aggregation record for {id}"), the
// sources' content ids must hash to its member commitment (StoreError kAggregationMetaRejected
// aggregation_meta_invalid when the stored commitment is no 32-byte hex,
// aggregation_meta_member_commitment when the root differs; nothing deleted), and one verdict
// applies to every source in ascending content id order: hard delete on withdrawn consent, a
// shed to t2..t5 under capacity pressure, keep otherwise. The composite is never touched. Each
// source's deletion commits by itself; the total symbol rows deleted.
std::uint64_t descend_aggregated_sources(const EngineHandle& engine,
                                         std::string_view aggregate_content_id,
                                         std::string_view sources_json, std::string_view consent,
                                         bool under_capacity_pressure,
                                         std::optional<std::string_view> target_tier);

// Sheds one stratum: every symbol of the composite, when its record's level is `level`; the
// manifest stays. 0 for an unknown composite, another level or a composite without a manifest.
std::uint64_t evict_aggregated_tier(const EngineHandle& engine,
                                    std::string_view aggregate_content_id, std::uint32_t level);

// One consent-decay pass at `now`: every stored manifest is listed first (a listing failure
// ends the pass before any eviction), then each unit with a schedule and past its first
// breakpoint is shed to its tier through the directory's evict_fountain_content_to_tier, one
// unit at a time. An eviction failure ends the pass with the evictions before it kept and the
// report lost. Store failures are StoreError kBackend.
store::ConsentDecayReport sweep_consent_decay_once(const EngineHandle& engine, base::Instant now);

}  // namespace fenra::engine
