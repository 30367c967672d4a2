-- The live consent:replication:v1 grants folded against their revocations: one row per (author
-- node, machine the grant is for, consented peer). Maintained in the granting attestation's own
-- write; a withdraws or recants attestation removes the grant's rows by source_attestation_id.

CREATE TABLE consent_peer_set (
    node_key_id TEXT NOT NULL,
    for_key_id TEXT NOT NULL,
    peer_key_id TEXT NOT NULL,
    source_attestation_id TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    PRIMARY KEY (node_key_id, for_key_id, peer_key_id)
);

CREATE INDEX consent_peer_set_by_source ON consent_peer_set (source_attestation_id);
