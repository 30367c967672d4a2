-- The widening plane of families: the addition of a member, in force from effective_at, with an
-- optional role. (Family removals are keyed by family, member and effective_at from the start,
-- V67.) Rows are append-only, like the removals.

CREATE TABLE federation_family_membership_widenings (
    family_key_id TEXT NOT NULL REFERENCES federation_families(family_key_id),
    member_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    joined_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    role TEXT,
    persist_row_hash TEXT NOT NULL,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TEXT NOT NULL,
    cosignatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (family_key_id, member_key_id, effective_at)
);

CREATE INDEX federation_family_membership_widenings_admitted
    ON federation_family_membership_widenings (
        COALESCE(admitted_at, joined_at), family_key_id, member_key_id, effective_at
    );
CREATE INDEX federation_family_membership_widenings_by_member
    ON federation_family_membership_widenings (member_key_id);
CREATE INDEX federation_family_membership_widenings_effective
    ON federation_family_membership_widenings (effective_at);
