-- Leases by which one process among several owns a named singleton (such as the transport's
-- shared instance).
--
-- A lease is taken only when no row exists or the holder's heartbeat is earlier than the
-- caller's staleness cutoff; a takeover adds 1 to lease_version. Heartbeats and release name the
-- lease_version and owner_pid they took, so a holder that lost the lease changes nothing. All
-- instants come from the callers' clocks.

CREATE TABLE IF NOT EXISTS fenralens.shared_instance_leases (
    instance_name TEXT PRIMARY KEY,
    owner_pid INTEGER NOT NULL,
    owner_hostname TEXT NOT NULL,
    acquired_at TIMESTAMPTZ NOT NULL,
    last_heartbeat_at TIMESTAMPTZ NOT NULL,
    lease_version BIGINT NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS shared_instance_leases_heartbeat_idx
    ON fenralens.shared_instance_leases (last_heartbeat_at);
