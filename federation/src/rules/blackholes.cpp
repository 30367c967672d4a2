/*
 * Prepares blackhole entries for storage and decides when they lapse. Instants are cut to whole
 * microseconds before they are stored or hashed, and the expiry test rounds the current time to
 * match. An upsert starts with begin_blackhole_upsert, whose truncated instants are the ones to
 * pass on to blackhole_row_hash, because the hash formats instants as given.
 */
#include "fenra/federation/rules/blackholes.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::federation::rules {

void check_blackhole_identity_hash(std::span<const std::uint8_t> identity_hash) {
  if (identity_hash.size() == kBlackholeIdentityHashBytes) return;
  throw records::FederationError::invalid_argument(
      "identity_hash must be " + std::to_string(kBlackholeIdentityHashBytes) + " bytes, got " +
      std::to_string(identity_hash.size()));
}

// Drops the part below a microsecond: 123456789 nanoseconds become 123456000.
base::Instant blackhole_instant(base::Instant instant) {
  instant.nanos -= instant.nanos % 1000;
  return instant;
}

BlackholeUpsertInstants begin_blackhole_upsert(std::span<const std::uint8_t> identity_hash,
                                               const std::optional<base::Instant>& until) {
  check_blackhole_identity_hash(identity_hash);
  BlackholeUpsertInstants out{blackhole_instant(base::Instant::now()), std::nullopt};
  if (until) out.until = blackhole_instant(*until);
  return out;
}

std::string blackhole_row_hash(std::span<const std::uint8_t> identity_hash,
                               const std::optional<base::Instant>& until,
                               std::optional<std::string_view> reason, base::Instant added_at) {
  base::json::Object object;
  object.set("identity_hash", base::base64_encode(identity_hash));
  // An absent `until` or `reason` is left out of the hashed object instead of being written as
  // null.
  if (until) object.set("until", base::format_rfc3339(*until));
  if (reason) object.set("reason", std::string(*reason));
  object.set("added_at", base::format_rfc3339(added_at));
  return records::compute_persist_row_hash(base::json::Value(std::move(object)));
}

// Rounds up to the next whole microsecond. At 1500 ns the bound is 2000, so an entry that ended at
// 1000 counts as expired; rounding down to 1000 would miss it under a strict comparison.
base::Instant blackhole_prune_bound(base::Instant now) {
  const base::Instant cut = blackhole_instant(now);
  if (cut.nanos == now.nanos) return now;
  base::Instant up = cut;
  up.nanos += 1000;
  // Carries into the seconds: 999999500 ns is cut to 999999000, rises to 1000000000, and becomes 0
  // ns of the next second.
  if (up.nanos >= 1'000'000'000) {
    up.nanos -= 1'000'000'000;
    up.seconds += 1;
  }
  return up;
}

// An entry without `until` does not expire.
bool blackhole_expired_at(const std::optional<base::Instant>& until, base::Instant now) {
  return until && *until < blackhole_prune_bound(now);
}

}  // namespace fenra::federation::rules
