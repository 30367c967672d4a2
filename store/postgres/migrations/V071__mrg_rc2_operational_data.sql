-- Signed operational records: organizations, users' memberships of organizations, and partner
-- records. One row per signed record, keyed by its attestation_id; rows are never deleted,
-- withdrawn_at marks a record no longer in force. Each carries a business id that groups the
-- versions of one object (org_id; user_id with org_id; license_id). signed_envelope is the
-- envelope exactly as signed, kept as JSON text. admitted_at is this node's serve position of the
-- row; the feeds page by (admitted_at, attestation_id).

CREATE TABLE IF NOT EXISTS fenralens.federation_organizations (
    attestation_id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    name TEXT NOT NULL,
    org_type TEXT NOT NULL,
    parent_org_id TEXT,
    partner_id TEXT,
    status TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    attesting_key_id TEXT NOT NULL,
    signed_envelope TEXT NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_organizations_by_org_id
    ON fenralens.federation_organizations (org_id);
CREATE INDEX IF NOT EXISTS federation_organizations_admitted
    ON fenralens.federation_organizations (admitted_at, attestation_id);

CREATE TABLE IF NOT EXISTS fenralens.federation_org_memberships (
    attestation_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    org_id TEXT NOT NULL,
    role TEXT NOT NULL,
    status TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    attesting_key_id TEXT NOT NULL,
    signed_envelope TEXT NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_org_memberships_by_user_org
    ON fenralens.federation_org_memberships (user_id, org_id);
CREATE INDEX IF NOT EXISTS federation_org_memberships_by_org
    ON fenralens.federation_org_memberships (org_id);
CREATE INDEX IF NOT EXISTS federation_org_memberships_admitted
    ON fenralens.federation_org_memberships (admitted_at, attestation_id);

-- A partner record is signed by an M-of-N quorum of stewards: steward_signatures is the JSON
-- array of their signatures over the canonical bytes of signed_envelope and threshold is M, so
-- the node can re-emit the whole signed record byte for byte. Rows stored before the set was kept
-- hold '[]' and 0 and are never re-emitted. revision never decreases per license_id (the write
-- path refuses a lower one).
CREATE TABLE IF NOT EXISTS fenralens.federation_partner_records (
    attestation_id TEXT PRIMARY KEY,
    license_id TEXT NOT NULL,
    partner_id TEXT NOT NULL,
    org_id TEXT NOT NULL,
    license_type TEXT NOT NULL,
    max_autonomy_tier TEXT NOT NULL,
    requires_supervisor BOOLEAN NOT NULL,
    deployment_limit BIGINT NOT NULL,
    offline_grace_hours BIGINT NOT NULL,
    status TEXT NOT NULL,
    revision BIGINT NOT NULL,
    issued_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    signed_envelope TEXT NOT NULL,
    withdrawn_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    steward_signatures JSONB NOT NULL DEFAULT '[]',
    threshold INTEGER NOT NULL DEFAULT 0,
    admitted_at TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_partner_records_by_license_id
    ON fenralens.federation_partner_records (license_id);
CREATE INDEX IF NOT EXISTS federation_partner_records_admitted
    ON fenralens.federation_partner_records (admitted_at, attestation_id);
