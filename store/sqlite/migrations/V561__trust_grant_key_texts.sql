-- The trust-grant projection names its parties as the chain entry does: the granter (and the
-- revoker) as the signer's Ed25519 public key in base64, the grantee as the issuer gave it. Those
-- texts are no key ids of federation_keys, so the table keeps them as plain text and the
-- references to federation_keys go; every other rule of the table stays.
PRAGMA defer_foreign_keys = ON;

CREATE TABLE federation_trust_grants_v561 (
    grant_id TEXT PRIMARY KEY,
    grantee_key TEXT NOT NULL,
    granter_key TEXT NOT NULL,
    purpose TEXT NOT NULL CHECK (purpose IN ('technical','deferral','contribution','service')),
    scope TEXT NOT NULL,
    granted_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TEXT,
    revoked_at TEXT,
    revoked_by TEXT,
    chain_event_id INTEGER NOT NULL,
    chain_event_hash BLOB NOT NULL,
    tenant_id TEXT NOT NULL,
    CHECK (granter_key != grantee_key),
    CHECK (revoked_at IS NULL OR revoked_by IS NOT NULL),
    UNIQUE (grantee_key, granter_key, purpose, scope)
);
INSERT INTO federation_trust_grants_v561 (grant_id, grantee_key, granter_key, purpose, scope,
    granted_at, expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id)
    SELECT grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at,
        revoked_by, chain_event_id, chain_event_hash, tenant_id FROM federation_trust_grants;
DROP TABLE federation_trust_grants;
ALTER TABLE federation_trust_grants_v561 RENAME TO federation_trust_grants;

CREATE UNIQUE INDEX federation_trust_grants_tenant_chain
    ON federation_trust_grants (tenant_id, chain_event_id);
CREATE INDEX idx_ftg_grantee_purpose ON federation_trust_grants (grantee_key, purpose, scope)
    WHERE revoked_at IS NULL;
CREATE INDEX idx_ftg_granter ON federation_trust_grants (granter_key);
CREATE INDEX idx_ftg_chain ON federation_trust_grants (chain_event_id);
CREATE INDEX idx_ftg_tenant ON federation_trust_grants (tenant_id);
