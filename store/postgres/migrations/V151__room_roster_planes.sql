-- The addition plane of communities: a widening adds one member from effective_at on.

CREATE TABLE IF NOT EXISTS fenralens.federation_community_membership_widenings (
    community_key_id TEXT NOT NULL REFERENCES fenralens.federation_communities (community_key_id),
    member_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    joined_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    role TEXT,
    persist_row_hash TEXT NOT NULL,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TIMESTAMPTZ NOT NULL,
    cosignatures JSONB NOT NULL DEFAULT '[]',
    PRIMARY KEY (community_key_id, member_key_id, effective_at)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_widenings_effective
    ON fenralens.federation_community_membership_widenings (effective_at);
CREATE INDEX IF NOT EXISTS federation_community_membership_widenings_by_member
    ON fenralens.federation_community_membership_widenings (member_key_id);
CREATE INDEX IF NOT EXISTS federation_community_membership_widenings_admitted
    ON fenralens.federation_community_membership_widenings (admitted_at, community_key_id,
                                                            member_key_id, effective_at);
