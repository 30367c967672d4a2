-- The content-hash index of every signed record this node holds and serves. content_hash is the
-- lower-case hex SHA-256 of the record's serialized form; record_key is the compact JSON object
-- naming the key columns of the row that holds it, e.g. {"key_id":"..."}.

CREATE TABLE signed_wire_index (
    kind TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    record_key TEXT NOT NULL,
    PRIMARY KEY (kind, content_hash)
);
