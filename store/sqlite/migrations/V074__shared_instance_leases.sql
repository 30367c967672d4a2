-- Leases by which one process among several on a host owns a named singleton (such as the
-- transport's shared instance).
--
-- A lease is taken only when no row exists or the holder's heartbeat is older than the caller's
-- staleness bound; a takeover adds 1 to lease_version. Heartbeats and release name the
-- lease_version and owner_pid they took, so a holder that lost the lease changes nothing.
-- Instants are RFC 3339 UTC, compared as text.

CREATE TABLE shared_instance_leases (
    instance_name TEXT PRIMARY KEY,
    owner_pid INTEGER NOT NULL,
    owner_hostname TEXT NOT NULL,
    acquired_at TEXT NOT NULL,
    last_heartbeat_at TEXT NOT NULL,
    lease_version INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX shared_instance_leases_heartbeat_idx ON shared_instance_leases (last_heartbeat_at);
