-- Content hashes that peers advertised for records this node knows of but need not hold. Never
-- read together with fenralens.signed_wire_index, which says what this node holds. The age index
-- serves the eviction of hashes nobody advertised since a cutoff.

CREATE TABLE IF NOT EXISTS fenralens.known_wire_hashes (
    kind TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    last_advertised_at TIMESTAMPTZ NOT NULL,
    advertised_by TEXT,
    PRIMARY KEY (kind, content_hash)
);

CREATE INDEX IF NOT EXISTS known_wire_hashes_age
    ON fenralens.known_wire_hashes (last_advertised_at);
