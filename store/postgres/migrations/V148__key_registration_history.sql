-- Every registration claim a key row has replaced in place, appended in the same transaction as
-- the rewrite, oldest first. No foreign key: the history outlives the key row.

CREATE TABLE IF NOT EXISTS fenralens.federation_key_registration_history (
    history_id BIGSERIAL PRIMARY KEY,
    key_id TEXT NOT NULL,
    registration_envelope TEXT NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL,
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    replaced_at TIMESTAMPTZ NOT NULL,
    replaced_by_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_key_registration_history_by_key
    ON fenralens.federation_key_registration_history (key_id, history_id);
