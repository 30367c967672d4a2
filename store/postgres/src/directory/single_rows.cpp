/*
 * Tests for an empty result before reading row 0, then throws, yields no value or passes on the
 * row, so a write whose guard matched nothing and a lookup that found nothing reach the caller
 * alike.
 */
#include "directory/single_rows.hpp"

#include "directory/rows.hpp"
#include "fenra/federation/rules/refusals.hpp"

namespace fenra::store::postgres {

// Returns the very reference it was given, so the caller's result must outlive any use of the
// return value.
const PgResult& require_attesting_key(const PgResult& found, std::string_view attesting_key_id) {
  if (found.rows() == 0) throw federation::rules::attester_does_not_exist(attesting_key_id);
  return found;
}

std::optional<std::string> read_attestation_row_hash(const PgResult& found) {
  if (found.rows() == 0) return std::nullopt;
  return read_column(found, 0, "persist_row_hash", &PgResult::text);
}

std::optional<records::SharedInstanceLease> decode_shared_instance_lease_row(
    const PgResult& found) {
  if (found.rows() == 0) return std::nullopt;
  records::SharedInstanceLease lease;
  lease.instance_name = read_column(found, 0, "instance_name", &PgResult::text);
  lease.owner_pid = read_column(found, 0, "owner_pid", &PgResult::int32);
  lease.owner_hostname = read_column(found, 0, "owner_hostname", &PgResult::text);
  lease.acquired_at = read_column(found, 0, "acquired_at", &PgResult::instant);
  lease.last_heartbeat_at = read_column(found, 0, "last_heartbeat_at", &PgResult::instant);
  lease.lease_version = read_column(found, 0, "lease_version", &PgResult::int64);
  return lease;
}

}  // namespace fenra::store::postgres
