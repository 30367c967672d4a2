// SqliteDirectory: the shared-instance lease in shared_instance_leases. The election is one
// upsert; SQLite runs the statements of every connection to the file one at a time, so of racing
// acquirers, in this process or another sharing the file, exactly one changes the row. The
// acquisition and the heartbeat answer the row their own write left (RETURNING), never a read
// after it: another process sharing the file may take a stale lease over the moment the write
// ends, and the caller must not be handed that process's tenure as its own. Instants are the
// lease form of the shared rules, whose text order is time order, so the staleness test is a
// text comparison in SQL.

#include "fenra/federation/rules/shared_instance_lease.hpp"

#include <limits>
#include <string>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rules = federation::rules;

constexpr std::string_view kAcquire =
    "INSERT INTO shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, "
    "last_heartbeat_at, lease_version) VALUES (?1, ?2, ?3, ?4, ?4, 1) "
    "ON CONFLICT(instance_name) DO UPDATE SET owner_pid = excluded.owner_pid, "
    "owner_hostname = excluded.owner_hostname, acquired_at = excluded.acquired_at, "
    "last_heartbeat_at = excluded.last_heartbeat_at, "
    "lease_version = shared_instance_leases.lease_version + 1 "
    "WHERE shared_instance_leases.last_heartbeat_at < ?5 RETURNING instance_name, owner_pid, "
    "owner_hostname, acquired_at, last_heartbeat_at, lease_version";
constexpr std::string_view kHeartbeat =
    "UPDATE shared_instance_leases SET last_heartbeat_at = ?1 WHERE instance_name = ?2 AND "
    "lease_version = ?3 AND owner_pid = ?4 RETURNING instance_name, owner_pid, owner_hostname, "
    "acquired_at, last_heartbeat_at, lease_version";
constexpr std::string_view kRelease =
    "DELETE FROM shared_instance_leases WHERE instance_name = ?1 AND lease_version = ?2 AND "
    "owner_pid = ?3";
constexpr std::string_view kSelect =
    "SELECT instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, "
    "lease_version FROM shared_instance_leases WHERE instance_name = ?1";

// The lease in the current row of `row`, its columns found by name: the read-back of a write
// (its RETURNING list) and the lookup (kSelect) name the same six. Columns are read in a fixed
// order and the first that fails decides the RowError: either instant's text, the name, the
// owner pid (a stored integer within 32 bits), the host, then the generation. An instant text
// that is not RFC 3339 is no failure: it reads as the time of reading.
records::SharedInstanceLease decode_lease(const Statement& row) {
  const RowReader reader(row);
  const std::string acquired = reader.text("acquired_at");
  const std::string heartbeat = reader.text("last_heartbeat_at");
  records::SharedInstanceLease lease;
  lease.instance_name = reader.text("instance_name");
  const int pid_index = reader.index_of("owner_pid");
  const std::int64_t pid = reader.int64("owner_pid");
  if (pid < std::numeric_limits<std::int32_t>::min() ||
      pid > std::numeric_limits<std::int32_t>::max()) {
    throw RowError::integral_value_out_of_range(pid_index, pid);
  }
  lease.owner_pid = static_cast<std::int32_t>(pid);
  lease.owner_hostname = reader.text("owner_hostname");
  lease.acquired_at = records::parse_timestamp_or_now(acquired);
  lease.last_heartbeat_at = records::parse_timestamp_or_now(heartbeat);
  lease.lease_version = reader.int64("lease_version");
  return lease;
}

// Runs a guarded write whose RETURNING clause gives the row it changed: that row, or none when
// the guard left the row alone. SQLite makes the whole change at the first step; the statement
// is then run to its end so that it leaves no pending step behind.
std::optional<records::SharedInstanceLease> written_lease(Statement& write) {
  if (!write.step()) return std::nullopt;
  records::SharedInstanceLease lease = decode_lease(write);
  while (write.step()) {
  }
  return lease;
}

}  // namespace

std::optional<records::SharedInstanceLease> SqliteDirectory::try_acquire_shared_instance(
    std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
    const std::optional<records::Duration>& stale_after) const {
  constexpr std::string_view kLabel = "try_acquire_shared_instance: ";
  const base::Instant now = rules::lease_now();
  const std::string cutoff = rules::lease_instant_text(rules::lease_cutoff(now, stale_after));
  const std::string now_text = rules::lease_instant_text(now);
  return backend_->write_operation(
      kLabel, [&](Connection& connection) -> std::optional<records::SharedInstanceLease> {
        Statement acquire = connection.prepare(kAcquire);
        acquire.bind(1, instance_name)
            .bind(2, static_cast<std::int64_t>(owner_pid))
            .bind(3, owner_hostname)
            .bind(4, now_text)
            .bind(5, cutoff);
        return written_lease(acquire);
      });
}

std::optional<records::SharedInstanceLease> SqliteDirectory::heartbeat_shared_instance(
    const records::SharedInstanceLease& lease) const {
  constexpr std::string_view kLabel = "heartbeat_shared_instance: ";
  const std::string now_text = rules::lease_instant_text(rules::lease_now());
  return backend_->write_operation(
      kLabel, [&](Connection& connection) -> std::optional<records::SharedInstanceLease> {
        Statement heartbeat = connection.prepare(kHeartbeat);
        heartbeat.bind(1, now_text)
            .bind(2, lease.instance_name)
            .bind(3, lease.lease_version)
            .bind(4, static_cast<std::int64_t>(lease.owner_pid));
        return written_lease(heartbeat);
      });
}

std::optional<records::SharedInstanceLease> SqliteDirectory::lookup_shared_instance_lease(
    std::string_view instance_name) const {
  return backend_->read_operation(
      "lookup_shared_instance_lease: ",
      [&](Connection& connection) -> std::optional<records::SharedInstanceLease> {
        Statement select = connection.prepare(kSelect);
        select.bind(1, instance_name);
        // No row is no lease; only the first row counts (the name is the table's key).
        if (!select.step()) return std::nullopt;
        return decode_lease(select);
      });
}

bool SqliteDirectory::release_shared_instance_lease(
    const records::SharedInstanceLease& lease) const {
  return backend_->write_operation("release_shared_instance_lease: ", [&](Connection& connection) {
    Statement release = connection.prepare(kRelease);
    release.bind(1, lease.instance_name)
        .bind(2, lease.lease_version)
        .bind(3, static_cast<std::int64_t>(lease.owner_pid));
    release.run();
    return connection.changes() > 0;
  });
}

}  // namespace fenra::store::sqlite
