-- The identity plane's occurrence bindings and the current version of each family.
--
-- An occurrence row is the latest admitted assertion that a key is a device or agent of an
-- identity key; a renewal replaces the row, and every admitted assertion is also kept in
-- federation_identity_occurrence_history (V161). pubkey_x25519_base64 and
-- pubkey_ml_kem_768_base64 are the occurrence's content-encryption keys. attesting_key_id,
-- signed_envelope and signature are the producer's signed form (NULL on unsigned rows and trusted
-- local writes); transport_binding holds the signed transport keys and destination.
--
-- Families are keyless: family_key_id is no row of federation_keys and has no foreign key. A
-- family row carries one authority signature and, in cosignatures, a JSON array of further
-- signatures over the same envelope. version counts from 1 and rises with each supersede (the
-- prior version goes to federation_group_versions); supersede_proof is the quorum's JSON proof,
-- NULL on a founding version. dissolved_at is set by a quorum-verified dissolution.
-- prev_head_digest and charter_digest ('' when none) are members of the row hash.

CREATE TABLE federation_identity_occurrences (
    identity_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    device_class TEXT NOT NULL
        CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    hardware_attestation TEXT,
    asserted_at TEXT NOT NULL,
    valid_until TEXT,
    persist_row_hash TEXT NOT NULL,
    pubkey_x25519_base64 TEXT,
    pubkey_ml_kem_768_base64 TEXT,
    attesting_key_id TEXT,
    signed_envelope TEXT,
    signature TEXT,
    transport_binding TEXT,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX federation_identity_occurrences_admitted ON federation_identity_occurrences (
    COALESCE(admitted_at, asserted_at), identity_key_id, occurrence_key_id
);
CREATE INDEX federation_identity_occurrences_by_occurrence_all
    ON federation_identity_occurrences (occurrence_key_id);
CREATE INDEX federation_identity_occurrences_by_occurrence_live
    ON federation_identity_occurrences (occurrence_key_id) WHERE valid_until IS NULL;
CREATE INDEX federation_identity_occurrences_by_identity
    ON federation_identity_occurrences (identity_key_id);

CREATE TABLE federation_families (
    family_key_id TEXT PRIMARY KEY,
    family_name TEXT NOT NULL,
    members TEXT NOT NULL DEFAULT '[]' CHECK (json_type(members) = 'array'),
    founded_at TEXT NOT NULL,
    consensus_protocol TEXT NOT NULL,
    consensus_protocol_entrenched INTEGER NOT NULL DEFAULT 0
        CHECK (consensus_protocol_entrenched IN (0, 1)),
    persist_row_hash TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TEXT NOT NULL,
    supersede_proof TEXT,
    cosignatures TEXT NOT NULL DEFAULT '[]',
    dissolved_at TEXT,
    prev_head_digest TEXT NOT NULL DEFAULT '',
    charter_digest TEXT NOT NULL DEFAULT ''
);

CREATE INDEX federation_families_admitted
    ON federation_families (COALESCE(admitted_at, founded_at), family_key_id);
CREATE INDEX federation_families_entrenched ON federation_families (family_key_id)
    WHERE consensus_protocol_entrenched = 1;
