// SqliteDirectory: the shared-instance lease in shared_instance_leases. The election is one
// upsert; SQLite runs the statements of every connection to the file one at a time, so of racing
// acquirers, in this process or another sharing the file, exactly one changes the row. The row is
// read back in the same hold of the writer, with no transaction around the two statements: only
// another process can come between them. Instants are the lease form of the shared rules, whose
// text order is time order, so the staleness test is a text comparison in SQL.

#include "fenra/federation/rules/shared_instance_lease.hpp"

#include <limits>
#include <string>

#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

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
    "WHERE shared_instance_leases.last_heartbeat_at < ?5";
constexpr std::string_view kHeartbeat =
    "UPDATE shared_instance_leases SET last_heartbeat_at = ?1 WHERE instance_name = ?2 AND "
    "lease_version = ?3 AND owner_pid = ?4";
constexpr std::string_view kRelease =
    "DELETE FROM shared_instance_leases WHERE instance_name = ?1 AND lease_version = ?2 AND "
    "owner_pid = ?3";
constexpr std::string_view kSelect =
    "SELECT instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, "
    "lease_version FROM shared_instance_leases WHERE instance_name = ?1";

// A stored instant that does not read is the time of reading, not a failed row.
base::Instant lease_instant(const std::string& text) {
  try {
    return base::parse_rfc3339(text);
  } catch (const base::Error&) {
    return base::Instant::now();
  }
}

// The row of `instance_name`, or none. An owner_pid outside the signed 32-bit range fails.
std::optional<records::SharedInstanceLease> select_lease(Connection& connection,
                                                         std::string_view instance_name,
                                                         std::string_view label) {
  Statement select = connection.prepare(kSelect);
  select.bind(1, instance_name);
  if (!select.step()) return std::nullopt;
  records::SharedInstanceLease lease;
  const base::Instant acquired = lease_instant(select.column_text(3));
  const base::Instant heartbeat = lease_instant(select.column_text(4));
  lease.instance_name = select.column_text(0);
  const std::int64_t pid = select.column_int64(1);
  if (pid < std::numeric_limits<std::int32_t>::min() ||
      pid > std::numeric_limits<std::int32_t>::max()) {
    throw records::FederationError::backend(std::string(label) + "owner_pid " + std::to_string(pid) +
                                            " is out of range for a 32-bit process id");
  }
  lease.owner_pid = static_cast<std::int32_t>(pid);
  lease.owner_hostname = select.column_text(2);
  lease.acquired_at = acquired;
  lease.last_heartbeat_at = heartbeat;
  lease.lease_version = select.column_int64(5);
  return lease;
}

// After a write that changed the row: the row as stored now; its absence is an error.
records::SharedInstanceLease read_back(Connection& connection, std::string_view instance_name,
                                       std::string_view label) {
  std::optional<records::SharedInstanceLease> lease = select_lease(connection, instance_name, label);
  if (!lease) {
    throw records::FederationError::backend(std::string(label) +
                                            "the lease row vanished after the write");
  }
  return *lease;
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
        acquire.run();
        if (connection.changes() == 0) return std::nullopt;
        return read_back(connection, instance_name, kLabel);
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
        heartbeat.run();
        if (connection.changes() == 0) return std::nullopt;
        return read_back(connection, lease.instance_name, kLabel);
      });
}

std::optional<records::SharedInstanceLease> SqliteDirectory::lookup_shared_instance_lease(
    std::string_view instance_name) const {
  return backend_->read_operation(
      "lookup_shared_instance_lease: ",
      [&](Connection& connection) {
        return select_lease(connection, instance_name, "lookup_shared_instance_lease: ");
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
