-- Content hashes that peers advertised for records this node knows of but does not hold. Never
-- consulted for what this node holds. The age index serves the eviction of stale entries.

CREATE TABLE known_wire_hashes (
    kind TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    last_advertised_at TEXT NOT NULL,
    advertised_by TEXT,
    PRIMARY KEY (kind, content_hash)
);

CREATE INDEX known_wire_hashes_age ON known_wire_hashes (last_advertised_at);
