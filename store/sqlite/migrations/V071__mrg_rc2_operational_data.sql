-- Signed operational records: organizations, users' memberships of organizations, and partner
-- records. One row per record id (attestation_id); rows are never deleted, withdrawn_at marks a
-- withdrawal. attesting_key_id, signed_envelope and the signatures are the record as signed.

CREATE TABLE federation_organizations (
    attestation_id TEXT NOT NULL PRIMARY KEY,
    org_id TEXT NOT NULL,
    name TEXT NOT NULL,
    org_type TEXT NOT NULL,
    parent_org_id TEXT,
    partner_id TEXT,
    status TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    valid_until TEXT,
    attesting_key_id TEXT NOT NULL,
    signed_envelope TEXT NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at TEXT,
    persist_row_hash TEXT NOT NULL,
    admitted_at TEXT NOT NULL
);

CREATE INDEX federation_organizations_admitted
    ON federation_organizations (COALESCE(admitted_at, asserted_at), attestation_id);
CREATE INDEX federation_organizations_by_org_id ON federation_organizations (org_id);

CREATE TABLE federation_org_memberships (
    attestation_id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT NOT NULL,
    org_id TEXT NOT NULL,
    role TEXT NOT NULL,
    status TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    valid_until TEXT,
    attesting_key_id TEXT NOT NULL,
    signed_envelope TEXT NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at TEXT,
    persist_row_hash TEXT NOT NULL,
    admitted_at TEXT NOT NULL
);

CREATE INDEX federation_org_memberships_admitted
    ON federation_org_memberships (COALESCE(admitted_at, asserted_at), attestation_id);
CREATE INDEX federation_org_memberships_by_org ON federation_org_memberships (org_id);
CREATE INDEX federation_org_memberships_by_user_org ON federation_org_memberships (user_id, org_id);

-- A partner record is signed by a threshold of stewards: steward_signatures is the JSON array of
-- their signatures and threshold the number required, so that the full record can be rebuilt and
-- re-published byte for byte. revision orders successive records of one partner.
CREATE TABLE federation_partner_records (
    attestation_id TEXT NOT NULL PRIMARY KEY,
    license_id TEXT NOT NULL,
    partner_id TEXT NOT NULL,
    org_id TEXT NOT NULL,
    license_type TEXT NOT NULL,
    max_autonomy_tier TEXT NOT NULL,
    requires_supervisor INTEGER NOT NULL,
    deployment_limit INTEGER NOT NULL,
    offline_grace_hours INTEGER NOT NULL,
    status TEXT NOT NULL,
    revision INTEGER NOT NULL,
    issued_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    signed_envelope TEXT NOT NULL,
    withdrawn_at TEXT,
    persist_row_hash TEXT NOT NULL,
    steward_signatures TEXT NOT NULL DEFAULT '[]',
    threshold INTEGER NOT NULL DEFAULT 0,
    admitted_at TEXT NOT NULL
);

CREATE INDEX federation_partner_records_admitted
    ON federation_partner_records (COALESCE(admitted_at, asserted_at), attestation_id);
CREATE INDEX federation_partner_records_by_license_id ON federation_partner_records (license_id);
