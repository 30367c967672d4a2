-- A member's own signed choice to be listed publicly in a community roster. listed is 'public' to
-- opt in and NULL to clear; the latest row in force per (community, member) is the member's
-- current choice, and with no row the member stays off the public roster.

CREATE TABLE federation_community_membership_listings (
    community_key_id TEXT NOT NULL REFERENCES federation_communities(community_key_id),
    member_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    effective_at TEXT NOT NULL,
    listed TEXT CHECK (listed IS NULL OR listed = 'public'),
    persist_row_hash TEXT NOT NULL,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (community_key_id, member_key_id, effective_at)
);

CREATE INDEX federation_community_membership_listings_admitted
    ON federation_community_membership_listings (
        admitted_at, community_key_id, member_key_id, effective_at
    );
CREATE INDEX federation_community_membership_listings_by_member
    ON federation_community_membership_listings (member_key_id);
