#pragma once

// The engine's doors to the operator's blackhole rules: the deny-list of transport identities
// kept in its federation directory, which the edge's mesh transport consults before it sends.
// Each runs the directory operation of the same name through EngineHandle::run, after the
// engine's usability check.
//
// Errors: the directory's FederationError unchanged (invalid_argument "identity_hash must be
// 16 bytes, got {n}" before any store work; backend with the operation's prefix and the
// database's text); the engine's own usability errors first.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::engine {

// Adds the rule of `identity_hash`, or revises it: `until` and `reason` become exactly what is
// given (none makes the rule permanent and drops its annotation); `added_at` and `hits` stay.
void blackhole_upsert(const EngineHandle& engine, std::span<const std::uint8_t> identity_hash,
                      const std::optional<base::Instant>& until,
                      std::optional<std::string_view> reason);

// Drops the rule of `identity_hash`; no rule is no failure.
void blackhole_remove(const EngineHandle& engine, std::span<const std::uint8_t> identity_hash);

// Every rule as a compact JSON array of BlackholeRecord (codecs/blackhole_record.hpp), oldest
// `added_at` first; "[]" for none. A writer failure is base::Error
// "blackhole_list_json encode: {writer's text}".
std::string blackhole_list_json(const EngineHandle& engine);

// Counts one refusal on the rule of `identity_hash`; no rule is no failure.
void blackhole_record_hit(const EngineHandle& engine, std::span<const std::uint8_t> identity_hash);

// Drops the rules that expire strictly before `now`; permanent rules stay. The number dropped.
std::uint64_t blackhole_prune_expired(const EngineHandle& engine, base::Instant now);

}  // namespace fenra::engine
