#pragma once

// The rules every store applies to blackhole rules, written once so that SQLite, PostgreSQL and
// memory guard, hash, revise and expire a rule alike.
//
// Instants: a rule's `until` and `added_at` are kept at microsecond precision on every store
// (the PostgreSQL column holds no finer, and would round a finer value where the others cut),
// so a rule reads back the same, hashes the same and expires at the same instant everywhere.
//
// Pure functions; the caller's thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::federation::rules {

inline constexpr std::size_t kBlackholeIdentityHashBytes = 16;

// Refuses, before any store work, an identity hash that is not exactly 16 bytes:
// invalid_argument "identity_hash must be 16 bytes, got {len}".
void check_blackhole_identity_hash(std::span<const std::uint8_t> identity_hash);

// `instant` with its nanoseconds cut to whole microseconds.
base::Instant blackhole_instant(base::Instant instant);

// What an upsert starts from, once its identity hash passed the guard: the present (the
// `added_at` of a new rule) and the expiry given, both in whole microseconds.
struct BlackholeUpsertInstants {
  base::Instant now;
  std::optional<base::Instant> until;
};
BlackholeUpsertInstants begin_blackhole_upsert(std::span<const std::uint8_t> identity_hash,
                                               const std::optional<base::Instant>& until);

// The row hash of a rule: the shared row-hash procedure over the object of `identity_hash`
// (standard base64, padded), `until` and `reason` (each only when present) and `added_at`,
// instants written in the codec form ending in "Z". `hits` is never covered.
std::string blackhole_row_hash(std::span<const std::uint8_t> identity_hash,
                               const std::optional<base::Instant>& until,
                               std::optional<std::string_view> reason, base::Instant added_at);

// The instant a prune at `now` compares the stored expiries with: `now` raised to the next whole
// microsecond when it has a finer part. For an expiry kept in microseconds, "before the bound"
// is exactly "before `now`", also on a store that would round `now` itself.
base::Instant blackhole_prune_bound(base::Instant now);

// Whether a rule with this expiry is removed by a prune at `now`: only a rule that expires
// strictly before `now` (one that expires at `now` stays); a permanent rule never.
bool blackhole_expired_at(const std::optional<base::Instant>& until, base::Instant now);

}  // namespace fenra::federation::rules
