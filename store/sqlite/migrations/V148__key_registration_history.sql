-- The registration forms that a same-key rebind replaced, oldest first. The rebind copies the
-- replaced bytes here in its own transaction, with this node's replacement instant and the row
-- hash of the record that replaced them. No foreign key: the history outlives the key row.

CREATE TABLE federation_key_registration_history (
    history_id INTEGER PRIMARY KEY AUTOINCREMENT,
    key_id TEXT NOT NULL,
    registration_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL,
    scrub_timestamp TEXT NOT NULL,
    replaced_at TEXT NOT NULL,
    replaced_by_hash TEXT NOT NULL
);

CREATE INDEX federation_key_registration_history_by_key
    ON federation_key_registration_history (key_id, history_id);
