-- The trust grants projected from the audit chain, one row per (grantee, granter, purpose,
-- scope), and the per-tenant Merkle log that mirrors the chain: its leaves and its signed tree
-- heads (at most one head per tree size; the first stored for a size stays).
CREATE TABLE IF NOT EXISTS fenralens.federation_trust_grants (
    grant_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    grantee_key TEXT NOT NULL REFERENCES fenralens.federation_keys(key_id),
    granter_key TEXT NOT NULL REFERENCES fenralens.federation_keys(key_id),
    purpose TEXT NOT NULL CHECK (purpose IN ('technical','deferral','contribution','service')),
    scope TEXT NOT NULL,
    granted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    expires_at TIMESTAMPTZ,
    revoked_at TIMESTAMPTZ,
    revoked_by TEXT REFERENCES fenralens.federation_keys(key_id),
    chain_event_id BIGINT NOT NULL,
    chain_event_hash BYTEA NOT NULL,
    tenant_id TEXT NOT NULL,
    CHECK (granter_key != grantee_key),
    CHECK (revoked_at IS NULL OR revoked_by IS NOT NULL),
    UNIQUE (grantee_key, granter_key, purpose, scope)
);
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON fenralens.federation_trust_grants (tenant_id, chain_event_id);
CREATE INDEX IF NOT EXISTS idx_ftg_grantee_purpose
    ON fenralens.federation_trust_grants (grantee_key, purpose, scope) WHERE revoked_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_ftg_granter ON fenralens.federation_trust_grants (granter_key);
CREATE INDEX IF NOT EXISTS idx_ftg_chain ON fenralens.federation_trust_grants (chain_event_id);
CREATE INDEX IF NOT EXISTS idx_ftg_tenant ON fenralens.federation_trust_grants (tenant_id);

CREATE TABLE IF NOT EXISTS fenralens.merkle_leaves (
    tenant_id TEXT NOT NULL,
    leaf_index BIGINT NOT NULL,
    chain_event_id BIGINT NOT NULL,
    leaf_hash BYTEA NOT NULL CHECK (octet_length(leaf_hash) = 32),
    canonical_bytes BYTEA NOT NULL,
    leaf_serialized BYTEA NOT NULL,
    appended_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (tenant_id, leaf_index),
    UNIQUE (tenant_id, chain_event_id)
);
CREATE INDEX IF NOT EXISTS idx_merkle_leaves_chain ON fenralens.merkle_leaves (chain_event_id);

CREATE TABLE IF NOT EXISTS fenralens.merkle_sth_log (
    tenant_id TEXT NOT NULL,
    tree_size BIGINT NOT NULL,
    root_hash BYTEA NOT NULL CHECK (octet_length(root_hash) = 32),
    signed_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signer_key_id TEXT NOT NULL,
    signature_blob BYTEA NOT NULL,
    witness_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    PRIMARY KEY (tenant_id, tree_size)
);
CREATE INDEX IF NOT EXISTS idx_merkle_sth_signed_at
    ON fenralens.merkle_sth_log (tenant_id, signed_at DESC);
