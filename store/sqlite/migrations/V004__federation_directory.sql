-- The directory's key plane and attestation plane: key records, the signed statements keys make
-- about one another, and key revocations.
--
-- Every signed row keeps its signed form byte for byte (the *_envelope column), the SHA-256 of the
-- signed content as 32 raw bytes, the Ed25519 signature and, once attached, the ML-DSA-65
-- signature bound over it, the signing key and instant, and the row hash. admitted_at is this
-- node's own admission instant (its serve-cursor position), never the producer's clock.
--
-- The three tables are written here in their final shape; the versions that later added their
-- columns, generated columns, indexes and triggers, or rebuilt them, carry no statements.

CREATE TABLE federation_keys (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    pubkey_ml_dsa_65_base64 TEXT,
    algorithm TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type TEXT NOT NULL,
    identity_ref TEXT NOT NULL,
    valid_from TEXT NOT NULL,
    valid_until TEXT,
    registration_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL,
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    consent_role TEXT NOT NULL DEFAULT 'unregistered',
    trust_type TEXT NOT NULL DEFAULT 'temporary',
    trust_relationship TEXT NOT NULL DEFAULT 'direct',
    trust_domains TEXT,
    trusted_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    trusted_by TEXT,
    expires_at TEXT,
    roles TEXT,
    attestation_evidence TEXT,
    additional_scrubs TEXT NOT NULL DEFAULT '[]',
    admitted_at TEXT NOT NULL,
    mutated_at TEXT,
    -- Every scrub signer is a known key. Checked at commit, so a key and the key that signed it
    -- can land in one transaction in either order.
    FOREIGN KEY (scrub_key_id) REFERENCES federation_keys(key_id) DEFERRABLE INITIALLY DEFERRED
);

-- A key row is served again when its served bytes change in place, so its serve position is the
-- later of its admission and its last mutation.
CREATE INDEX federation_keys_serve_position ON federation_keys (
    MAX(COALESCE(admitted_at, scrub_timestamp),
        COALESCE(mutated_at, COALESCE(admitted_at, scrub_timestamp))),
    key_id
);
CREATE INDEX federation_keys_consent_role ON federation_keys (consent_role)
    WHERE consent_role <> 'unregistered';
CREATE INDEX federation_keys_accord_holder_evidence ON federation_keys (key_id)
    WHERE identity_type = 'accord_holder';
CREATE INDEX federation_keys_expires_at ON federation_keys (expires_at);
CREATE INDEX federation_keys_trust_relationship ON federation_keys (trust_relationship);
CREATE INDEX federation_keys_scrub_key ON federation_keys (scrub_key_id);
CREATE INDEX federation_keys_identity ON federation_keys (identity_type, identity_ref);

CREATE TRIGGER federation_keys_accord_holder_requires_attestation_insert
BEFORE INSERT ON federation_keys
WHEN NEW.identity_type = 'accord_holder' AND NEW.attestation_evidence IS NULL
BEGIN
    SELECT RAISE(ABORT, 'federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry attestation_evidence (v2.5.0 / FenraPersist#102 Ask 8)');
END;

CREATE TRIGGER federation_keys_accord_holder_requires_attestation_update
BEFORE UPDATE OF identity_type, attestation_evidence ON federation_keys
WHEN NEW.identity_type = 'accord_holder' AND NEW.attestation_evidence IS NULL
BEGIN
    SELECT RAISE(ABORT, 'federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry attestation_evidence (v2.5.0 / FenraPersist#102 Ask 8)');
END;

-- attested_key_id has no foreign key: the subject may be a family or community key id that no
-- key record names.
CREATE TABLE federation_attestations (
    attestation_id TEXT PRIMARY KEY,
    attesting_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    attested_key_id TEXT NOT NULL,
    attestation_type TEXT NOT NULL,
    weight REAL,
    asserted_at TEXT NOT NULL,
    expires_at TEXT,
    attestation_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    subject_key_ids TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(subject_key_ids) AND json_type(subject_key_ids) = 'array'),
    withdraws_admission_rule INTEGER
        CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 5),
    cohort_scope TEXT NOT NULL DEFAULT 'federation' CHECK (cohort_scope IN (
        'self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation'
    )),
    tier TEXT NOT NULL DEFAULT 'federation' CHECK (tier IN ('local', 'federation')),
    promoted_at TEXT,
    additional_scrubs TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(additional_scrubs) AND json_type(additional_scrubs) = 'array'),
    dimension TEXT GENERATED ALWAYS AS (json_extract(attestation_envelope, '$.dimension')) VIRTUAL,
    admitted_at TEXT NOT NULL,
    cohort_target TEXT GENERATED ALWAYS AS (
        COALESCE(
            json_extract(attestation_envelope, '$.community_id'),
            json_extract(attestation_envelope, '$.community_key_id'),
            json_extract(attestation_envelope, '$.cohort_key_id'),
            json_extract(attestation_envelope, '$.family_key_id')
        )
    ) VIRTUAL
);

