-- The signed records this node holds, by kind and content hash: the lower-case hex SHA-256 of
-- the record's JSON exactly as the signed-record reads return it. record_key is the compact JSON
-- object of the key members that load the record again, so an entry always points at a held
-- record. Hashes only heard of from peers never come here.

CREATE TABLE IF NOT EXISTS fenralens.signed_wire_index (
    kind TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    record_key TEXT NOT NULL,
    PRIMARY KEY (kind, content_hash)
);
