-- The consent peer set of grants a person authored for a machine, keyed by (author, machine,
-- peer), maintained like consent_peer_set.

CREATE TABLE consent_peer_set_for (
    author_key_id TEXT NOT NULL,
    for_key_id TEXT NOT NULL,
    peer_key_id TEXT NOT NULL,
    source_attestation_id TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    PRIMARY KEY (author_key_id, for_key_id, peer_key_id)
);

CREATE INDEX consent_peer_set_for_by_source ON consent_peer_set_for (source_attestation_id);
CREATE INDEX consent_peer_set_for_by_for_key ON consent_peer_set_for (for_key_id);
