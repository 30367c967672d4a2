-- Communities: larger rostered groups whose content federates under cohort filtering. Unlike
-- families, the schema enforces the form of the consensus protocol; the limits a pattern cannot
-- state (0 < m <= n, an escalation floor of at least 3) are the parser's.

CREATE TABLE IF NOT EXISTS fenralens.federation_communities (
    community_key_id TEXT PRIMARY KEY,
    community_name TEXT NOT NULL,
    members JSONB NOT NULL,
    founded_at TIMESTAMPTZ NOT NULL,
    consensus_protocol TEXT NOT NULL,
    policy_blob JSONB,
    persist_row_hash TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TIMESTAMPTZ NOT NULL,
    supersede_proof JSONB,
    cosignatures JSONB NOT NULL DEFAULT '[]',
    lineage JSONB NOT NULL DEFAULT '[]',
    prev_head_digest TEXT NOT NULL DEFAULT '',
    charter_digest TEXT NOT NULL DEFAULT '',
    CONSTRAINT federation_communities_consensus_protocol_form CHECK (consensus_protocol ~
        '^(founder_only|unanimous|majority|quorum:[0-9]+/[0-9]+|reverse_quorum:[0-9]+/[0-9]+:[0-9]+([+]escalate:[0-9]+:[0-9]+)?|weighted:.+|custom:.+)$')
);

CREATE INDEX IF NOT EXISTS idx_federation_communities_members_gin
    ON fenralens.federation_communities USING GIN (members);
CREATE INDEX IF NOT EXISTS federation_communities_admitted
    ON fenralens.federation_communities (admitted_at, community_key_id);
