-- Families: the people and shared devices that compose with an identity, a rostered group with
-- a consensus protocol. family_key_id has no foreign key: a constitutional family is keyless.
-- The write path checks that every roster member is a registered key and validates the
-- consensus protocol's form; the schema only keeps the roster an array.
--
-- The identity-occurrence tables of this version belong with the occurrence plane and are not
-- written here.

CREATE TABLE IF NOT EXISTS fenralens.federation_families (
    family_key_id TEXT PRIMARY KEY,
    family_name TEXT NOT NULL,
    members JSONB NOT NULL DEFAULT '[]' CHECK (jsonb_typeof(members) = 'array'),
    founded_at TIMESTAMPTZ NOT NULL,
    consensus_protocol TEXT NOT NULL,
    consensus_protocol_entrenched BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TIMESTAMPTZ NOT NULL,
    supersede_proof JSONB,
    cosignatures JSONB NOT NULL DEFAULT '[]',
    dissolved_at TIMESTAMPTZ,
    prev_head_digest TEXT NOT NULL DEFAULT '',
    charter_digest TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS federation_families_members_gin
    ON fenralens.federation_families USING GIN (members jsonb_path_ops);
CREATE INDEX IF NOT EXISTS federation_families_entrenched
    ON fenralens.federation_families (family_key_id) WHERE consensus_protocol_entrenched = TRUE;
CREATE INDEX IF NOT EXISTS federation_families_admitted
    ON fenralens.federation_families (admitted_at, family_key_id);
