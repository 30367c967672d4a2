-- Archived ranges of a tenant's audit chain: one row holds the entries whose recorded_at lies in
-- [from_ts, to_ts); rows_archived is their count, archive_bytes the canonical JSON array of them
-- and chain_anchor the entry_hash of the last one (what the next live entry's prev_hash names,
-- so a verifier walks the chain across the archive).

CREATE TABLE fenralens_audit_archives (
    archive_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    from_ts TEXT NOT NULL,
    to_ts TEXT NOT NULL,
    rows_archived INTEGER NOT NULL CHECK (rows_archived >= 0),
    chain_anchor BLOB NOT NULL CHECK (length(chain_anchor) = 32),
    archive_bytes BLOB NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    CHECK (from_ts < to_ts)
);
CREATE INDEX audit_archives_tenant_range ON fenralens_audit_archives (tenant_id, from_ts, to_ts);
