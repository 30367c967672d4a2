-- The transport routes of identity occurrences: one route per (occurrence, transport kind), with
-- the destination, the transport-tier public keys, provenance, epoch and an optional signature.
--
-- binding_provenance is 'rooted' (verified against the directory) or 'advisory' (a
-- self-consistent announce whose key is not rooted); since advisory routes name keys that are not
-- in federation_keys, occurrence_key_id has no foreign key. A route is superseded by a higher
-- (epoch, asserted_at); retired_at is a tombstone that stays against older gossip.
-- attesting_key_id, signed_envelope and signature are set together on a signed route. admitted_at
-- is this node's admission instant; the serve-cursor index spells COALESCE(admitted_at,
-- asserted_at) because an expression index serves only the queries that spell it.

CREATE TABLE transport_destinations (
    occurrence_key_id TEXT NOT NULL,
    transport_kind TEXT NOT NULL,
    destination TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    last_seen_at TEXT,
    transport_ed25519_pubkey_base64 TEXT,
    transport_x25519_pubkey_base64 TEXT,
    binding_provenance TEXT NOT NULL DEFAULT 'rooted',
    epoch INTEGER NOT NULL DEFAULT 0,
    retired_at TEXT,
    attesting_key_id TEXT,
    signed_envelope TEXT,
    signature TEXT,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (occurrence_key_id, transport_kind)
);

CREATE INDEX transport_destinations_admitted ON transport_destinations (
    COALESCE(admitted_at, asserted_at), occurrence_key_id, transport_kind
);
CREATE INDEX transport_destinations_by_occurrence ON transport_destinations (occurrence_key_id);
