-- The signed tree heads of each stream's own append-only log over its chunk hashes, one per tree
-- size. root_hash is the 32-byte root, signature_blob the producer's signature over the tree-head
-- bytes, witness_signatures a JSON array. A second head for a (stream, tree size) with another
-- root is equivocation, refused by the writer.

CREATE TABLE IF NOT EXISTS fenralens.federation_stream_sth (
    stream_id TEXT NOT NULL,
    tree_size BIGINT NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 0,
    root_hash BYTEA NOT NULL,
    signed_at TIMESTAMPTZ NOT NULL,
    producer_key_id TEXT NOT NULL,
    signature_blob BYTEA NOT NULL,
    witness_signatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (stream_id, tree_size),
    CONSTRAINT federation_stream_sth_root_length CHECK (octet_length(root_hash) = 32)
);

CREATE INDEX IF NOT EXISTS federation_stream_sth_stream_size
    ON fenralens.federation_stream_sth (stream_id, tree_size DESC);
