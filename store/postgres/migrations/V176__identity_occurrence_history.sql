-- Every occurrence assertion ever admitted, append-only, so that a verdict about an earlier
-- instant does not change when the current occurrence row is renewed. attesting_key_id is '' for
-- a trusted-local assertion, so the key never holds NULL; a write is an insert that ignores an
-- existing key.
--
-- The current rows are copied in, so a database that already holds occurrences starts its history
-- from them.

CREATE TABLE IF NOT EXISTS fenralens.federation_identity_occurrence_history (
    identity_key_id TEXT NOT NULL,
    occurrence_key_id TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    attesting_key_id TEXT NOT NULL DEFAULT '',
    signed_envelope TEXT,
    signature TEXT,
    PRIMARY KEY (identity_key_id, occurrence_key_id, asserted_at, attesting_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_history_by_occurrence
    ON fenralens.federation_identity_occurrence_history (occurrence_key_id);

INSERT INTO fenralens.federation_identity_occurrence_history (
    identity_key_id, occurrence_key_id, asserted_at, valid_until, attesting_key_id,
    signed_envelope, signature
)
SELECT identity_key_id, occurrence_key_id, asserted_at, valid_until,
       COALESCE(attesting_key_id, ''), signed_envelope, signature
FROM fenralens.federation_identity_occurrences
ON CONFLICT DO NOTHING;
