-- The consent projection of grants authored by a person for a machine, keyed by the author.
-- Derived like fenralens.consent_peer_set (V109).

CREATE TABLE IF NOT EXISTS fenralens.consent_peer_set_for (
    author_key_id TEXT NOT NULL,
    for_key_id TEXT NOT NULL,
    peer_key_id TEXT NOT NULL,
    source_attestation_id TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (author_key_id, for_key_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS consent_peer_set_for_by_for_key
    ON fenralens.consent_peer_set_for (for_key_id);
CREATE INDEX IF NOT EXISTS consent_peer_set_for_by_source
    ON fenralens.consent_peer_set_for (source_attestation_id);
