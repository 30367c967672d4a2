#pragma once

// The storage budget doors of fenra_persist.Engine (persist_engine_eviction.toml), each in the
// engine_runtime frame: the body blocks on the store (and a sweep on its deletions and signed
// withdrawals) with the interpreter lock released. Sweep and usage failures are BlobErrors and
// reach Python through the blob error conversion.

#include <cstdint>
#include <optional>
#include <string>

#include "binding/convert.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// The rows_evicted of one sweep.
std::uint64_t sweep_evictions_once(engine::EngineHandle& h);
// Sheds what this node holds for one actor, its withdraws stamped at now_iso (RFC 3339; "now_iso
// parse: ..." is ValueError), as ActorEvictionReport JSON: {"blobs_evicted":n,
// "withdraws_emitted":n,"withdraws_failed":n}.
std::string evict_actor_json(engine::EngineHandle& h, const std::string& attesting_key_id,
                             const std::string& now_iso);
std::uint64_t cache_usage_bytes(engine::EngineHandle& h);
void set_storage_budget_bytes(engine::EngineHandle& h, std::uint64_t budget);
std::optional<std::string> get_installed_storage_budget_json(engine::EngineHandle& h,
                                                             const std::string& node_id);

// A refusal is ValueError carrying its kind token alone ("storage_contention_revision_rollback",
// ...); a store failure RuntimeError with the store's text.
std::uint64_t install_storage_budget_v1(engine::EngineHandle& h, const std::string& wire_json,
                                        const std::string& ed25519_pubkey_base64,
                                        const std::string& ml_dsa_65_pubkey_base64);

// The shape checks, in the engine_unchecked frame: they never touch the engine, so they answer
// on a closed one too. Unreadable input is LensQueryError "{text} (kind={token})".
bool verify_storage_budget_v1(engine::EngineHandle& h, const std::string& wire_json,
                              const std::string& ed25519_pubkey_base64,
                              const std::string& ml_dsa_65_pubkey_base64);
bool verify_corpus_want_v1(engine::EngineHandle& h, const std::string& wire_json,
                           const std::string& ed25519_pubkey_base64,
                           const std::string& ml_dsa_65_pubkey_base64);
bool storage_budget_supersedes(engine::EngineHandle& h, const std::string& candidate_json,
                               const std::string& existing_json);
bool corpus_want_admits(engine::EngineHandle& h, const std::string& wire_json,
                        const std::string& content_id, std::uint64_t object_bytes);

}  // namespace fenra::py::persist_engine
