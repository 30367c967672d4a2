-- The federation directory's three signed planes: key records, attestations and revocations.
-- Each table is written in its final form; the later versions that widened them in earlier
-- releases keep comment-only files. Almost every other directory table refers to
-- fenralens.federation_keys by key_id, so this version comes before all of them.
--
-- The directory lives in schema fenralens, which V001 already created; stating it again keeps
-- this version valid on its own.

CREATE SCHEMA IF NOT EXISTS fenralens;

-- One row per key the node knows. The KeyRecord columns are the signed content; consent_role,
-- the trust columns, admitted_at and mutated_at are this node's own and outside the row hash.
-- The serve position of a row is GREATEST(admitted_at, mutated_at): admitted_at is stamped once,
-- at the first admission, and mutated_at by every rewrite of the record bytes.
CREATE TABLE IF NOT EXISTS fenralens.federation_keys (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    pubkey_ml_dsa_65_base64 TEXT,
    algorithm TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type TEXT NOT NULL,
    identity_ref TEXT NOT NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    registration_envelope TEXT NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    -- Checked at commit, so a bootstrap row that signs itself inserts in one transaction.
    scrub_key_id TEXT NOT NULL,
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    consent_role TEXT NOT NULL DEFAULT 'unregistered' CHECK (consent_role IN (
        'unregistered', 'temporary', 'partnered', 'anonymous', 'authorized_review', 'peer')),
    trust_type TEXT NOT NULL DEFAULT 'temporary'
        CHECK (trust_type IN ('temporary', 'partnered', 'anonymous')),
    trust_relationship TEXT NOT NULL DEFAULT 'direct'
        CHECK (trust_relationship IN ('direct', 'registry')),
    trust_domains TEXT[],
    trusted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    trusted_by TEXT,
    expires_at TIMESTAMPTZ,
    roles TEXT[],
    attestation_evidence JSONB,
    additional_scrubs TEXT NOT NULL DEFAULT '[]',
    admitted_at TIMESTAMPTZ NOT NULL,
    mutated_at TIMESTAMPTZ,
    CONSTRAINT scrub_key_must_exist FOREIGN KEY (scrub_key_id)
        REFERENCES fenralens.federation_keys (key_id) DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT federation_keys_no_self_trust CHECK (trusted_by IS NULL OR trusted_by <> key_id),
    -- COALESCE: array_length of a NULL or empty array is NULL, which a bare comparison would
    -- let through as a registry grant without domains.
    CONSTRAINT federation_keys_registry_requires_domains
        CHECK (trust_relationship <> 'registry' OR COALESCE(array_length(trust_domains, 1), 0) > 0),
    CONSTRAINT federation_keys_accord_holder_requires_attestation
        CHECK (identity_type <> 'accord_holder' OR attestation_evidence IS NOT NULL)
);

CREATE INDEX IF NOT EXISTS federation_keys_identity
    ON fenralens.federation_keys (identity_type, identity_ref);
CREATE INDEX IF NOT EXISTS federation_keys_scrub_key ON fenralens.federation_keys (scrub_key_id);
CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship
    ON fenralens.federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_trust_domains_gin
    ON fenralens.federation_keys USING GIN (trust_domains)
    WHERE trust_relationship = 'registry';
CREATE INDEX IF NOT EXISTS federation_keys_expires_at
    ON fenralens.federation_keys (expires_at) WHERE expires_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_keys_accord_holder_evidence
    ON fenralens.federation_keys (key_id) WHERE identity_type = 'accord_holder';
CREATE INDEX IF NOT EXISTS federation_keys_consent_role
    ON fenralens.federation_keys (consent_role) WHERE consent_role <> 'unregistered';
CREATE INDEX IF NOT EXISTS federation_keys_serve_position
    ON fenralens.federation_keys ((GREATEST(admitted_at, mutated_at)), key_id);

