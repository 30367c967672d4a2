-- The operator's own view of a key it manages as a peer: local to this node and never part of
-- the federation-shared record. A hard removal of the key row takes this row with it; a soft
-- removal only stamps removed_at.

CREATE TABLE IF NOT EXISTS fenralens.federation_peer_metadata (
    key_id TEXT PRIMARY KEY REFERENCES fenralens.federation_keys (key_id) ON DELETE CASCADE,
    alias TEXT,
    trust TEXT NOT NULL DEFAULT 'untrusted'
        CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')),
    notes TEXT,
    policy_blob JSONB,
    transport_identity TEXT,
    removed_at TIMESTAMPTZ,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fpm_trust
    ON fenralens.federation_peer_metadata (trust) WHERE removed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_fpm_alias
    ON fenralens.federation_peer_metadata (alias) WHERE alias IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_peer_metadata_cohort_scope
    ON fenralens.federation_peer_metadata ((policy_blob ->> 'cohort_scope'))
    WHERE removed_at IS NULL AND policy_blob IS NOT NULL;
