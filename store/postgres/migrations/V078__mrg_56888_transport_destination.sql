-- The route table: one reachable address of an occurrence per transport kind. The occurrence
-- is not a foreign key, so a route may name a key not rooted here yet. Supersession is
-- lexicographic on (epoch, asserted_at); retired_at is a tombstone that keeps a route retired
-- against older writes. The signature container columns are NULL on a trusted-local row and
-- keep a signed row's envelope as its exact text. admitted_at is this node's serve position.

CREATE TABLE IF NOT EXISTS fenralens.transport_destinations (
    occurrence_key_id TEXT NOT NULL,
    transport_kind TEXT NOT NULL,
    destination TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    last_seen_at TIMESTAMPTZ,
    transport_ed25519_pubkey_base64 TEXT,
    transport_x25519_pubkey_base64 TEXT,
    binding_provenance TEXT NOT NULL DEFAULT 'rooted',
    epoch BIGINT NOT NULL DEFAULT 0,
    retired_at TIMESTAMPTZ,
    attesting_key_id TEXT,
    signed_envelope TEXT,
    signature TEXT,
    admitted_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (occurrence_key_id, transport_kind)
);

CREATE INDEX IF NOT EXISTS transport_destinations_by_occurrence
    ON fenralens.transport_destinations (occurrence_key_id);
CREATE INDEX IF NOT EXISTS transport_destinations_admitted
    ON fenralens.transport_destinations (admitted_at, occurrence_key_id, transport_kind);
