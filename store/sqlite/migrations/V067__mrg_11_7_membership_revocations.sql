-- Removals of members from families and communities, and revocations of occurrence bindings.
--
-- Membership rows are append-only: a change is a new row with its own effective_at, and the state
-- at an instant is read from the rows in force then. The group columns name group rows, never
-- key rows (groups are keyless); the removed member is a key. witness_set is a JSON array of
-- witness key ids; cosignatures a JSON array of further signatures over the same envelope.
--
-- An occurrence is in force when it is admitted and no revocation of it has effective_at at or
-- before the instant considered; its row in federation_identity_occurrences stays.

CREATE TABLE federation_family_membership_revocations (
    family_key_id TEXT NOT NULL REFERENCES federation_families(family_key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    removed_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    persist_row_hash TEXT NOT NULL,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TEXT NOT NULL,
    cosignatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (family_key_id, removed_identity_key_id, effective_at)
);

CREATE INDEX federation_family_membership_revocations_admitted
    ON federation_family_membership_revocations (
        COALESCE(admitted_at, removed_at), family_key_id, removed_identity_key_id, effective_at
    );
CREATE INDEX federation_family_membership_revocations_by_member
    ON federation_family_membership_revocations (removed_identity_key_id);
CREATE INDEX federation_family_membership_revocations_effective
    ON federation_family_membership_revocations (effective_at);

CREATE TABLE federation_community_membership_revocations (
    community_key_id TEXT NOT NULL REFERENCES federation_communities(community_key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    removed_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    persist_row_hash TEXT NOT NULL,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TEXT NOT NULL,
    cosignatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (community_key_id, removed_identity_key_id, effective_at)
);

CREATE INDEX federation_community_membership_revocations_admitted
    ON federation_community_membership_revocations (
        COALESCE(admitted_at, removed_at), community_key_id, removed_identity_key_id, effective_at
    );
CREATE INDEX federation_community_membership_revocations_by_member
    ON federation_community_membership_revocations (removed_identity_key_id);
CREATE INDEX federation_community_membership_revocations_effective
    ON federation_community_membership_revocations (effective_at);

CREATE TABLE federation_identity_occurrence_revocations (
    identity_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    revoked_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    persist_row_hash TEXT NOT NULL,
    attesting_key_id TEXT,
    signed_envelope TEXT,
    signature TEXT,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX federation_identity_occurrence_revocations_admitted
    ON federation_identity_occurrence_revocations (
        COALESCE(admitted_at, revoked_at), identity_key_id, occurrence_key_id
    );
CREATE INDEX federation_identity_occurrence_revocations_by_occurrence
    ON federation_identity_occurrence_revocations (occurrence_key_id);
CREATE INDEX federation_identity_occurrence_revocations_effective
    ON federation_identity_occurrence_revocations (effective_at);
