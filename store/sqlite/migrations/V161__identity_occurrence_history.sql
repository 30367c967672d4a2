-- Every occurrence assertion ever admitted, append-only, so that a verdict about an earlier
-- instant does not change when the current occurrence row is renewed. attesting_key_id is '' for
-- an unsigned assertion; the write is an insert that ignores an existing key.
--
-- The current rows are copied in, so a database that already holds occurrences starts its history
-- from them.

CREATE TABLE federation_identity_occurrence_history (
    identity_key_id TEXT NOT NULL,
    occurrence_key_id TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    valid_until TEXT,
    attesting_key_id TEXT NOT NULL DEFAULT '',
    signed_envelope TEXT,
    signature TEXT,
    PRIMARY KEY (identity_key_id, occurrence_key_id, asserted_at, attesting_key_id)
);

CREATE INDEX federation_identity_occurrence_history_by_occurrence
    ON federation_identity_occurrence_history (occurrence_key_id);

INSERT OR IGNORE INTO federation_identity_occurrence_history (
    identity_key_id, occurrence_key_id, asserted_at, valid_until, attesting_key_id,
    signed_envelope, signature
)
SELECT identity_key_id, occurrence_key_id, asserted_at, valid_until,
       COALESCE(attesting_key_id, ''), signed_envelope, signature
FROM federation_identity_occurrences;
