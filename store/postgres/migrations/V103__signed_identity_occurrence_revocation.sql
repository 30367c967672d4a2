-- The revocation of an identity-occurrence binding, one per binding, with the key ids vouching
-- for it (not foreign keys). effective_at may lie in the future; the binding counts as revoked
-- once it has passed. The signature container columns are NULL on a trusted-local row.
-- admitted_at is this node's serve position of the row.

CREATE TABLE IF NOT EXISTS fenralens.federation_identity_occurrence_revocations (
    identity_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    revoked_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    reason TEXT,
    witness_set JSONB NOT NULL DEFAULT '[]' CHECK (jsonb_typeof(witness_set) = 'array'),
    persist_row_hash TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL,
    attesting_key_id TEXT,
    signed_envelope TEXT,
    signature TEXT,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_effective
    ON fenralens.federation_identity_occurrence_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_by_occurrence
    ON fenralens.federation_identity_occurrence_revocations (occurrence_key_id);
CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_admitted
    ON fenralens.federation_identity_occurrence_revocations (admitted_at, identity_key_id,
                                                             occurrence_key_id);