-- One statement of one key about a subject. A 'local' row is the producer's private statement
-- whose signature is deferred; the check below keeps anything unsigned out of the federation
-- tier. dimension and cohort_target are computed from the envelope, so they can never disagree
-- with it.
CREATE TABLE IF NOT EXISTS fenralens.federation_attestations (
    attestation_id TEXT PRIMARY KEY DEFAULT gen_random_uuid()::text,
    attesting_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    attested_key_id TEXT NOT NULL,
    attestation_type TEXT NOT NULL,
    weight NUMERIC,
    asserted_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ,
    attestation_envelope TEXT NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    subject_key_ids JSONB NOT NULL DEFAULT '[]',
    withdraws_admission_rule SMALLINT,
    cohort_scope TEXT NOT NULL DEFAULT 'federation',
    tier TEXT NOT NULL DEFAULT 'federation' CHECK (tier IN ('local', 'federation')),
    promoted_at TIMESTAMPTZ,
    additional_scrubs TEXT NOT NULL DEFAULT '[]',
    dimension TEXT GENERATED ALWAYS AS ((attestation_envelope::jsonb) ->> 'dimension') STORED,
    admitted_at TIMESTAMPTZ NOT NULL,
    cohort_target TEXT GENERATED ALWAYS AS (COALESCE(
        (attestation_envelope::jsonb) ->> 'community_id',
        (attestation_envelope::jsonb) ->> 'community_key_id',
        (attestation_envelope::jsonb) ->> 'cohort_key_id',
        (attestation_envelope::jsonb) ->> 'family_key_id')) STORED,
    CONSTRAINT federation_attestations_subject_key_ids_is_array
        CHECK (jsonb_typeof(subject_key_ids) = 'array'),
    CONSTRAINT federation_attestations_withdraws_admission_rule_range
        CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 5),
    CONSTRAINT federation_attestations_cohort_scope_closed_set CHECK (cohort_scope IN (
        'self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')),
    CONSTRAINT federation_attestations_federation_tier_signed
        CHECK (tier = 'local' OR scrub_signature_classical <> '')
);

CREATE INDEX IF NOT EXISTS federation_attestations_attested
    ON fenralens.federation_attestations (attested_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_attesting
    ON fenralens.federation_attestations (attesting_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_subject_key_ids_gin
    ON fenralens.federation_attestations USING GIN (subject_key_ids);
CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON fenralens.federation_attestations (withdraws_admission_rule)
    WHERE withdraws_admission_rule IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope
    ON fenralens.federation_attestations (cohort_scope) WHERE cohort_scope != 'federation';
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_by_target
    ON fenralens.federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_emitter_scope
    ON fenralens.federation_attestations (scrub_key_id, cohort_scope);
CREATE INDEX IF NOT EXISTS federation_attestations_local_tier
    ON fenralens.federation_attestations (tier) WHERE tier = 'local';
CREATE INDEX IF NOT EXISTS federation_attestations_evidence_refs_gin
    ON fenralens.federation_attestations USING GIN (((attestation_envelope::jsonb) -> 'evidence_refs'));
CREATE INDEX IF NOT EXISTS federation_attestations_composer_ref
    ON fenralens.federation_attestations (attesting_key_id, attestation_type,
                                          ((attestation_envelope::jsonb) ->> 'references_attestation_id'));
CREATE INDEX IF NOT EXISTS federation_attestations_admitted
    ON fenralens.federation_attestations (admitted_at, attestation_id);
-- Dimension equalities and prefix ranges compare bytes (COLLATE "C"); a range under the
-- database's default collation would miss rows.
CREATE INDEX IF NOT EXISTS federation_attestations_attester_dimension
    ON fenralens.federation_attestations (attesting_key_id, dimension COLLATE "C");
CREATE INDEX IF NOT EXISTS federation_attestations_cohort_target
    ON fenralens.federation_attestations (cohort_scope, cohort_target)
    WHERE cohort_scope IN ('community', 'affiliations', 'family');

-- The append-only log of revocations. The subject is named by the digest of its raw Ed25519
-- key, so a revocation may precede the key record it revokes; revoked_key_id is an optional,
-- unchecked second name.
CREATE TABLE IF NOT EXISTS fenralens.federation_revocations (
    revocation_id TEXT PRIMARY KEY DEFAULT gen_random_uuid()::text,
    revoked_key_id TEXT,
    revoking_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    reason TEXT,
    revoked_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    revocation_envelope TEXT NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    observed_region TEXT NOT NULL DEFAULT 'us' CHECK (observed_region IN ('us', 'eu', 'apac')),
    revoked_after TIMESTAMPTZ,
    admitted_at TIMESTAMPTZ NOT NULL,
    revoked_key_sha256_ed25519_raw TEXT NOT NULL,
    CONSTRAINT federation_revocations_subject_digest_shape
        CHECK (revoked_key_sha256_ed25519_raw ~ '^[0-9a-f]{64}$')
);

CREATE INDEX IF NOT EXISTS federation_revocations_revoked
    ON fenralens.federation_revocations (revoked_key_id, effective_at DESC);
CREATE INDEX IF NOT EXISTS federation_revocations_subject
    ON fenralens.federation_revocations (revoked_key_sha256_ed25519_raw, effective_at DESC);
CREATE INDEX IF NOT EXISTS federation_revocations_observed_region
    ON fenralens.federation_revocations (observed_region, revoked_key_sha256_ed25519_raw,
                                         scrub_timestamp DESC)
    WHERE observed_region != 'us';
CREATE INDEX IF NOT EXISTS federation_revocations_admitted
    ON fenralens.federation_revocations (admitted_at, revocation_id);
