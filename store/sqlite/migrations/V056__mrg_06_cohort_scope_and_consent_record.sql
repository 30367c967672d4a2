-- The cohort_scope column of federation_attestations is part of its shape from the start.
--
-- The binding of a canonical identity hash to one federation key, with the attestation that made
-- it. Dropping the key drops the binding; dropping the attestation keeps it, unattributed.

CREATE TABLE identity_canonical_binding (
    canonical_hash TEXT NOT NULL PRIMARY KEY,
    federation_key_id TEXT NOT NULL REFERENCES federation_keys(key_id) ON DELETE CASCADE,
    bound_at TEXT NOT NULL,
    binding_attestation_id TEXT
        REFERENCES federation_attestations(attestation_id) ON DELETE SET NULL,
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX idx_identity_canonical_binding_federation_key_id
    ON identity_canonical_binding (federation_key_id);
