-- This node's own notes on a federation peer (alias, trust, notes, policy, transport identity).
-- They are local to this node, never part of the shared record, and go with the peer's key.
--
-- policy_blob is JSON; its cohort_scope member is indexed for live rows. removed_at marks a peer
-- removed while its row is kept.

CREATE TABLE federation_peer_metadata (
    key_id TEXT NOT NULL PRIMARY KEY REFERENCES federation_keys(key_id) ON DELETE CASCADE,
    alias TEXT,
    trust TEXT NOT NULL DEFAULT 'untrusted'
        CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')),
    notes TEXT,
    policy_blob TEXT,
    transport_identity TEXT,
    removed_at TEXT,
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX federation_peer_metadata_cohort_scope
    ON federation_peer_metadata (json_extract(policy_blob, '$.cohort_scope'))
    WHERE removed_at IS NULL AND policy_blob IS NOT NULL;
CREATE INDEX idx_fpm_alias ON federation_peer_metadata (alias) WHERE alias IS NOT NULL;
CREATE INDEX idx_fpm_trust ON federation_peer_metadata (trust) WHERE removed_at IS NULL;