CREATE INDEX federation_attestations_cohort_target
    ON federation_attestations (cohort_scope, cohort_target)
    WHERE cohort_scope IN ('community', 'affiliations', 'family');
CREATE INDEX federation_attestations_attester_dimension
    ON federation_attestations (attesting_key_id, dimension);
CREATE INDEX federation_attestations_admitted
    ON federation_attestations (COALESCE(admitted_at, promoted_at, asserted_at), attestation_id);
CREATE INDEX federation_attestations_composer_ref ON federation_attestations (
    attesting_key_id, attestation_type,
    json_extract(attestation_envelope, '$.references_attestation_id')
);
CREATE INDEX federation_attestations_local_tier ON federation_attestations (tier)
    WHERE tier = 'local';
CREATE INDEX idx_federation_attestations_v060_emitter_scope
    ON federation_attestations (scrub_key_id, cohort_scope);
CREATE INDEX idx_federation_attestations_v060_by_target
    ON federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);
CREATE INDEX federation_attestations_cohort_scope ON federation_attestations (cohort_scope)
    WHERE cohort_scope != 'federation';
CREATE INDEX federation_attestations_withdraws_admission_rule_idx
    ON federation_attestations (withdraws_admission_rule)
    WHERE withdraws_admission_rule IS NOT NULL;
CREATE INDEX federation_attestations_attesting
    ON federation_attestations (attesting_key_id, asserted_at DESC);
CREATE INDEX federation_attestations_attested
    ON federation_attestations (attested_key_id, asserted_at DESC);

-- A row that may travel must be signed; a row whose signature is still to come stays local.
CREATE TRIGGER federation_attestations_federation_tier_signed_ins
BEFORE INSERT ON federation_attestations
WHEN NEW.tier = 'federation' AND COALESCE(NEW.scrub_signature_classical, '') = ''
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical (federation ⟹ signed; MRG §10.1.5 AV-60). A deferred-signature row must be tier=local.');
END;

CREATE TRIGGER federation_attestations_federation_tier_signed_upd
BEFORE UPDATE ON federation_attestations
WHEN NEW.tier = 'federation' AND COALESCE(NEW.scrub_signature_classical, '') = ''
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical (federation ⟹ signed; MRG §10.1.5 AV-60). A deferred-signature row must be tier=local.');
END;

-- The subject is named by the digest of its raw Ed25519 key, bound into the signed envelope;
-- revoked_key_id is an optional second name with no foreign key, so a revocation may arrive
-- before the key record it revokes.
CREATE TABLE federation_revocations (
    revocation_id TEXT PRIMARY KEY,
    revoked_key_id TEXT,
    revoking_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    reason TEXT,
    revoked_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    revocation_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    -- 'us' stays out of the canonical bytes, so rows observed before regions existed hash as
    -- they did.
    observed_region TEXT NOT NULL DEFAULT 'us' CHECK (observed_region IN ('us', 'eu', 'apac')),
    -- NULL for a total revocation; otherwise the last instant whose statements still stand.
    revoked_after TEXT,
    admitted_at TEXT NOT NULL,
    revoked_key_sha256_ed25519_raw TEXT CHECK (
        revoked_key_sha256_ed25519_raw IS NULL OR (
            length(revoked_key_sha256_ed25519_raw) = 64
            AND revoked_key_sha256_ed25519_raw NOT GLOB '*[^0-9a-f]*'
        )
    )
);

CREATE INDEX federation_revocations_admitted
    ON federation_revocations (COALESCE(admitted_at, scrub_timestamp), revocation_id);
CREATE INDEX federation_revocations_observed_region ON federation_revocations (
    observed_region, revoked_key_sha256_ed25519_raw, scrub_timestamp DESC
) WHERE observed_region != 'us';
CREATE INDEX federation_revocations_revoked
    ON federation_revocations (revoked_key_id, effective_at DESC);
CREATE INDEX federation_revocations_subject
    ON federation_revocations (revoked_key_sha256_ed25519_raw, effective_at DESC);
