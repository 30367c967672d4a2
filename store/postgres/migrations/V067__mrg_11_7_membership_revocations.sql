-- The removal plane of both group kinds: after founding a single member leaves only through a
-- row here. Forward-only, keyed by (group, member, effective_at) so that a member who was
-- re-added can be removed again; an exact retry is a no-op on conflict.

CREATE TABLE IF NOT EXISTS fenralens.federation_family_membership_revocations (
    family_key_id TEXT NOT NULL,
    removed_identity_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    removed_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    reason TEXT,
    witness_set JSONB NOT NULL DEFAULT '[]' CHECK (jsonb_typeof(witness_set) = 'array'),
    persist_row_hash TEXT NOT NULL,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TIMESTAMPTZ NOT NULL,
    cosignatures JSONB NOT NULL DEFAULT '[]',
    PRIMARY KEY (family_key_id, removed_identity_key_id, effective_at),
    CONSTRAINT federation_family_membership_revocations_family_fkey FOREIGN KEY (family_key_id)
        REFERENCES fenralens.federation_families (family_key_id)
);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_effective
    ON fenralens.federation_family_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_by_member
    ON fenralens.federation_family_membership_revocations (removed_identity_key_id);
CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_admitted
    ON fenralens.federation_family_membership_revocations (admitted_at, family_key_id,
                                                           removed_identity_key_id);

CREATE TABLE IF NOT EXISTS fenralens.federation_community_membership_revocations (
    community_key_id TEXT NOT NULL,
    removed_identity_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    removed_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    reason TEXT,
    witness_set JSONB NOT NULL DEFAULT '[]' CHECK (jsonb_typeof(witness_set) = 'array'),
    persist_row_hash TEXT NOT NULL,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TIMESTAMPTZ NOT NULL,
    cosignatures JSONB NOT NULL DEFAULT '[]',
    PRIMARY KEY (community_key_id, removed_identity_key_id, effective_at),
    CONSTRAINT federation_community_membership_revocations_community_fkey
        FOREIGN KEY (community_key_id)
        REFERENCES fenralens.federation_communities (community_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_effective
    ON fenralens.federation_community_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_by_member
    ON fenralens.federation_community_membership_revocations (removed_identity_key_id);
CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_admitted
    ON fenralens.federation_community_membership_revocations (admitted_at, community_key_id,
                                                              removed_identity_key_id);
