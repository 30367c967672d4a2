-- The current version of each community (a room). Communities are keyless like families: their
-- ids have no foreign key to federation_keys. The other changes of this version are part of the
-- tables they touched from the start.
--
-- consensus_protocol is founder_only, unanimous, majority, quorum:M/N, reverse_quorum:M/N:W,
-- weighted:... or custom:...; the table constraint spells the accepted shapes. policy_blob is the
-- community's policy JSON; lineage is a JSON array linking an amended version to the version it
-- descends from. The signature, version and digest columns are as for families.

CREATE TABLE federation_communities (
    community_key_id TEXT PRIMARY KEY,
    community_name TEXT NOT NULL,
    members TEXT NOT NULL,
    founded_at TEXT NOT NULL,
    consensus_protocol TEXT NOT NULL,
    policy_blob TEXT,
    persist_row_hash TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TEXT NOT NULL,
    supersede_proof TEXT,
    cosignatures TEXT NOT NULL DEFAULT '[]',
    lineage TEXT NOT NULL DEFAULT '[]',
    prev_head_digest TEXT NOT NULL DEFAULT '',
    charter_digest TEXT NOT NULL DEFAULT '',
    CHECK (consensus_protocol GLOB 'founder_only'
           OR consensus_protocol GLOB 'unanimous'
           OR consensus_protocol GLOB 'majority'
           OR consensus_protocol GLOB 'quorum:*/*'
           OR consensus_protocol GLOB 'reverse_quorum:*/*:*'
           OR consensus_protocol GLOB 'weighted:?*'
           OR consensus_protocol GLOB 'custom:?*')
);

CREATE INDEX federation_communities_admitted
    ON federation_communities (COALESCE(admitted_at, founded_at), community_key_id);
