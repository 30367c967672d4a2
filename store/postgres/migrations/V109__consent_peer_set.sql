-- The node's live replication-consent grants with their revocations folded in, maintained in
-- the same write as the grant or its revocation. Derived: it can be dropped and rebuilt from the
-- grants, so source_attestation_id has no foreign key and a revocation of a grant never seen
-- deletes nothing.

CREATE TABLE IF NOT EXISTS fenralens.consent_peer_set (
    node_key_id TEXT NOT NULL,
    peer_key_id TEXT NOT NULL,
    source_attestation_id TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    for_key_id TEXT NOT NULL,
    PRIMARY KEY (node_key_id, for_key_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS consent_peer_set_by_source
    ON fenralens.consent_peer_set (source_attestation_id);
