-- One member's signed choice to be listed publicly in a community, from effective_at on.

CREATE TABLE IF NOT EXISTS fenralens.federation_community_membership_listings (
    community_key_id TEXT NOT NULL REFERENCES fenralens.federation_communities (community_key_id),
    member_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    effective_at TIMESTAMPTZ NOT NULL,
    listed TEXT CHECK (listed IS NULL OR listed = 'public'),
    persist_row_hash TEXT NOT NULL,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (community_key_id, member_key_id, effective_at)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_listings_by_member
    ON fenralens.federation_community_membership_listings (member_key_id);
CREATE INDEX IF NOT EXISTS federation_community_membership_listings_admitted
    ON fenralens.federation_community_membership_listings (admitted_at, community_key_id,
                                                           member_key_id, effective_at);
