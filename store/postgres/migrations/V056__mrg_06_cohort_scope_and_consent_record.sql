-- Canonical-hash subjects (outside parties without a key) bound to registered identities. The
-- directory's own operations do not address this table. The cohort scope of an attestation,
-- the other half of this version, is part of fenralens.federation_attestations (V004).

CREATE TABLE IF NOT EXISTS fenralens.identity_canonical_binding (
    canonical_hash TEXT PRIMARY KEY,
    federation_key_id TEXT NOT NULL
        REFERENCES fenralens.federation_keys (key_id) ON DELETE CASCADE,
    bound_at TIMESTAMPTZ NOT NULL,
    binding_attestation_id TEXT,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT identity_canonical_binding_binding_attestation_id_fkey
        FOREIGN KEY (binding_attestation_id)
        REFERENCES fenralens.federation_attestations (attestation_id) ON DELETE SET NULL
);

CREATE INDEX IF NOT EXISTS idx_identity_canonical_binding_federation_key_id
    ON fenralens.identity_canonical_binding (federation_key_id);
