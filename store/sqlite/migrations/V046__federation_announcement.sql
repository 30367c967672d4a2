-- The announcement columns of doveverer_contributions and their accord-carrier triggers are part
-- of that table's form from V011.
--
-- A peer's signed acknowledgement that it received a federation announcement, one per
-- (announcement, peer): announcement_canonical_hash is the SHA-256 of the canonical contribution
-- envelope, signature_classical the peer's Ed25519 signature, signature_pqc its optional
-- ML-DSA-65 signature. An announcement with delivery attestations cannot be deleted.

CREATE TABLE doveverer_federation_delivery_attestations (
    announcement_id TEXT NOT NULL
        REFERENCES doveverer_contributions(contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BLOB NOT NULL CHECK (length(announcement_canonical_hash) = 32),
    peer_key_id TEXT NOT NULL,
    peer_pubkey_ed25519_base64 TEXT NOT NULL,
    received_at TEXT NOT NULL,
    transport_id TEXT NOT NULL CHECK (transport_id IN (
        'reticulum', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical BLOB NOT NULL CHECK (length(signature_classical) = 64),
    signature_pqc BLOB CHECK (signature_pqc IS NULL OR length(signature_pqc) = 3309),
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);
CREATE INDEX federation_delivery_attestations_received_at
    ON doveverer_federation_delivery_attestations (received_at);
CREATE INDEX federation_delivery_attestations_peer
    ON doveverer_federation_delivery_attestations (peer_key_id);
