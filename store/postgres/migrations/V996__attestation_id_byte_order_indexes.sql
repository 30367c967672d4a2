-- The pages keyed on attestation_id alone (the local tier, every row for a migration, and the
-- narrow federation rows a widening pass may offer) order, and compare their cursor, by the
-- id's bytes (COLLATE "C"), as SQLite and memory order them. The primary key orders by the
-- database's collation and cannot serve that order, so each page would read and sort every row
-- it filters. One byte-order index per page, each with its page's own filter so that it holds
-- only the rows the page can return.
CREATE INDEX IF NOT EXISTS federation_attestations_local_tier_id_bytes
    ON fenralens.federation_attestations (attestation_id COLLATE "C")
    WHERE tier = 'local';
CREATE INDEX IF NOT EXISTS federation_attestations_id_bytes
    ON fenralens.federation_attestations (attestation_id COLLATE "C");
CREATE INDEX IF NOT EXISTS federation_attestations_narrow_id_bytes
    ON fenralens.federation_attestations (attestation_id COLLATE "C")
    WHERE tier = 'federation' AND cohort_scope IN ('self', 'family');
